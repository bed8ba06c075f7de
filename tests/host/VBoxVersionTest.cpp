// The VirtualBox home of an account, the version files and the query through
// the system-call thread (a stand-in VBoxManage on PATH), and the
// VirtualBox.xml of a new home.
#include "NewHomeXml.h"
#include "SysCallThreadFixture.h"
#include "TmpfsMount.h"
#include "VBoxVersion.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

TEST(VBoxVersion, HomeIsTheFolderVirtualboxOnTheMountPoint)
{
    HostDirs dirs;
    EXPECT_EQ(getVBoxUserHomePath("alice"), dirs.appData("alice") + "/Virtualbox");
    // A name that cannot be an account's folder gives an empty path instead of an error code, so
    // callers have to test for "".
    for (const char *bad : {"", "..", "a/b", "settings.cfg"})
        EXPECT_EQ(getVBoxUserHomePath(bad), "") << "'" << bad << "'";
}

TEST(VBoxVersion, ReadSplitsAtTheLastSeparator)
{
    struct Case {
        const char *what;
        std::string content;
        // 'r' for what VBoxManage prints, a line break for the recorded file.
        char separator;
        bool reads;
        // In the order of the function's arguments: the part after the separator, the revision,
        // comes before the version.
        std::string after, before;
    };
    const std::string longRevision(300, '7');
    // Trailing white space goes before the separator is looked for. So "7.0.12\n" has no separator
    // left when that is the line break, while "7.0.12r" reads with an empty revision. A warning
    // line is still accepted here; it is getVBoxVersion that refuses it, in the query test below.
    // The junk case has 13 + 243 = 256 good bytes, so its NUL bytes are never looked at, and the
    // long one keeps 255 bytes: "1.2r" and 251 digits.
    const Case cases[] = {
        {"query output", "7.0.12r159484\n", 'r', true, "159484", "7.0.12"},
        {"recorded file", "7.0.12\n159484", '\n', true, "159484", "7.0.12"},
        {"the last separator counts", "7.0.12_BETA4r1r159484 \t\r\n", 'r', true, "159484", "7.0.12_BETA4r1"},
        {"warning line before the version", "WARNING: x\n7.0.12r159484\n", 'r', true, "159484", "WARNING: x\n7.0.12"},
        {"empty revision", "7.0.12r", 'r', true, "", "7.0.12"},
        {"no separator", "7.0.12\n", 'r', false, "", ""},
        {"only a trailing newline", "7.0.12\n", '\n', false, "", ""},
        {"empty", "", 'r', false, "", ""},
        {"only white space", " \n\t\n", '\n', false, "", ""},
        {"a NUL byte", std::string("7.0.12\0r159484", 14), 'r', false, "", ""},
        {"control bytes", "7.0.12\x01\x1br159484", 'r', false, "", ""},
        // Only the first 256 bytes count, and of them at most 255.
        {"long revision cut", "1.2r" + longRevision, 'r', true, longRevision.substr(0, 251), "1.2"},
        {"separator past 256 bytes", std::string(300, '9') + "r1", 'r', false, "", ""},
        {"junk after 256 bytes", "7.0.12r159484" + std::string(243, ' ') + std::string(64 * 1024, '\0'), 'r',
         true, "159484", "7.0.12"},
    };
    TempDir dir;
    testutil::LogCapture log;
    for (const Case &c : cases) {
        std::string path = dir.file("v");
        writeFile(path, c.content);
        // A refused file must leave both outputs as they were, not empty them.
        std::string after = "untouched", before = "untouched";
        EXPECT_EQ(readVBoxVersionFile(path, c.separator, after, before), c.reads) << c.what;
        EXPECT_EQ(after, c.reads ? c.after : "untouched") << c.what;
        EXPECT_EQ(before, c.reads ? c.before : "untouched") << c.what;
    }
    EXPECT_TRUE(log.contains("VBox version is 159484 and the human-readable version is 7.0.12\n"));
}

TEST(VBoxVersion, ReadRefusesWhatIsNoRegularFile)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0); // would block a plain open
    // A folder can be opened for reading without an error, so a successful open alone does not
    // show that there is a file to read.
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    for (const char *name : {"missing", "fifo", "folder"}) {
        std::string after, before;
        EXPECT_FALSE(readVBoxVersionFile(dir.file(name), '\n', after, before)) << name;
    }
    std::string after, before;
    EXPECT_FALSE(readVBoxVersionFile("", '\n', after, before));
}

