// repotool rekey stopped at a record write (the loop over the records makes
// no system call, so a debugger stops it at the write and kills it there):
// either password opens the repository afterwards, the open finishes the run,
// and then the new password reads every file of every revision.
#include "EncryptionDomain.h"
#include "RekeyJournal.h"
#include "RepotoolCrashFixture.h"
#include "TmpfsMount.h"

#include <filesystem>
#include <regex>

using namespace crashtest;

namespace {

bool rekeyHaveGdb()
{
    return runCommand({"gdb", "--version"}).exitCode == 0;
}

// A small tree of several revisions, its old and new password.
struct RekeyScene {
    RepoDir base;
    std::string newPassword;
    std::vector<std::pair<std::string, std::string>> files; // path, content at the head
    std::vector<std::string> args;

    explicit RekeyScene(const std::string &folder)
    {
        base = makeRepo(folder);
        newPassword = folder + "/new-password";
        testutil::writeFile(newPassword, "the new password\n");
        base.ok({"mkdir", "/a"});
        base.ok({"mkdir", "/b"});
        files = {{"/a/one", randomText(70000, 21)}, {"/a/two", "two"}, {"/b/three", randomText(5000, 22)},
                 {"/top", "top"}};
        for (const auto &[path, content] : files)
            base.ok({"put", path, "-"}, content);
        base.ok({"put", "/gone", "-"}, "gone");
        base.ok({"rm", "/gone"});
        args = {"rekey", "--new-password-file", newPassword};
    }

    // The failures of reading every file with `password`, one a line.
    std::string unreadable(const RepoDir &r, const std::string &password) const
    {
        RepoDir with{r.repo, password};
        std::string why;
        for (const auto &[path, content] : files) {
            auto got = with.run({"get", path});
            if (got.exitCode != 0 || got.out != content)
                why += "get " + path + ": " + got.err;
        }
        auto old = with.run({"get", "/gone", "--rev", "8"});
        if (old.exitCode != 0 || old.out != "gone")
            why += "get /gone --rev 8: " + old.err;
        return why;
    }

    // gdb runs rekey and kills it when it enters the nth record write (0: lets
    // it run, counting the writes). The count of writes in the whole run.
    int underDebugger(const RepoDir &r, int n) const
    {
        const std::string script = r.repo + ".gdb";
        std::string text = "set pagination off\nset confirm off\nbreak LocalSyncIF::writeHandleEntryData\n";
        if (n == 0)
            text += "commands\nsilent\ncontinue\nend\nrun\ninfo breakpoints\nquit\n";
        else
            text += "ignore 1 " + std::to_string(n - 1) + "\nrun\nkill\nquit\n";
        testutil::writeFile(script, text);
        auto res = runCommand({"gdb", "-nx", "-batch", "-x", script, "--args", tool(), "rekey", r.repo,
                               "--new-password-file", newPassword, "--password-file", r.password});
        std::filesystem::remove(script);
        std::smatch m;
        if (n == 0 && std::regex_search(res.out, m, std::regex("already hit ([0-9]+) time")))
            return std::stoi(m[1]);
        return -1;
    }
};

} // namespace

TEST(RepotoolRekeyCrash, KilledAtARecordWriteOnePasswordReadsEverything)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the debugger runs the plain build's program";
#endif
    if (!rekeyHaveGdb())
        GTEST_SKIP() << "needs gdb";
    TMPFS_OR_SKIP(tmpfs, "size=128m");
    RekeyScene scene(tmpfs.path());
    ASSERT_EQ(scene.unreadable(scene.base, scene.base.password), "");
    int writes = 0;
    {
        testutil::TempDir probe;
        writes = scene.underDebugger(copyRepo(scene.base, probe.path()), 0);
    }
    ASSERT_GT(writes, 10) << "the record writes were not counted";

    std::set<int> counts{1, 2, writes / 4, writes / 2, 3 * writes / 4, writes - 2, writes - 1, writes};
    // Each count opened first with one of the two passwords, in turn.
    bool withOld = true;
    for (int n : counts) {
        withOld = !withOld;
        {
            const std::string where =
                "killed at record write " + std::to_string(n) + ", opened with the " + (withOld ? "old" : "new");
            const std::string caseDir = tmpfs.file("case" + std::to_string(n) + (withOld ? "o" : "n"));
            std::filesystem::create_directories(caseDir);
            RepoDir c = copyRepo(scene.base, caseDir);
            scene.underDebugger(c, n);
            // The first open with either password finishes the run.
            RepoDir first{c.repo, withOld ? c.password : scene.newPassword};
            auto ls = first.run({"ls", "/a"});
            EXPECT_EQ(ls.exitCode, 0) << where << ": " << ls.err;
            EXPECT_NE(ls.out.find(" one\n"), std::string::npos) << where << ": " << ls.out;
            EXPECT_EQ(scene.unreadable(c, scene.newPassword), "") << where;
            const RepoDir oldOnly{c.repo, c.password};
            EXPECT_EQ(oldOnly.run({"ls", "/"}).exitCode, 1) << where;
            const RepoDir withNew{c.repo, scene.newPassword};
            auto check = withNew.run({"check", "--level", "2"});
            EXPECT_EQ(check.exitCode, 0) << where << ": " << check.out << check.err;
            EXPECT_FALSE(std::filesystem::exists(c.repo + "/.rekey")) << where;
            std::filesystem::remove_all(caseDir);
        }
    }
}

TEST(RekeyJournal, EitherPasswordFindsTheOtherKeyNoOtherDoes)
{
    const uint8_t salt[16] = {1, 2, 3};
    EncryptionDomain oldKeys, newKeys, other;
    ASSERT_TRUE(oldKeys.generateFromPassword("old", salt, 0x82, 0));
    ASSERT_TRUE(newKeys.generateFromPassword("new", salt, 0x82, 0));
    ASSERT_TRUE(other.generateFromPassword("other", salt, 0x82, 0));
    auto bytes = RekeyJournal::encode(oldKeys, newKeys);
    ASSERT_TRUE(bytes.has_value());
    for (const EncryptionDomain *given : {&oldKeys, &newKeys}) {
        EncryptionDomain gotOld, gotNew;
        ASSERT_TRUE(RekeyJournal::open(*bytes, *given, &gotOld, &gotNew));
        EXPECT_EQ(gotOld.secondKey, oldKeys.secondKey);
        EXPECT_EQ(gotOld.firstKey, oldKeys.firstKey);
        EXPECT_EQ(gotNew.secondKey, newKeys.secondKey);
        EXPECT_EQ(gotNew.firstKey, newKeys.firstKey);
    }
    EncryptionDomain a, b;
    EXPECT_FALSE(RekeyJournal::open(*bytes, other, &a, &b));
    std::string cut = bytes->substr(0, bytes->size() - 1), flipped = *bytes;
    flipped[40] = char(flipped[40] ^ 1);
    EXPECT_FALSE(RekeyJournal::open(cut, oldKeys, &a, &b));
    EXPECT_FALSE(RekeyJournal::open(flipped, oldKeys, &a, &b));
}
