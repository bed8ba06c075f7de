// The mount-path rewrite over a whole VirtualBox home: settings files and
// saved states to the mount path and back to the placeholder, byte for byte,
// with their backups; XML that stays well-formed whatever the mount path
// holds; links on the volume never followed; a failed write or rename that
// loses nothing.
#include "MountPathPlaceholder.h"
#include "SavFixture.h"
#include "TmpfsMount.h"
#include "VBoxFileUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

using namespace savtest;
using testutil::fileExists;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
namespace fs = std::filesystem;

namespace {

// The fixtures below are built from this constant, and strings at namespace scope in one file are
// initialised in order, so it has to stay above them.
const std::string P = kMountPathPlaceholder;

// Ends in a newline on purpose: the text rewrite adds one to a last line that lacks it, so a
// fixture without it would not come back byte for byte.
const std::string kGlobalXml = "<?xml version=\"1.0\"?>\n"
                               "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.12-linux\">\n"
                               "  <Global>\n"
                               "    <MachineRegistry>\n"
                               "      <MachineEntry uuid=\"{0b1c}\" src=\"" + P + "/Virtualbox/A/A.vbox\"/>\n"
                               "    </MachineRegistry>\n"
                               "    <SystemProperties defaultMachineFolder=\"" + P + "/Virtualbox\"/>\n"
                               "  </Global>\n"
                               "</VirtualBox>\n";

// Carriage returns before the newlines, and two placeholders on one line, so a rewrite that
// normalises line ends or stops after the first hit on a line fails the comparison.
const std::string kMachineXml = "<?xml version=\"1.0\"?>\r\n"
                                "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.12-linux\">\r\n"
                                "  <Machine name=\"A\" snapshotFolder=\"Snapshots\">\r\n"
                                "    <SharedFolder name=\"a\" hostPath=\"" + P + "/a\"/><SharedFolder name=\"b\" "
                                "hostPath=\"" + P + "/b\"/>\r\n"
                                "  </Machine>\r\n"
                                "</VirtualBox>\r\n";

// Slot 0 carries the placeholder and slot 2 a path without it, so each saved state has one path to
// rewrite and one that must survive as it is.
savgen::Layout savLayout(const std::string &folder)
{
    return {3, {{0, P + "/" + folder, folder}, {2, "/fixed", "fixed"}}, 200, 32 << 10, true};
}

// A mount point with a VirtualBox home: VirtualBox.xml, machine A with its
// .vbox and saved states, machine B holding only C.vbox, and links into a
// folder outside the home that must never be touched.
struct Home {
    // The outside folder lies next to the mount point under the same base, so files() sees changes
    // there too. Without settings only VirtualBox.xml is left out; the machine files are still
    // written.
    explicit Home(const std::string &base, const std::string &account, bool withSettings = true)
        : mount(base + "/" + account), home(mount + "/Virtualbox"), outside(base + "/outside")
    {
        fs::create_directories(home + "/A/Snapshots");
        fs::create_directories(home + "/B");
        fs::create_directories(outside + "/Evil/Snapshots");
        fs::create_directories(home + "/L");
        if (withSettings)
            writeFile(home + "/VirtualBox.xml", kGlobalXml);
        writeFile(home + "/A/A.vbox", kMachineXml);
        // The file is not named after its folder, unlike A/A.vbox, and the tests expect it to be
        // left alone.
        writeFile(home + "/B/C.vbox", kMachineXml);
        savgen::writeFile(home + "/A/Snapshots/x.sav", savLayout("x"));
        savgen::writeFile(home + "/A/Snapshots/y.sav", savLayout("y"));
        // A name with the extension twice. It holds a placeholder like the others, so a looser
        // match on the name would show up as changed bytes.
        savgen::writeFile(home + "/A/Snapshots/x.sav.sav", savLayout("z"));
        writeFile(outside + "/Evil/Evil.vbox", kMachineXml);
        writeFile(outside + "/L.vbox", kMachineXml);
        savgen::writeFile(outside + "/Evil/Snapshots/e.sav", savLayout("e"));
        savgen::writeFile(outside + "/o.sav", savLayout("o"));
        // The link targets carry the names and layout that a rewrite looks for, so only the
        // refusal to follow links keeps them unchanged. The three links cover a machine folder, a
        // settings file and a saved state.
        fs::create_directory_symlink(outside + "/Evil", home + "/Evil");
        fs::create_symlink(outside + "/L.vbox", home + "/L/L.vbox");
        fs::create_symlink(outside + "/o.sav", home + "/A/Snapshots/link.sav");
        // Has to come last: files written after this point count as new in the comparisons against
        // `before`.
        snapshotAll();
    }