TEST(VBoxVersion, TrimEndsTheTextAtItsLastNonBlank)
{
    struct Case {
        const char *what;
        std::string text;
        // length is the number of bytes in use, capacity the size of the buffer with room for the
        // NUL. length may be the larger one.
        size_t length, capacity;
        std::string expected;
    };
    // Capacity is applied first, then the trimming. "abc   xyz" with capacity 6 is seen as "abc"
    // and three blanks and ends as "abc"; "abcdef" with capacity 3 loses its "c" to the NUL. The
    // bytes 0xa0 and 0x85 are blanks in some single-byte character sets, but must stay.
    const Case cases[] = {
        {"full capacity, nothing to trim", std::string(256, 'a'), 256, 256, std::string(255, 'a')},
        {"trailing white space", "abc \t\r\n\v\f", 9, 16, "abc"},
        {"white space inside stays", "a b\nc  ", 7, 16, "a b\nc"},
        {"all white space", "   ", 3, 8, ""},
        {"length past capacity", "abc   xyz", 9, 6, "abc"},
        {"cut by capacity, then no room for the NUL", "abcdef", 6, 3, "ab"},
        {"high bytes are no white space", "ab\xa0\x85", 4, 8, "ab\xa0\x85"},
    };
    for (const Case &c : cases) {
        // Sized by the longer of text and capacity, since the text can exceed the capacity that
        // the function is told. The filling holds no NUL, so the one that ends the string is the
        // function's own.
        std::vector<char> buffer(std::max(c.capacity, c.text.size()) + 1, 'Z');
        memcpy(buffer.data(), c.text.data(), c.text.size());
        EXPECT_EQ(trimTrailingWhiteSpace(buffer.data(), c.length, c.capacity), c.expected.size()) << c.what;
        EXPECT_EQ(std::string(buffer.data()), c.expected) << c.what;
    }
    // With capacity 0 there is no room even for the NUL, so nothing may be written. The array has
    // no terminator, hence the explicit length in the comparison.
    char untouched[2] = {'x', 'y'};
    EXPECT_EQ(trimTrailingWhiteSpace(untouched, 2, 0), 0u);
    EXPECT_EQ(std::string(untouched, 2), "xy");
}

TEST(VBoxVersion, WriteReplacesTheFileWhole)
{
    TempDir dir;
    std::string path = dir.file("VBoxVersion.vrl");
    // The umask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(022);
    umask(mask);

    ASSERT_TRUE(writeVBoxVersionFile(path, '\n', "159484", "7.0.12"));
    // The arguments name the revision first, but the file starts with the version. No line break
    // follows the revision.
    EXPECT_EQ(readFile(path), "7.0.12\n159484");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // With a umask of 022 this is 0755. The mask 07777 drops the file type and keeps the special
    // bits, so a stray one of those would show.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    std::string after, before;
    EXPECT_TRUE(readVBoxVersionFile(path, '\n', after, before));
    EXPECT_EQ(after, "159484");
    EXPECT_EQ(before, "7.0.12");

    // A longer old file, and a link put in its place, are replaced, not followed.
    writeFile(path, std::string(1000, 'x'));
    ASSERT_TRUE(writeVBoxVersionFile(path, '\n', "2", "1"));
    // Three bytes where there were 1000: an overwrite without truncation would leave a tail of x.
    EXPECT_EQ(readFile(path), "1\n2");
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("target").c_str(), path.c_str()), 0);
    ASSERT_TRUE(writeVBoxVersionFile(path, '\n', "2", "1"));
    EXPECT_EQ(readFile(dir.file("target")), "keep");
    // lstat looks at the name itself, where stat would follow a link and report its target as a
    // regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A missing folder is an error; the function does not create it.
    EXPECT_FALSE(writeVBoxVersionFile(dir.file("no-such-home/VBoxVersion.vrl"), '\n', "2", "1"));
    EXPECT_FALSE(writeVBoxVersionFile("", '\n', "2", "1"));
}

TEST(VBoxVersion, WriteThatRunsOutOfSpaceLeavesNoFile)
{
    TMPFS_OR_SKIP(fs, "size=64k");
    std::string path = fs.file("VBoxVersion.vrl");
    // 200 KiB cannot fit into 64 KiB, so the write fails part of the way.
    EXPECT_FALSE(writeVBoxVersionFile(path, '\n', "159484", std::string(200 * 1024, '7')));
    EXPECT_FALSE(fileExists(path)) << "a part of the file was left behind";
    // The small write needs the space back: a remainder under any other name could still fill the
    // file system.
    ASSERT_TRUE(writeVBoxVersionFile(path, '\n', "159484", "7.0.12"));
    EXPECT_EQ(readFile(path), "7.0.12\n159484");
}

