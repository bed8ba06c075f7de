// The flush that a virtual machine's fsync makes: a 256 MiB disk image (64
// chunk nodes under one hybrid root) gets 64 random 4 KiB writes, then its
// tree is flushed (leaves, chunk nodes and root packed and written). The
// flush alone is timed, rounds alternating between a pack pool of one thread
// (everything packed on the caller: the reference) and of every core.
// "ratio" = pool flush time / one-thread flush time (lower is better);
// "dirty_inner" = dirty chunk and hybrid nodes per flush.
//
// The store folder is made under $VORREL_BENCH_DIR (else $TMPDIR, else
// /var/tmp) and removed afterwards; about 400 MiB is written there.
#include "BenchData.h"
#include "BenchTree.h"
#include "ChunkTree.h"
#include "GenericNode.h"
#include "NodeCache.h"
#include "PackPool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kImage = 256 << 20;
constexpr size_t kPiece = 1 << 20;
constexpr int kWritesPerFlush = 64;
constexpr int kRounds = 40; // per pool size

size_t dirtyInner(GenericNode *g)
{
    if (g->isPlaceholder() || !g->node->dirty || g->nodeType == AbstractNode::kRawNode)
        return 0;
    size_t n = 1;
    std::list<GenericNode *> kids;
    g->node->getLoadedChildren(&kids);
    for (GenericNode *k : kids)
        n += dirtyInner(k);
    return n;
}

void BM_FlushAfterRandomWrites(benchmark::State &state)
{
    const size_t saved = PackPool::instance().threads();
    const size_t many = std::max<size_t>(2, std::thread::hardware_concurrency());
    const std::vector<uint8_t> image = BenchData::make(kImage, false, 3);
    double seconds[2] = {0, 0};
    size_t inner = 0, flushes = 0;
    for (auto _ : state) {
        {
            BenchTree bench("fsync");
            if (bench.error() != nullptr) {
                state.SkipWithError(bench.error());
                return;
            }
            ChunkTree &tree = bench.tree();
            for (uint64_t at = 0; at < kImage; at += kPiece)
                tree.write(at, image.data() + at, kPiece);
            if (!tree.flush())
                state.SkipWithError("flush failed");
            std::mt19937_64 rng(9);
            std::vector<uint8_t> piece(4096);
            for (int round = 0; round < 2 * kRounds; round++) {
                const int pool = round % 2; // 0: one thread, 1: every core
                PackPool::instance().setThreads(pool ? many : 1);
                for (int w = 0; w < kWritesPerFlush; w++) {
                    for (auto &b : piece)
                        b = uint8_t(rng());
                    tree.write(rng() % (kImage - piece.size()), piece.data(), piece.size());
                }
                inner += dirtyInner(tree.getRoot());
                flushes++;
                auto t0 = std::chrono::steady_clock::now();
                if (!tree.flush())
                    state.SkipWithError("flush failed");
                seconds[pool] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
        }
    }
    PackPool::instance().setThreads(saved);
    const double n = double(kRounds) * double(state.iterations());
    state.counters["one_thread_ms"] = seconds[0] / n * 1e3;
    state.counters["pool_ms"] = seconds[1] / n * 1e3;
    state.counters["ratio"] = seconds[1] / seconds[0];
    state.counters["dirty_inner"] = double(inner) / double(flushes);
}

} // namespace

BENCHMARK(BM_FlushAfterRandomWrites)->Iterations(1)->Unit(benchmark::kSecond);
