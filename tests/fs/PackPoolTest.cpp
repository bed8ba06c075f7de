// The pack pool: every index of a batch runs exactly once whatever the number
// of threads, and a repository written with the pool holds byte for byte the
// chunk files and index of one written on a single thread (the device
// deduplicates against those blocks, ids and reference counts).
#include "NodeCache.h"
#include "PackPool.h"
#include "SyncFSFixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using fstest::Repo;

namespace {

// Restores the pool's thread count at the end of a test.
struct PoolThreads {
    size_t saved = PackPool::instance().threads();
    explicit PoolThreads(size_t n) { PackPool::instance().setThreads(n); }
    ~PoolThreads() { PackPool::instance().setThreads(saved); }
};

TEST(PackPool, EveryIndexRunsOnce)
{
    for (size_t threads : {size_t(1), size_t(2), size_t(8)}) {
        PoolThreads pool(threads);
        EXPECT_EQ(PackPool::instance().threads(), threads);
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
            for (int round = 0; round < 20; round++) {
                std::vector<std::atomic<int>> hits(n);
                PackPool::instance().parallelFor(n, [&](size_t i) { hits[i]++; });
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(hits[i].load(), 1) << threads << " threads, " << n << " jobs, index " << i;
            }
        }
    }
}

// Batches from several threads at once run one after the other, each whole.
TEST(PackPool, CallersFromManyThreads)
{
    PoolThreads pool(4);
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; round++)
                PackPool::instance().parallelFor(64, [&](size_t i) { total += long(i); });
        });
    for (auto &c : callers)
        c.join();
    EXPECT_EQ(total.load(), 4L * 50 * (63 * 64 / 2));
}

// Posted tasks run once each, in the background; those still queued when
// the workers stop run on the stopping thread. Without workers nothing is
// queued.
TEST(PackPool, PostedTasksRunOnceEach)
{
    const size_t n = 2000;
    std::vector<std::atomic<int>> hits(n);
    {
        PoolThreads pool(4);
        for (size_t i = 0; i < n; i++)
            ASSERT_TRUE(PackPool::instance().post([&hits, i] { hits[i]++; })) << i;
        // A batch meanwhile still runs whole.
        std::atomic<long> total{0};
        PackPool::instance().parallelFor(100, [&](size_t i) { total += long(i); });
        EXPECT_EQ(total.load(), 99L * 100 / 2);
    } // setThreads: the workers stop and what is left runs here
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(hits[i].load(), 1) << "task " << i;
    PoolThreads single(1);
    EXPECT_FALSE(PackPool::instance().post([] {}));
}

