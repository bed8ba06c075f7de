// Saved states written by the independent generator, rewritten for a mount
// and back: every CRC, position and size checked by the Python verifier after
// each step, and the original back byte for byte. Then the files that must be
// refused (left as they were), a full disk and a process killed mid-rewrite.
#include "Crc32.h"
#include "SavFixture.h"
#include "SharedFoldersVBoxSav.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

using namespace savtest;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

const std::string kMnt = "VORREL_MNT_PATH";
// 25 bytes longer than the placeholder.
const std::string kMount = "/home/someone/.vorrel/account-name/x1234";

SavPatchOutcome patchPath(const std::string &dir, const std::string &name, const std::string &find,
                          const std::string &replace)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    SavPatchOutcome o = patchSavedState(fd, name, find, replace);
    ::close(fd);
    return o;
}

// A fresh folder inside the test's tmpfs, removed with its files at the end of scope.
class CaseDir {
public:
    CaseDir(const testutil::TmpfsMount &fs, int n) : path_(fs.path() + "/case" + std::to_string(n))
    {
        std::filesystem::create_directory(path_);
    }
    ~CaseDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> namesIn(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Stored data size of the shared-folder record given the folders and the
// bytes behind the slots (one valid version 3 slot "P/a", name "a": 44 bytes).
uint32_t extraFor(uint32_t dataSize) { return dataSize - (61 + 63 * 5 + 44); }

struct Case {
    const char *name;
    savgen::Layout layout;
    std::string mount;
    int64_t delta;
    std::vector<std::string> paths; // as the verifier reads them after the mount
};

std::vector<Case> roundTripCases()
{
    std::vector<savgen::Folder> several = {
        {0, kMnt + "/shared", "shared"}, {1, "/fixed/place", "fixed"}, {4, kMnt, "root", 5}, {9, "/other", "o"}};
    std::vector<savgen::Folder> one = {{0, kMnt + "/a", "a"}};
    // The other units take about 113 KiB: files of 300 KiB and of 5 MiB.
    const uint64_t k300 = (300 - 113) << 10, k5M = (5 << 20) - (113 << 10);
    return {
        {"version 3, HGCM early, 300 KiB", {3, several, 200, k300, true}, kMount, 50,
         {kMount + "/shared", "/fixed/place", kMount, "/other"}},
        {"version 3, HGCM late, 300 KiB", {3, several, 200, k300, false}, kMount, 50, {kMount + "/shared"}},
        {"version 2, HGCM early, 5 MiB", {2, several, 200, k5M, true}, kMount, 100, {kMount + "/shared"}},
        {"version 2, HGCM late, 5 MiB", {2, several, 200, k5M, false}, kMount, 100, {kMount}},
        {"record grows across 0x7FF", {3, one, extraFor(0x7FF - 10), 64 << 10, true}, kMount, 26,
         {kMount + "/a"}},
        {"record grows across 0xFFFF", {3, one, extraFor(0xFFFF - 10), 64 << 10, false}, kMount, 26,
         {kMount + "/a"}},
        {"record shrinks across 0x7FF", {3, one, extraFor(0x800 + 5), 64 << 10, true}, "/m", -14, {"/m/a"}},
        {"mount path with markup and spaces", {2, several, 200, 64 << 10, true}, "/tmp/a b&c<d\"e>'f", 2 * 2 * 2,
         {"/tmp/a b&c<d\\\"e>'f/shared"}},
        {"directory away from the footer", {3, several, 200, 700 << 10, false, 600, 4000}, kMount, 50,
         {kMount + "/shared"}},
        {"names outside ASCII", {2, {{3, kMnt + "/\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}}, 200, 64 << 10, true},
         "/home/\xC3\xBC", 2 * (7 - 15), {"/home/\xC3\xBC/\xC3\xA9t\xC3\xA9"}},
    };
}

TEST(SharedFoldersVBoxSavTest, MountAndUnmountRoundTrip)
{
    TMPFS_OR_SKIP(fs, "size=96m");
    CaseDir keep(fs, 1000); // generated and mounted copies, verified together at the end
    std::vector<std::string> checked;
    const std::vector<Case> cases = roundTripCases();
    int n = 0;
    for (const Case &c : cases) {
        CaseDir dir(fs, n);
        std::string file = dir.file("state.sav");
        ASSERT_TRUE(savgen::writeFile(file, c.layout, 7)) << c.name;
        const std::string original = readFile(file);
        writeFile(keep.file(std::to_string(n) + "-generated.sav"), original);

        SavPatchOutcome o = patchPath(dir.path(), "state.sav", kMnt, c.mount);
        ASSERT_EQ(o.result, SavPatchResult::Rewritten) << c.name << ": " << o.error;
        EXPECT_EQ(o.delta, c.delta) << c.name;
        std::string mounted = readFile(file);
        EXPECT_EQ(int64_t(mounted.size()), int64_t(original.size()) + c.delta) << c.name;
        writeFile(keep.file(std::to_string(n) + "-mounted.sav"), mounted);
        checked.push_back(keep.file(std::to_string(n) + "-generated.sav"));
        checked.push_back(keep.file(std::to_string(n) + "-mounted.sav"));

        o = patchPath(dir.path(), "state.sav", c.mount, kMnt);
        ASSERT_EQ(o.result, SavPatchResult::Rewritten) << c.name << ": " << o.error;
        EXPECT_EQ(o.delta, -c.delta) << c.name;
        EXPECT_TRUE(readFile(file) == original) << c.name << ": not the original after the round trip";
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.sav"}) << c.name;
        n++;
    }
    std::vector<std::string> reports = verifyAll(checked);
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        const std::string &generated = reports[2 * i], &mounted = reports[2 * i + 1];
        EXPECT_TRUE(verifiedOk(generated)) << c.name << ": generator: " << generated;
        ASSERT_TRUE(verifiedOk(mounted)) << c.name << ": " << mounted;
        for (const std::string &p : c.paths)
            EXPECT_NE(mounted.find(jsonPath(p)), std::string::npos) << c.name << ": " << p << " in " << mounted;
        EXPECT_EQ(mounted.find(kMnt), std::string::npos) << c.name;
    }
}

// Through the tool: what is done, what has nothing to do, what is refused
// (exit 1, one error line, the file exactly as it was).
TEST(SharedFoldersVBoxSavTest, ToolResults)
{
    savgen::Layout good{3, {{0, kMnt + "/a", "a"}}, 200, 64 << 10, true};
    struct Case {
        const char *name;
        std::function<void(std::string &bytes)> damage;
        int exitCode;
        const char *message; // in stderr (refused) or stdout
        bool changed;
    } cases[] = {
        {"rewritten", [](std::string &) {}, 0, "rewritten", true},
        {"nothing to do", [](std::string &b) { b.replace(b.find(kMnt), kMnt.size(), "/already/there!"); }, 0, "unchanged",
         false},
        {"not a saved state", [](std::string &b) { b[5] = 'X'; }, 1, "Invalid file", false},
        {"another version", [](std::string &b) { b[26] = '1'; }, 0, "unchanged", false},
        {"cut before the footer", [](std::string &b) { b.resize(b.size() - 20); }, 1, "error:", false},
        {"cut after the HGCM unit", [](std::string &b) { b.resize(b.find("\nUnit\n", b.find("HGCM")) + 100); }, 1,
         "error:", false},
        {"later terminator of size 15",
         [](std::string &b) { b[b.find("\nTheEnd") - 15] = 15; }, 1, "non-standard size", false},
        {"footer damaged", [](std::string &b) { b[b.size() - 12] ^= 1; }, 1, "footer does not check", false},
        {"later unit header at a wrong position",
         [](std::string &b) { b[b.find("\nUnit\n", b.find("HGCM")) + 9] ^= 1; }, 1, "names the position", false},
        {"directory count beyond the file",
         [](std::string &b) { b[b.find("\nDir\n") + 14] = 0x7F; }, 1, "Could not find the HGCM unit", false},
        {"record data size beyond the file",
         [](std::string &b) {
             size_t pgm = b.find("\nUnit\n", b.find("HGCM"));
             // The first record of the unit after HGCM: claim 0x7FFFFFFF bytes.
             size_t rec = pgm + 44 + 4;
             const char big[] = {char(0x92), char(0xFD), char(0xBF), char(0xBF), char(0xBF), char(0xBF), char(0xBF)};
             b.replace(rec, 7, big, 7);
         },
         1, "runs past", false},
        // Damage behind the shared-folder slots is not given CRCs that hold.
        {"a data byte of the unit after HGCM",
         [](std::string &b) { b[b.find("\nUnit\n", b.find("HGCM")) + 44 + 4 + 100] ^= 1; }, 1, "damaged file",
         false},
        {"the last data byte of the HGCM unit",
         [](std::string &b) { b[b.find("\nUnit\n", b.find("HGCM")) - 17] ^= 0x40; }, 1, "damaged file",
         false},
        {"a later unit header's stored stream CRC",
         [](std::string &b) { b[b.find("\nUnit\n", b.find("HGCM")) + 16] ^= 1; }, 1, "damaged file", false},
        {"a later unit header's own CRC",
         [](std::string &b) { b[b.find("\nUnit\n", b.find("HGCM")) + 20] ^= 1; }, 1, "damaged file", false},
        {"a unit end's stream CRC", [](std::string &b) { b[b.find("\nTheEnd") - 14] ^= 1; }, 1, "damaged file",
         false},
        {"the end header's stream CRC", [](std::string &b) { b[b.find("\nTheEnd") + 16] ^= 1; }, 1,
         "damaged file", false},
        {"the footer's stream CRC, footer CRC made to match",
         [](std::string &b) {
             uint8_t *f = reinterpret_cast<uint8_t *>(b.data() + b.size() - 32);
             f[16] ^= 1;
             memset(f + 28, 0, 4);
             uint32_t crc = calcCrc32(f, 32);
             memcpy(f + 28, &crc, 4);
         },
         1, "damaged file", false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string file = dir.file("s.sav");
        ASSERT_TRUE(savgen::writeFile(file, good, 3));
        std::string bytes = readFile(file);
        c.damage(bytes);
        writeFile(file, bytes);
        testutil::CommandResult r = vboxtool({"patch-sav", file, kMnt, kMount});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.name << ": " << r.out << r.err;
        if (c.exitCode == 1)
            EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(readFile(file) != bytes, c.changed) << c.name;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"s.sav"}) << c.name << ": temporary file left";
    }
}

// One byte flipped anywhere from the HGCM unit to the end of the file: the
// file is refused or left alone as having nothing to do, never rewritten
// with CRCs that hold again over the damage.
TEST(SharedFoldersVBoxSavTest, NoDamageBehindTheSharedFolderUnitIsLaundered)
{
    TempDir dir;
    const std::string file = dir.file("s.sav");
    for (bool early : {true, false}) {
        ASSERT_TRUE(savgen::writeFile(file, {3, {{0, kMnt + "/a", "a"}}, 200, 16 << 10, early}));
        const std::string good = readFile(file);
        const size_t hgcm = good.find("HGCM") - 44;
        int refused = 0, rewritten = 0, checked = 0;
        for (size_t at = hgcm; at < good.size(); at += (at < hgcm + 1200 || good.size() - at < 700) ? 37 : 997) {
            std::string bytes = good;
            bytes[at] ^= 0x10;
            writeFile(file, bytes);
            SavPatchOutcome o = patchPath(dir.path(), "s.sav", kMnt, kMount);
            checked++;
            if (o.result == SavPatchResult::Rewritten) {
                rewritten++;
                ADD_FAILURE() << (early ? "early" : "late") << ": byte " << at << " flipped, and rewritten";
            } else {
                refused += o.result == SavPatchResult::Refused;
                EXPECT_TRUE(readFile(file) == bytes) << "byte " << at;
            }
        }
        EXPECT_EQ(rewritten, 0);
        EXPECT_GT(refused, checked * 9 / 10) << "of " << checked;
        writeFile(file, good);
        EXPECT_EQ(patchPath(dir.path(), "s.sav", kMnt, kMount).result, SavPatchResult::Rewritten);
    }
}

// A saved state that is a symbolic link is not followed: the file it points
// at stays as it was.
TEST(SharedFoldersVBoxSavTest, LinkIsNotFollowed)
{
    TempDir dir;
    std::string target = dir.file("outside.sav");
    ASSERT_TRUE(savgen::writeFile(target, {3, {{0, kMnt + "/a", "a"}}, 200, 16 << 10, true}));
    std::string before = readFile(target);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.sav").c_str()), 0);
    testutil::CommandResult r = vboxtool({"patch-sav", dir.file("link.sav"), kMnt, kMount});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(readFile(target), before);
}

// No room for the rewritten copy: refused, the original whole, nothing left behind.
TEST(SharedFoldersVBoxSavTest, FullDiskLeavesTheOriginal)
{
    TMPFS_OR_SKIP(fs, "size=1m");
    std::string file = fs.file("s.sav");
    ASSERT_TRUE(savgen::writeFile(file, {3, {{0, kMnt + "/a", "a"}}, 200, 600 << 10, true}));
    std::string before = readFile(file);
    SavPatchOutcome o = patchPath(fs.path(), "s.sav", kMnt, kMount);
    EXPECT_EQ(o.result, SavPatchResult::Refused);
    EXPECT_NE(o.error.find("No space left"), std::string::npos) << o.error;
    EXPECT_TRUE(readFile(file) == before);
    EXPECT_EQ(namesIn(fs.path()), std::vector<std::string>{"s.sav"});
}

// The tool killed at each step of the rewrite: the saved state is always
// either the original or the complete rewritten file, never anything between.
TEST(SharedFoldersVBoxSavTest, KilledMidRewriteLeavesAWholeFileHeavy)
{
    if (testutil::runCommand({"strace", "-V"}).exitCode != 0)
        GTEST_SKIP() << "strace not available";
    TMPFS_OR_SKIP(fs, "size=96m");
    CaseDir keep(fs, 1000);
    std::vector<std::pair<std::string, std::string>> changed; // kept copy, which kill
    int n = 0;
    for (const char *call : {"copy_file_range", "write", "fsync", "fchmod", "rename,renameat,renameat2"}) {
        for (int when : {1, 2, 3}) {
            CaseDir dir(fs, n++);
            std::string file = dir.file("s.sav");
            ASSERT_TRUE(savgen::writeFile(file, {2, {{0, kMnt + "/a", "a"}}, 200, 5 << 20, true}));
            std::string before = readFile(file);
            std::string inject = std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(when);
            testutil::runCommand({"strace", "-f", "-o", "/dev/null", "-e", "trace=" + std::string(call), "-e",
                                  inject, testutil::builtProgram("tools/vboxtool/vboxtool"), "patch-sav", file, kMnt,
                                  kMount});
            if (readFile(file) != before) {
                std::string kept = keep.file(std::to_string(n) + ".sav");
                writeFile(kept, readFile(file));
                changed.emplace_back(kept, std::string(call) + " " + std::to_string(when));
            }
        }
    }
    std::vector<std::string> paths;
    for (const auto &c : changed)
        paths.push_back(c.first);
    std::vector<std::string> reports = verifyAll(paths);
    for (size_t i = 0; i < changed.size(); i++) {
        EXPECT_TRUE(verifiedOk(reports[i])) << changed[i].second << ": " << reports[i];
        EXPECT_NE(reports[i].find(jsonPath(kMount + "/a")), std::string::npos) << changed[i].second;
    }
    EXPECT_FALSE(changed.empty()) << "no run got as far as the rename";
}

// Copies left by an interrupted rewrite are removed by the next one; other
// files that merely look alike stay.
TEST(SharedFoldersVBoxSavTest, NextRewriteRemovesStaleCopies)
{
    TempDir dir;
    ASSERT_TRUE(savgen::writeFile(dir.file("s.sav"), {3, {{0, kMnt + "/a", "a"}}, 200, 16 << 10, true}));
    const std::string stale = "s.sav.0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF.tmp";
    const std::vector<std::string> kept = {"s.sav.0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF.tmpx",
                                           "t.sav.0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF.tmp", "s.sav.notauuid.tmp"};
    writeFile(dir.file(stale), "partial copy");
    for (const std::string &k : kept)
        writeFile(dir.file(k), "keep");
    SavPatchOutcome o = patchPath(dir.path(), "s.sav", kMnt, kMount);
    ASSERT_EQ(o.result, SavPatchResult::Rewritten) << o.error;
    std::vector<std::string> expected = kept;
    expected.push_back("s.sav");
    std::vector<std::string> names = namesIn(dir.path());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

} // namespace
