// repotool's whole-repository commands on repositories made by repotool:
// revisions and --rev, verify-password, rekey, repack, check --level 2.
#include "FileEntry.h"
#include "LocalSyncIF.h"
#include "ClusterManager.h"
#include "RepositoryAccess.h"
#include "SyncFS.h"
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using testutil::runCommand;

namespace {

class RepotoolMaintenance : public ::testing::Test {
protected:
    void init(const std::string &flags)
    {
        testutil::writeFile(password_, "old password\n");
        testutil::writeFile(newPassword_, "new password\n");
        testutil::writeFile(wrongPassword_, "not the password\n");
        auto r = runCommand({tool(), "init", repo_, "--flags", flags, "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static std::string tool() { return testutil::builtProgram("tools/repotool/repotool"); }

    testutil::CommandResult run(std::vector<std::string> args, const std::string &password = "",
                                const std::string &input = "")
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--password-file");
        argv.push_back(password.empty() ? password_ : password);
        return runCommand(argv, input);
    }
    std::string ok(std::vector<std::string> args, const std::string &password = "", const std::string &input = "")
    {
        auto r = run(args, password, input);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return r.out;
    }
    // Every file of the repository folder and its bytes; the header as its
    // figures without the capacity (which follows the disk's free space).
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (auto &e : std::filesystem::recursive_directory_iterator(repo_))
            if (e.is_regular_file() && e.path().filename() != ".repository")
                files[e.path().string()] = testutil::readFile(e.path().string());
        std::string info = runCommand({tool(), "info", repo_}).out;
        files["info"] = info.substr(info.find('\n') + 1);
        files["info"].erase(files["info"].find("capacity "), files["info"].find('\n') + 1);
        return files;
    }

    testutil::TempDir dir_;
    std::string repo_ = dir_.file("repo");
    std::string password_ = dir_.file("password");
    std::string newPassword_ = dir_.file("new-password");
    std::string wrongPassword_ = dir_.file("wrong-password");
};

std::string randomText(size_t n, uint32_t seed)
{
    auto b = testutil::randomBytes(n, seed);
    return std::string(b.begin(), b.end());
}

} // namespace

TEST_F(RepotoolMaintenance, EachSessionIsARevisionAndOlderOnesReadBack)
{
    init("0x82");
    ok({"put", repo_, "/f", "-"}, "", "first");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/f", "-"}, "", "second version");
    EXPECT_EQ(runCommand({tool(), "revisions", repo_}).out, "1\n2\n3\n4\n");
    EXPECT_EQ(ok({"ls", repo_, "--rev", "2"}), "file 5 f\n");
    EXPECT_EQ(ok({"get", repo_, "/f", "--rev", "2"}), "first");
    EXPECT_EQ(ok({"ls", repo_, "--rev", "3"}), "dir 512 d\nfile 5 f\n");
    EXPECT_EQ(ok({"ls", repo_, "--rev", "1"}), "");
    // Reading an old revision is no session of its own.
    EXPECT_EQ(runCommand({tool(), "revisions", repo_}).out, "1\n2\n3\n4\n");
    EXPECT_EQ(ok({"get", repo_, "/f"}), "second version");
    auto missing = run({"ls", repo_, "--rev", "9"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("revision 9 is not kept"), std::string::npos) << missing.err;
}

TEST_F(RepotoolMaintenance, VerifyPasswordAndRekey)
{
    init("0x82");
    const std::string data = randomText(700000, 1);
    ok({"put", repo_, "/f", "-"}, "", data);
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/g", "-"}, "", "g");
    ok({"rm", repo_, "/d/g"}); // a deletion marker among the records
    EXPECT_EQ(run({"verify-password", repo_}).exitCode, 0);
    EXPECT_EQ(run({"verify-password", repo_}, wrongPassword_).exitCode, 1);

    // A wrong old password changes nothing.
    const auto before = snapshot();
    auto refused = run({"rekey", repo_, "--new-password-file", newPassword_}, wrongPassword_);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "error: incorrect password\n");
    EXPECT_TRUE(snapshot() == before);

    ok({"rekey", repo_, "--new-password-file", newPassword_});
    EXPECT_EQ(run({"verify-password", repo_}).exitCode, 1);
    EXPECT_EQ(run({"ls", repo_}).exitCode, 1);
    EXPECT_EQ(run({"verify-password", repo_}, newPassword_).exitCode, 0);
    EXPECT_TRUE(ok({"get", repo_, "/f"}, newPassword_) == data);
    EXPECT_EQ(ok({"ls", repo_, "--rev", "3"}, newPassword_), "dir 512 d\nfile 700000 f\n");
    EXPECT_EQ(ok({"get", repo_, "/d/g", "--rev", "4"}, newPassword_), "g");
    EXPECT_EQ(run({"check", repo_, "--level", "2"}, newPassword_).exitCode, 0);
}

TEST_F(RepotoolMaintenance, RepackEncryptsWhatWasOnlyCompressed)
{
    init("0x80");
    const std::string marker = "MARKER-7c1e-plain-text-in-random-bytes";
    const std::string hidden = randomText(300000, 2) + marker + randomText(300000, 3);
    const std::string big = randomText(5 << 20, 4);
    ok({"put", repo_, "/hidden", "-"}, "", hidden);
    ok({"put", repo_, "/copy", "-"}, "", hidden); // the same nodes as /hidden
    ok({"put", repo_, "/big", "-"}, "", big);
    ok({"put", repo_, "/empty", "-"}, "", "");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/gone", "-"}, "", "deleted");
    ok({"rm", repo_, "/d/gone"});
    auto holdsMarker = [&]() {
        for (const auto &[path, bytes] : snapshot())
            if (bytes.find(marker) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(holdsMarker());

    ok({"repack", repo_, "--flags", "0x82"});
    EXPECT_FALSE(holdsMarker());
    EXPECT_TRUE(ok({"get", repo_, "/hidden"}) == hidden);
    EXPECT_TRUE(ok({"get", repo_, "/copy"}) == hidden);
    EXPECT_TRUE(ok({"get", repo_, "/big"}) == big);
    EXPECT_EQ(ok({"get", repo_, "/empty"}), "");
    EXPECT_EQ(ok({"get", repo_, "/d/gone", "--rev", "7"}), "deleted");
    auto check = run({"check", repo_, "--level", "2"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    std::string info = runCommand({tool(), "info", repo_}).out;
    EXPECT_NE(info.find("data_flags 0x82\n"), std::string::npos) << info;
    EXPECT_NE(info.find("used_flags 0x82\n"), std::string::npos) << info;
}

TEST_F(RepotoolMaintenance, CheckLevelTwoNamesTheDamagedPath)
{
    init("0x82");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/f", "-"}, "", randomText(3 << 20, 5));
    ok({"put", repo_, "/ok", "-"}, "", "fine");
    {
        // A chunk of /d/f leaves the index, as a damaged index would lose it.
        RepositoryAccess access;
        RepositoryAccess::Options options;
        options.openCheckpoint = false;
        std::string error;
        ASSERT_TRUE(access.open(repo_, "old password", options, &error)) << error;
        uint64_t handle = 0;
        HandleEntry *entry = nullptr;
        ASSERT_TRUE(access.fs().path2handle("/d/f", &handle));
        ASSERT_TRUE(access.fs().fetchHandleInfo(handle, &entry, SyncIF::kCurrentRev, 0));
        std::list<StoreDescID> chunks;
        ASSERT_TRUE(entry->listChunks(&chunks));
        ASSERT_GT(chunks.size(), 3u);
        ASSERT_TRUE(access.store().clusterManager()->index()->removeChunk(*std::next(chunks.begin(), 2)));
        ASSERT_TRUE(access.close());
    }
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
    auto check = run({"check", repo_, "--level", "2"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.out.find("/d/f: chunk "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(" is missing"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("/ok"), std::string::npos) << check.out;
    EXPECT_EQ(run({"check", repo_, "--level", "2"}, wrongPassword_).exitCode, 1);
}