    // Every regular file under the base folder, by path, with its bytes.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> all;
        // The iterator does not descend into linked folders by default, so files outside are
        // listed once, under their own path. is_regular_file() looks through a link, which is why
        // links are excluded separately.
        for (const auto &e : fs::recursive_directory_iterator(fs::path(mount).parent_path()))
            if (e.is_regular_file() && !e.is_symlink())
                all[e.path().string()] = readFile(e.path().string());
        return all;
    }
    void snapshotAll() { before = files(); }

    // The order matters: members are initialised as declared, and `home` is built from `mount`.
    std::string mount, home, outside;
    std::map<std::string, std::string> before;
};

// Relies on an independent parser, the xmllint program, which must be installed. `why` receives
// its error output for the failure message.
bool xmlWellFormed(const std::string &path, std::string *why)
{
    testutil::CommandResult r = testutil::runCommand({"xmllint", "--noout", path});
    *why = r.err;
    return r.exitCode == 0;
}

TEST(MountPathPlaceholderTest, MountThenUnmountOverAHome)
{
    // The second name has the characters XML must escape. The third contains the placeholder, so a
    // rewrite that searched its own replacement again would grow the path or never end.
    const char *accounts[] = {"plain", "with & < > \" ' and spaces", "holds VORREL_MNT_PATH itself"};
    for (const char *account : accounts) {
        TempDir base;
        Home h(base.path(), account);
        // Text files hold the mount path with entities, saved states hold it raw, so the two kinds
        // are compared with different strings.
        const std::string esc = vboxfiles::escapeXml(h.mount);

        VBoxPatchReport r = patchVBoxFilesForMount(h.mount);
        EXPECT_TRUE(r.errors.empty()) << account << ": " << (r.errors.empty() ? "" : r.errors[0]);
        EXPECT_EQ(r.rewritten, 4) << account; // x.sav, y.sav, VirtualBox.xml, A.vbox
        std::map<std::string, std::string> mounted = h.files();

        std::string global = mounted[h.home + "/VirtualBox.xml"];
        EXPECT_NE(global.find("defaultMachineFolder=\"" + esc + "/Virtualbox\""), std::string::npos) << account;
        // Searched with the slash because the third account name holds the placeholder itself,
        // followed there by a space. The bare placeholder would be found even after a correct
        // rewrite.
        EXPECT_EQ(global.find(P + "/"), std::string::npos) << account;
        EXPECT_EQ(mounted[h.home + "/VirtualBox.xml.orig"], kGlobalXml) << account;
        // Checks the second folder on the shared line, and that the line still ends in a carriage
        // return and newline.
        EXPECT_NE(mounted[h.home + "/A/A.vbox"].find("hostPath=\"" + esc + "/b\"/>\r\n"), std::string::npos)
            << account;
        EXPECT_EQ(mounted[h.home + "/A/A.vbox.orig"], kMachineXml) << account;
        // An unescaped & or < from the account name would make the parser reject the file.
        for (const char *xml : {"/VirtualBox.xml", "/A/A.vbox"}) {
            std::string why;
            EXPECT_TRUE(xmlWellFormed(h.home + xml, &why)) << account << xml << ": " << why;
        }
        std::vector<std::string> reports = verifyAll({h.home + "/A/Snapshots/x.sav", h.home + "/A/Snapshots/y.sav"});
        std::string rawPath = h.mount;
        // The verifier prints JSON, where a quote appears as \". For a"b the quote is at 1; after
        // the insertion it stands at 2 and the search resumes at 3. Resuming any earlier would
        // find the same quote for ever. The names hold no backslash, so quotes are all that is
        // escaped here.
        for (size_t at = rawPath.find('"'); at != std::string::npos; at = rawPath.find('"', at + 2))
            rawPath.insert(at, "\\");
        // verifyAll gives one line per path in the order passed, padded if the verifier stops
        // early, so indexes 0 and 1 exist and belong to x.sav and y.sav.
        EXPECT_NE(reports[0].find(jsonPath(rawPath + "/x")), std::string::npos) << account << reports[0];
        EXPECT_NE(reports[1].find(jsonPath(rawPath + "/y")), std::string::npos) << account << reports[1];

        // Untouched: x.sav.sav, B's C.vbox, and everything reached through links.
        for (const std::string &same : {h.home + "/A/Snapshots/x.sav.sav", h.home + "/B/C.vbox",
                                        h.outside + "/Evil/Evil.vbox", h.outside + "/L.vbox",
                                        h.outside + "/Evil/Snapshots/e.sav", h.outside + "/o.sav"})
            EXPECT_TRUE(mounted[same] == h.before[same]) << account << ": " << same;
        // Nothing else appeared: only the two backups.
        std::set<std::string> added;
        for (const auto &[path, bytes] : mounted)
            if (!h.before.count(path))
                added.insert(path);
        EXPECT_EQ(added, (std::set<std::string>{h.home + "/VirtualBox.xml.orig", h.home + "/A/A.vbox.orig"}))
            << account;

        // The reverse pass starts from the mounted state, backups included, and so also has to
        // replace existing .orig files.
        r = patchVBoxFilesForUnmount(h.mount);
        EXPECT_TRUE(r.errors.empty()) << account;
        std::map<std::string, std::string> after = h.files();
        for (const auto &[path, bytes] : h.before)
            EXPECT_TRUE(after[path] == bytes) << account << ": " << path << " not back to the original";
        // A backup holds the content from just before the latest rewrite. After mounting it was
        // the placeholder version; after unmounting it is the mounted one.
        EXPECT_EQ(after[h.home + "/VirtualBox.xml.orig"], mounted[h.home + "/VirtualBox.xml"]) << account;
        EXPECT_EQ(after[h.home + "/A/A.vbox.orig"], mounted[h.home + "/A/A.vbox"]) << account;
    }
}