TEST(VBoxVersion, VirtualBoxXmlForANewHome)
{
    TempDir dir;
    std::string home = dir.file("q&<>\"x") + "/Virtualbox";
    // Two calls, as mkdir creates one level at a time. The characters are legal in a folder name
    // but have to be escaped in XML.
    ASSERT_EQ(mkdir(dir.file("q&<>\"x").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    std::string escaped = dir.file("q&amp;&lt;&gt;&quot;x") + "/Virtualbox";
    const std::string expected = newHomeXml(escaped);
    writeFile(home + "/VirtualBox.xml", std::string(4000, 'x')); // truncated, not merged
    ASSERT_EQ(writeVirtualBoxXml(home, kVBoxSettingsVersion), 0);
    EXPECT_EQ(readFile(home + "/VirtualBox.xml"), expected);

    testutil::LogCapture log;
    // Unlike the writer of the version file, this one answers 0 or -1, so its result must not be
    // tested as a bool.
    EXPECT_EQ(writeVirtualBoxXml(dir.file("missing"), kVBoxSettingsVersion), -1);
    EXPECT_TRUE(log.contains("ERROR: writeVirtualBoxXml - could not create"));
    EXPECT_EQ(writeVirtualBoxXml("", kVBoxSettingsVersion), -1);
}

// Adds nothing to the fixture but a suite name of its own: TEST_F takes the suite's name from the
// class, and googletest does not allow TEST and TEST_F in one suite.
class VBoxVersionQuery : public SysCallThreadTest {
};

// What VBoxManage prints becomes the version or a failure; the query file is
// gone afterwards either way.
TEST_F(VBoxVersionQuery, OutputGivesVersionAndRevision)
{
    struct Case {
        const char *what;
        const char *script; // nullptr: no VBoxManage on PATH
        int result;
        std::string revision, version;
    };
    // The query is stricter than the file reader: it wants a single line, a short output and an
    // exit status of 0. So 13 bytes and 300 blanks are refused here, though the reader would cut
    // them. The random bytes pass through tr, which removes "r" and line breaks, so that they
    // cannot form an answer by chance.
    const Case cases[] = {
        {"release", "printf '7.0.12r159484\\n'", 0, "159484", "7.0.12"},
        {"no r", "printf '7.0.12\\n'", -1, "", ""},
        {"nothing printed", "exit 1", -1, "", ""},
        {"binary output", "head -c 4096 /dev/urandom | tr -d 'r\\n'", -1, "", ""},
        {"huge output", "head -c 524288 /dev/zero", -1, "", ""},
        {"a version in more than 256 bytes", "printf '7.0.12r159484'; head -c 300 /dev/zero | tr '\\0' ' '", -1, "",
         ""},
        {"more than one line", "printf '7.0.12r159484\\n7.0.14r161095\\n'", -1, "", ""},
        {"a version line after a warning", "printf 'WARNING: x\\n7.0.12r159484\\n'", -1, "", ""},
        {"a version, but VBoxManage failed", "printf '7.0.12r159484\\n'; exit 1", -1, "", ""},
        {"a version, but VBoxManage was killed", "printf '7.0.12r159484\\n'; kill -KILL $$", -1, "", ""},
        {"not installed", nullptr, -1, "", ""},
    };
    start();
    const std::string queryFile = dirs_.appData("VBoxVersion.vrl");
    for (const Case &c : cases) {
        // The script of the round before has to go, or the case without VBoxManage would still
        // find one. In the first round there is nothing to remove, so the result is not checked.
        unlink(bin_.file("VBoxManage").c_str());
        if (c.script != nullptr)
            bin_.add("VBoxManage", c.script);
        // A file left from an earlier run is no answer.
        writeFile(queryFile, "6.1.0r140000\n");
        std::string revision = "untouched", version = "untouched";
        EXPECT_EQ(getVBoxVersion(revision, version), c.result) << c.what;
        // After a failure the outputs are not compared: callers may use them only when the result
        // is 0.
        if (c.result == 0) {
            EXPECT_EQ(revision, c.revision) << c.what;
            EXPECT_EQ(version, c.version) << c.what;
        }
        EXPECT_FALSE(fileExists(queryFile)) << c.what;
    }
}

// Without the system-call thread the query fails at once instead of waiting
// for ever.
TEST_F(VBoxVersionQuery, FailsWhenTheThreadIsNotRunning)
{
    // VBoxManage would answer properly, so the missing thread is the only cause of the failure.
    bin_.add("VBoxManage", "printf '7.0.12r159484\\n'");
    std::string revision, version;
    EXPECT_EQ(getVBoxVersion(revision, version), -1);
    EXPECT_TRUE(log_.contains("ERROR: getVBoxVersion - could not push a SysCallTask instance"));
    start();
    // The same call works once the thread runs, so the refused attempt left nothing behind that
    // blocks a later one.
    EXPECT_EQ(getVBoxVersion(revision, version), 0);
    EXPECT_EQ(revision, "159484");
}

} // namespace
