// A writer killed at a random moment while a checkpoint is open: after the
// rebuild that the store runs on finding the checkpoint bit set, every chunk
// written before the writer's last completed syncFiles reads back unchanged,
// and whatever the kill left half done is either intact or dropped.
#include "ClusterManagerFixture.h"

#include <csignal>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using cmtest::Chunk;
using cmtest::LogCapture;
using cmtest::Repo;

namespace {

constexpr uint32_t kMaxChunks = 3000;
constexpr uint32_t kSyncEvery = 8;

// Chunk i of a run: 1 byte to 64 KiB of bytes that depend on i alone.
Chunk chunkNo(uint32_t i)
{
    return cmtest::makeChunk(1 + (i * 2654435761u) % 65536, 0xC0000 + i);
}

// The writer: stores chunks in the open revision and, after every
// kSyncEvery-th, syncs and reports how many are durable.
[[noreturn]] void runWriter(const std::string &root, int reportFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Repo repo(root);
    for (uint32_t i = 0; i < kMaxChunks; i++) {
        if (!repo.write(chunkNo(i)))
            _exit(2);
        if ((i + 1) % kSyncEvery == 0) {
            if (!repo.cm().syncFiles())
                _exit(3);
            uint32_t synced = i + 1;
            if (write(reportFd, &synced, sizeof(synced)) != ssize_t(sizeof(synced)))
                _exit(4);
        }
    }
    _exit(0);
}

TEST(ClusterManagerCrash, ChunksSyncedBeforeKillSurviveRebuild)
{
    std::random_device seedSource;
    const uint32_t seed = seedSource();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    for (uint32_t baseMs : {0u, 10u, 30u, 70u}) {
        const uint32_t delayUs = baseMs * 1000 + rng() % 10000;
        SCOPED_TRACE("kill after " + std::to_string(delayUs) + " us");
        testutil::TempDir dir;
        {
            // The revision being written, as the store leaves it: open checkpoint.
            Repo repo(dir.path());
            repo.setRevs(1, 0);
            repo.props().setCheckpointOpen(true);
            ASSERT_EQ(repo.props().syncHeader(), 0);
        }

        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFds[0]);
            runWriter(dir.path(), pipeFds[1]);
        }
        close(pipeFds[1]);

        // Kill once the writer is under way, somewhere in its work.
        uint32_t synced = 0, report = 0;
        ASSERT_EQ(read(pipeFds[0], &report, sizeof(report)), ssize_t(sizeof(report)));
        synced = report;
        usleep(delayUs);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        while (read(pipeFds[0], &report, sizeof(report)) == ssize_t(sizeof(report)))
            synced = report;
        close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer failed with status " << status;
        RecordProperty("synced_after_" + std::to_string(delayUs) + "us", int(synced));

        Repo repo(dir.path());
        ASSERT_TRUE(repo.props().isCheckpointOpen());
        {
            LogCapture log;
            EXPECT_TRUE(repo.cm().reconstruct(1));
            // At most the chunk in flight at the kill can be damaged.
            EXPECT_LE(log.count("ERROR: RECONSTRUCT: "), 1u) << log.text();
        }
        for (uint32_t i = 0; i < synced; i++)
            ASSERT_TRUE(repo.readsBack(chunkNo(i))) << "chunk " << i << " of " << synced << " synced";

        // Whatever else the index holds is whole once the damaged chunk is purged.
        EXPECT_TRUE(repo.cm().purgeZeroRefChunks());
        LogCapture log;
        EXPECT_TRUE(repo.cm().checkChunks(2, false));
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

} // namespace