// Without VirtualBox.xml the saved states are still rewritten, the text files not.
TEST(MountPathPlaceholderTest, NoSettingsFileLeavesTextFiles)
{
    TempDir base;
    Home h(base.path(), "acct", false);
    VBoxFileList files;
    EXPECT_FALSE(getVBoxSettingsFiles(h.mount, files));
    EXPECT_TRUE(files.empty());
    // The same list is passed on, which works as a clean start because the failed call above left
    // it empty.
    ASSERT_TRUE(getVboxSavFiles(h.mount, files));
    std::set<std::string> names;
    for (const auto &[folder, name] : files) {
        EXPECT_EQ(folder, h.home + "/A/Snapshots");
        names.insert(name);
    }
    // Neither link.sav nor x.sav.sav is listed, though both lie in the same folder.
    EXPECT_EQ(names, (std::set<std::string>{"x.sav", "y.sav"}));

    VBoxPatchReport r = patchVBoxFilesForMount(h.mount);
    EXPECT_FALSE(r.settingsFound);
    // Counts x.sav and y.sav. A.vbox is found by way of the settings file, so it is neither
    // rewritten nor backed up.
    EXPECT_EQ(r.rewritten, 2);
    EXPECT_EQ(readFile(h.home + "/A/A.vbox"), kMachineXml);
    EXPECT_FALSE(fileExists(h.home + "/A/A.vbox.orig"));
    EXPECT_NE(readFile(h.home + "/A/Snapshots/x.sav"), h.before[h.home + "/A/Snapshots/x.sav"]);
}

// A VirtualBox home that is itself a link is not entered.
TEST(MountPathPlaceholderTest, HomeThatIsALinkIsNotEntered)
{
    TempDir base;
    // The real home is complete and would be rewritten if it were opened directly, so unchanged
    // bytes show that the link was refused.
    Home h(base.path(), "real");
    fs::create_directories(base.path() + "/acct");
    fs::create_directory_symlink(h.home, base.path() + "/acct/Virtualbox");
    VBoxPatchReport r = patchVBoxFilesForMount(base.path() + "/acct");
    EXPECT_FALSE(r.homeOpened);
    // A path missing from `before` compares against an empty string, so a new file with any
    // content fails here as well.
    for (const auto &[path, bytes] : h.files())
        EXPECT_TRUE(h.before[path] == bytes) << path;
}

