// repotool killed in the middle of large puts: the next open repairs, earlier
// files read back, reference counts equal what the reachable trees list, and
// nothing of the killed files stays counted. Moves hundreds of MiB.
#include "RepairFixture.h"
#include "RepositoryAccess.h"
#include "RepotoolCrashFixture.h"
#include "TmpfsMount.h"

#include <filesystem>

using namespace crashtest;

namespace {

void randomFile(const std::string &path, uint64_t bytes)
{
    auto r = runCommand({"sh", "-c", "head -c " + std::to_string(bytes) + " /dev/urandom > '" + path + "'"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

} // namespace

TEST(RepotoolCrash, AKilledPutOfOneGiBIsRepairedHeavy)
{
    STRACE_OR_SKIP();
    TMPFS_OR_SKIP(tmpfs, "size=3g");
    RepoDir r = makeRepo(tmpfs.path());
    const std::string early = randomText(3 << 20, 6);
    r.ok({"put", "/early", "-"}, early);
    r.ok({"mkdir", "/dir"});
    r.ok({"put", "/dir/text", "-"}, "a small text file\n");
    const std::string source = tmpfs.file("one-gib");
    randomFile(source, uint64_t(1) << 30);
    // About half of the put's chunk writes.
    ASSERT_NE(r.killed("write", 8000, {"put", "/big", source}), 0);
    std::filesystem::remove(source);

    EXPECT_EQ(r.ok({"ls", "/"}), "file 0 big\ndir 512 dir\nfile 3145728 early\n");
    EXPECT_TRUE(r.ok({"get", "/early"}) == early);
    EXPECT_EQ(r.ok({"get", "/dir/text"}), "a small text file\n");
    // Nothing of the half-written file stays counted.
    EXPECT_LT(infoFigure(r, "referenced_bytes"), uint64_t(8) << 20);
    RepositoryAccess access;
    RepositoryAccess::Options options;
    options.openCheckpoint = false;
    std::string error;
    ASSERT_TRUE(access.open(r.repo, "crash password", options, &error)) << error;
    EXPECT_FALSE(access.repaired()); // the ls above repaired it already
    EXPECT_TRUE(fstest::refCountsMatchReachableTrees(access.fs()));
}

TEST(RepotoolCrash, KilledPutsThenRemovalsLeaveNothingCountedHeavy)
{
    STRACE_OR_SKIP();
    TMPFS_OR_SKIP(tmpfs, "size=1g");
    RepoDir r = makeRepo(tmpfs.path());
    const std::string source = tmpfs.file("source");
    for (int i = 0; i < 3; i++) {
        randomFile(source, 100 << 20);
        ASSERT_NE(r.killed("write", 700, {"put", "/p" + std::to_string(i), source}), 0) << i;
    }
    for (int i = 0; i < 3; i++)
        r.ok({"rm", "/p" + std::to_string(i)});
    EXPECT_EQ(r.ok({"ls", "/"}), "");
    EXPECT_LT(infoFigure(r, "referenced_bytes"), uint64_t(1) << 20);
    EXPECT_EQ(infoFigure(r, "logical_size"), 0u);
}