// A child forked while the workers run has none of them: it packs on its own
// thread, posts nothing, and exits (its copy of the parent's pool is never
// stopped, which would wait for threads that do not exist there).
TEST(PackPool, AForkedChildPacksOnItsCallerAndExits)
{
    PoolThreads pool(4);
    // Each of the four threads holds one job until all four have one, so
    // every worker is up (and, once the batch is over, asleep) when the
    // process forks. A worker still starting could be inside the allocator
    // then, and the child would inherit a lock that nobody releases (the
    // leak checker of a sanitizer build takes it at the child's exit).
    std::atomic<int> arrived{0};
    PackPool::instance().parallelFor(4, [&](size_t) {
        arrived++;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    ASSERT_EQ(arrived.load(), 4);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<long> total{0};
        PackPool::instance().parallelFor(1000, [&](size_t i) { total += long(i); });
        bool ok = total.load() == 999L * 1000 / 2 && PackPool::instance().threads() == 1 &&
                  !PackPool::instance().post([] {});
        exit(ok ? 0 : 1); // runs the exit-time destructors
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 3000 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the forked child did not exit within 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's workers are untouched.
    EXPECT_EQ(PackPool::instance().threads(), 4u);
    EXPECT_TRUE(PackPool::instance().post([] {}));
}

// Random small writes leave leaves behind them that are packed in the
// background: the flush takes those blocks (and they are the blocks of a
// single-threaded pack, BlocksIdsAndCountsMatchASingleThread below).
TEST(PackPool, LeavesLeftByTheWriterArePackedInTheBackground)
{
    for (size_t threads : {size_t(1), size_t(4)}) {
        PoolThreads pool(threads);
        Repo repo;
        ClientFile *f = repo.fs().open("/disk.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_NE(f, nullptr);
        auto bytes = testutil::randomBytes(8 << 20, 5);
        ASSERT_EQ(f->write(bytes.data(), bytes.size()), int(bytes.size()));
        ASSERT_EQ(f->flush(), 0);
        const uint64_t before = repo.fs().nodeCache()->backgroundPacks();
        std::mt19937 rng(3);
        for (int i = 0; i < 64; i++) {
            auto piece = testutil::randomBytes(4096, 50 + i);
            const uint64_t at = rng() % (bytes.size() - 4096);
            memcpy(bytes.data() + at, piece.data(), piece.size());
            f->lseek(at, SEEK_SET);
            ASSERT_EQ(f->write(piece.data(), piece.size()), 4096);
        }
        ASSERT_EQ(f->flush(), 0);
        const uint64_t taken = repo.fs().nodeCache()->backgroundPacks() - before;
        if (threads == 1)
            EXPECT_EQ(taken, 0u) << "no workers, nothing in the background";
        else
            EXPECT_GT(taken, 20u) << threads << " threads";
        ASSERT_EQ(f->close(), 0);
        delete f;
        EXPECT_EQ(fstest::getFile(repo.fs(), "/disk.img"), std::string(bytes.begin(), bytes.end()))
            << threads << " threads";
    }
}

// The same writes (a big sequential file that passes the node cache's limit,
// then small random writes, a truncate and flushes) into two repositories
// that share a salt and a password.
void writeWorkload(SyncFS &fs)
{
    std::mt19937 rng(77);
    ClientFile *f = fs.open("/disk.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(f, nullptr);
    const size_t kPiece = 1 << 20;
    for (uint32_t i = 0; i < 40; i++) {
        auto piece = i % 3 == 0 ? testutil::textBytes(kPiece, i) : testutil::randomBytes(kPiece, i);
        ASSERT_EQ(f->write(piece.data(), piece.size()), int(piece.size()));
    }
    ASSERT_EQ(f->flush(), 0);
    uint64_t earlier[2] = {0, 0};
    for (int i = 0; i < 400; i++) {
        auto piece = testutil::randomBytes(4096, 1000 + i);
        // Every fifth write goes back to where the one before last wrote: a
        // leaf whose background pack is on its way changes again.
        const uint64_t at = i % 5 == 4 ? earlier[0] + 100 : uint64_t(rng() % (40 << 20));
        earlier[0] = earlier[1];
        earlier[1] = at;
        f->lseek(at, SEEK_SET);
        ASSERT_EQ(f->write(piece.data(), piece.size()), 4096);
        if (i % 64 == 63)
            ASSERT_EQ(f->flush(), 0);
    }
    ASSERT_EQ(f->close(), 0);
    delete f;
    ASSERT_TRUE(fstest::putFile(fs, "/small", "a small file"));
    NFSSetAttrib cut;
    cut.size = 30 << 20;
    ASSERT_TRUE(fs.setAttr("/disk.img", cut));
    ASSERT_TRUE(fs.flush());
}

// Every chunk of a file's tree: id, block bytes and reference count.
struct StoredChunk {
    std::string block;
    uint32_t refs = 0;
    bool operator==(const StoredChunk &o) const { return block == o.block && refs == o.refs; }
};

std::map<StoreDescID, StoredChunk> chunksOf(Repo &repo, const std::string &path)
{
    SyncFS &fs = repo.fs();
    std::map<StoreDescID, StoredChunk> out;
    std::list<StoreDescID> ids;
    fs.lockFS();
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    bool ok = fs.path2handle(path, &handle) && fs.fetchHandleInfo(handle, &entry, SyncIF::kCurrentRev, 0) &&
              entry->listChunks(&ids);
    fs.unlockFS();
    EXPECT_TRUE(ok) << path;
    std::vector<uint8_t> buf(300000);
    for (const StoreDescID &id : ids) {
        uint32_t len = 0;
        StoredChunk c;
        EXPECT_TRUE(repo.store().readChunk(id, buf.data(), uint32_t(buf.size()), &len, false));
        c.block.assign(reinterpret_cast<char *>(buf.data()), len);
        EXPECT_TRUE(repo.store().getChunkRefCount(id, &c.refs, SyncIF::kCurrentRev));
        out[id] = c;
    }
    return out;
}

TEST(PackPool, BlocksIdsAndCountsMatchASingleThread)
{
    Repo single;
    testutil::TempDir otherDir;
    std::filesystem::copy_file(single.root() + "/.salt", otherDir.file(".salt"));
    Repo pooled(otherDir.path());
    {
        PoolThreads one(1);
        writeWorkload(single.fs());
    }
    {
        PoolThreads all(std::max(4u, std::thread::hardware_concurrency()));
        writeWorkload(pooled.fs());
    }
    auto a = chunksOf(single, "/disk.img"), b = chunksOf(pooled, "/disk.img");
    EXPECT_GT(a.size(), 100u);
    EXPECT_TRUE(a == b) << "the same chunk ids, blocks and reference counts";
    EXPECT_EQ(fstest::getFile(pooled.fs(), "/disk.img"), fstest::getFile(single.fs(), "/disk.img"));
}

} // namespace
