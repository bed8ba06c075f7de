// Sequential write of 1 GiB into a chunk tree over the local store (content-
// defined leaves, convergent packing, chunk writes, node cache trimming),
// against the limit of the pack primitives measured in the same run: zlib
// level 1 + SHA-256 of the payload + AES-256-CBC + SHA-256 of the block over
// the same bytes in 64 KiB blocks (about the mean leaf), as bench_pack does.
// "ratio" = tree MB/s / primitives MB/s; "peak_RSS_MiB" is the process's
// peak resident size (getrusage) after the run.
//
// The store folder is made under $VORREL_BENCH_DIR (else $TMPDIR, else
// /var/tmp) and removed afterwards; about 1 GiB is written for random data.
#include "BenchData.h"
#include "BenchTree.h"
#include "ChunkTree.h"
#include "NodeCache.h"
#include "PackPrimitives.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr size_t kPiece = 1 << 20;
constexpr size_t kSource = 16 << 20;
constexpr size_t kPrimBlock = 65536;

std::vector<uint8_t> makeSource(bool text)
{
    return BenchData::make(kSource, text, text ? 2 : 1);
}

// Piece i of the 1 GiB stream: the source, repeated, with its piece number
// stamped every 4 KiB so that no leaf repeats (nothing deduplicates).
void makePiece(const std::vector<uint8_t> &source, uint64_t i, uint8_t *out)
{
    memcpy(out, source.data() + (i * kPiece) % kSource, kPiece);
    for (size_t at = 0; at < kPiece; at += 4096) {
        uint64_t stamp = i * 256 + at / 4096 + 1;
        char digits[24];
        int n = snprintf(digits, sizeof(digits), "%llu", (unsigned long long)stamp);
        memcpy(out + at, digits, size_t(n));
    }
}

double peakRssMiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

void BM_TreeSequentialWrite(benchmark::State &state)
{
    const bool text = state.range(0) != 0;
    const std::vector<uint8_t> source = makeSource(text);
    std::vector<uint8_t> piece(kPiece);

    double treeSeconds = 0, primSeconds = 0;
    uint64_t storedBytes = 0;
    int64_t cachePeak = 0;
    for (auto _ : state) {
        BenchTree bench("tree");
        if (bench.error() != nullptr) {
            state.SkipWithError(bench.error());
            return;
        }
        {
            ChunkTree &tree = bench.tree();
            NodeCache &cache = bench.cache();
            auto start = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < kTotal / kPiece; i++) {
                state.PauseTiming();
                makePiece(source, i, piece.data());
                state.ResumeTiming();
                auto t0 = std::chrono::steady_clock::now();
                if (tree.write(i * kPiece, piece.data(), kPiece) != int64_t(kPiece)) {
                    state.SkipWithError("tree write failed");
                    break;
                }
                cachePeak = std::max(cachePeak, cache.loadedBytes());
                treeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            auto t0 = std::chrono::steady_clock::now();
            if (!tree.flush())
                state.SkipWithError("flush failed");
            treeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (void)start;
        }
        bench.close();
        storedBytes += bench.storedBytes();

        // The primitives over the same stream.
        state.PauseTiming();
        PackPrimitives prim(kPrimBlock);
        for (uint64_t i = 0; i < kTotal / kPiece; i++) {
            makePiece(source, i, piece.data());
            auto t0 = std::chrono::steady_clock::now();
            for (size_t at = 0; at < kPiece; at += kPrimBlock)
                prim.pack(piece.data() + at, kPrimBlock);
            primSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    const double treeMBs = double(kTotal) * iterations / treeSeconds / 1e6;
    const double primMBs = double(kTotal) * iterations / primSeconds / 1e6;
    state.counters["tree_MB/s"] = treeMBs;
    state.counters["prim_MB/s"] = primMBs;
    state.counters["ratio"] = treeMBs / primMBs;
    state.counters["stored_MiB"] = double(storedBytes) / iterations / 1048576.0;
    state.counters["cache_peak_MiB"] = double(cachePeak) / 1048576.0;
    state.counters["peak_RSS_MiB"] = peakRssMiB();
    state.SetBytesProcessed(int64_t(kTotal) * state.iterations());
    state.SetLabel(text ? "text" : "random");
}

} // namespace

BENCHMARK(BM_TreeSequentialWrite)->Arg(0)->Arg(1)->ArgName("text")->Iterations(1)->Unit(benchmark::kSecond);