// The two helpers behind the text rewrite, tested on plain strings. In the case where the
// replacement holds the search text, X/X with X replaced by /X/ gives /X/, / and /X/ in a row:
// each original X is replaced once and inserted text is not searched again.
TEST(MountPathPlaceholderTest, LineRewrites)
{
    struct Case {
        const char *name;
        std::string text, find, replace, expected;
    } cases[] = {
        {"twice on a line", "a=X b=X\n", "X", "/mnt", "a=/mnt b=/mnt\n"},
        {"no occurrence", "nothing here\n", "X", "/mnt", "nothing here\n"},
        {"replacement holds the search text", "X/X\n", "X", "/X/", "/X///X/\n"},
        {"three lines stay three", "1X\n2\n3X\n", "X", "y", "1y\n2\n3y\n"},
        {"last line gains a newline", "1\n2X", "X", "y", "1\n2y\n"},
        {"carriage return kept", "aX\r\nb\r\n", "X", "y", "ay\r\nb\r\n"},
        {"empty file", "", "X", "y", ""},
        {"empty lines kept", "\n\nX\n\n", "X", "y", "\n\ny\n\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(replaceAllInText(c.text, c.find, c.replace), c.expected) << c.name;

    // In "from start" the slash at index 1 lies before the start of 2 and stays, while the one at
    // 3 changes. Its stop character does not occur, so the scan runs to the end of the text.
    struct CharCase {
        const char *name;
        std::string text;
        char from, to;
        size_t start;
        char stop;
        std::string expected;
        bool changed;
    } charCases[] = {
        {"up to the stop", "a/b/c\"d/e", '/', '\\', 0, '"', "a\\b\\c\"d/e", true},
        {"from start", "a/b/c", '/', '_', 2, 'x', "a/b_c", true},
        {"stop at start", "\"/a", '/', '_', 0, '"', "\"/a", false},
        {"nothing to replace", "abc", '/', '_', 0, '"', "abc", false},
        {"start beyond the end", "abc", 'a', '_', 10, '"', "abc", false},
    };
    // Taken by value because the call edits the text in place. Its result only tells whether
    // something changed.
    for (CharCase c : charCases) {
        EXPECT_EQ(replaceCharUntil(c.text, c.from, c.to, c.start, c.stop), c.changed) << c.name;
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
}

// A backup that cannot be put in place (".orig" is a folder with something
// in it): the settings file keeps its content, the failure is reported, and
// no temporary file stays behind.
TEST(MountPathPlaceholderTest, FailedBackupKeepsTheFile)
{
    TempDir base;
    Home h(base.path(), "acct");
    // A rename cannot replace a folder that has content, which makes the backup step fail without
    // touching permissions, so it also works when the tests run as root.
    fs::create_directories(h.home + "/VirtualBox.xml.orig/inside");
    VBoxPatchReport r = patchVBoxFilesForMount(h.mount);
    // Exactly one error: the failure must not be reported twice, nor stop the remaining files from
    // being processed.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("VirtualBox.xml"), std::string::npos) << r.errors[0];
    EXPECT_EQ(readFile(h.home + "/VirtualBox.xml"), kGlobalXml);
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(h.home))
        names.insert(e.path().filename().string());
    // The full listing of the home's top level, so a leftover temporary would appear here under
    // whatever name it had.
    EXPECT_EQ(names, (std::set<std::string>{"A", "B", "Evil", "L", "VirtualBox.xml", "VirtualBox.xml.orig"}));
    // The machine file was still rewritten.
    EXPECT_NE(readFile(h.home + "/A/A.vbox"), kMachineXml);
}

// No room for the rewritten copy: every file stays whole.
TEST(MountPathPlaceholderTest, FullDiskLosesNothing)
{
    TMPFS_OR_SKIP(tmp, "size=400k");
    // The home has to be written before the volume is filled, or the fixture itself would find no
    // room.
    Home h(tmp.path(), "acct");
    testutil::fillUp(tmp.file("filler"));
    VBoxPatchReport r = patchVBoxFilesForMount(h.mount);
    EXPECT_FALSE(r.errors.empty());
    std::map<std::string, std::string> after = h.files();
    for (const auto &[path, bytes] : h.before)
        EXPECT_TRUE(after[path] == bytes) << path;
    // The filler sits on the same volume and was created after the snapshot, so it is the one
    // extra file allowed. Partly written copies would be reported here.
    for (const auto &[path, bytes] : after)
        EXPECT_TRUE(h.before.count(path) || path == tmp.file("filler")) << "left behind: " << path;
}

// The tool over a home: exit 0 when all went through, 1 with one error line
// per file that did not.
TEST(MountPathPlaceholderTest, ToolPatchHome)
{
    TempDir base;
    Home h(base.path(), "acct");
    // The tool takes the VirtualBox folder itself, not the mount point above it, then the text to
    // find and its replacement. Swapping the last two, as below, undoes the rewrite.
    testutil::CommandResult r = vboxtool({"patch-home", h.home, P, h.mount});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("rewritten 4"), std::string::npos) << r.out;
    r = vboxtool({"patch-home", h.home, h.mount, P});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Files unknown to the snapshot are skipped because the backups made by the two runs remain.
    for (const auto &[path, bytes] : h.files())
        EXPECT_TRUE(!h.before.count(path) || h.before[path] == bytes) << path;

    writeFile(h.home + "/A/Snapshots/bad.sav", "not a saved state at all");
    r = vboxtool({"patch-home", h.home, P, h.mount});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("error: " + h.home + "/A/Snapshots/bad.sav"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(h.home + "/A/Snapshots/bad.sav"), "not a saved state at all");

    // A home that does not exist is a failed run, exit 1. Too few arguments are a usage error,
    // exit 2.
    r = vboxtool({"patch-home", base.file("missing"), P, h.mount});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(vboxtool({"patch-home", h.home}).exitCode, 2);
}

// Temporaries a killed rewrite left beside a text file are removed by the
// next rewrite of it; a file that merely looks alike stays.
TEST(MountPathPlaceholderTest, TextRewriteRemovesStaleTemporaries)
{
    TempDir base;
    Home h(base.path(), "acct");
    const std::string uuid = "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF";
    // Covers a temporary of the settings file, one of its backup, and one beside a machine file in
    // a subfolder. The cleanup has to know all three places.
    for (const std::string &name : {"VirtualBox.xml." + uuid + ".tmp", "VirtualBox.xml.orig." + uuid + ".tmp",
                                   "A/A.vbox." + uuid + ".tmp"})
        writeFile(h.home + "/" + name, "partial");
    // Same prefix and suffix, but the middle part does not have the form of a UUID. Matching on
    // .tmp alone would delete a file that belongs to somebody else.
    writeFile(h.home + "/VirtualBox.xml.notauuid.tmp", "keep");
    VBoxPatchReport r = patchVBoxFilesForMount(h.mount);
    // The message is evaluated only when the check fails, so errors[0] is not read from an empty
    // list.
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_FALSE(testutil::fileExists(h.home + "/VirtualBox.xml." + uuid + ".tmp"));
    EXPECT_FALSE(testutil::fileExists(h.home + "/VirtualBox.xml.orig." + uuid + ".tmp"));
    EXPECT_FALSE(testutil::fileExists(h.home + "/A/A.vbox." + uuid + ".tmp"));
    EXPECT_EQ(readFile(h.home + "/VirtualBox.xml.notauuid.tmp"), "keep");
}

// A mount path that is not UTF-8 would make VirtualBox's files unreadable
// to it: nothing is rewritten, and the saved state's codec says why.
TEST(MountPathPlaceholderTest, ANonUtf8MountPathRewritesNothing)
{
    TempDir base;
    Home h(base.path(), "acct");
    // The byte E9 opens a three-byte sequence in UTF-8, but the string ends right after it. The
    // home is passed directly, as the mount path here is only a replacement text and need not
    // exist.
    VBoxPatchReport r = patchVBoxHome(h.home, P, "/home/caf\xE9");
    // One error for the whole home rather than one per file: the path is refused as a whole.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("not valid UTF-8"), std::string::npos) << r.errors[0];
    EXPECT_EQ(r.rewritten, 0);
    for (const auto &[path, bytes] : h.files())
        EXPECT_TRUE(!h.before.count(path) || h.before[path] == bytes) << path;

    const std::string sav = h.home + "/A/Snapshots/x.sav";
    // Guards the lookups below, since operator[] would quietly insert an empty string for a
    // missing path.
    ASSERT_TRUE(h.before.count(sav));
    testutil::CommandResult t = vboxtool({"patch-sav", sav, P, "/home/caf\xE9"});
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.err.find("not valid UTF-8"), std::string::npos) << t.err;
    EXPECT_TRUE(readFile(sav) == h.before[sav]);
}

} // namespace
