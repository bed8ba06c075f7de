// Scan rate of the rolling fingerprint against memcpy and zlib crc32 of the
// same buffer (64 MiB of random bytes, in calls of 256 KiB), measured in the
// same run. Counters: MB/s of each, and the fingerprint's rate as a fraction
// of memcpy's and crc32's ("x_memcpy", "x_crc32"; 1.0 = as fast).
#include "ChunkHash.h"
#include "SequentialChunker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

constexpr size_t kTotal = 64 << 20;
constexpr size_t kCall = 256 << 10;

const std::vector<uint8_t> &randomData()
{
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kTotal);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t x = rng();
            memcpy(v.data() + i, &x, 8);
        }
        return v;
    }();
    return data;
}

// Whole buffer, no cut value can match: the pure scan rate.
uint64_t scanNoMatch(const std::vector<uint8_t> &data)
{
    uint64_t sum = 0;
    for (size_t off = 0; off < data.size(); off += kCall)
        sum += uint64_t(findChunkBoundary(data.data() + off, int(kCall), 0x10000) + 2);
    return sum;
}

// Whole buffer with the real cut value, each call starting after the previous cut.
uint64_t scanWithCuts(const std::vector<uint8_t> &data)
{
    uint64_t cuts = 0;
    size_t off = 0;
    while (off < data.size()) {
        int len = int(std::min(kCall, data.size() - off));
        int p = findChunkBoundary(data.data() + off, len);
        if (p < 0) {
            off += size_t(len);
        } else {
            off += size_t(p);
            cuts++;
        }
    }
    return cuts;
}

uint64_t copyAll(const std::vector<uint8_t> &data, std::vector<uint8_t> &dst)
{
    for (size_t off = 0; off < data.size(); off += kCall)
        memcpy(dst.data() + off, data.data() + off, kCall);
    benchmark::ClobberMemory();
    return dst[dst.size() - 1];
}

uint64_t crcAll(const std::vector<uint8_t> &data)
{
    uLong crc = crc32(0, nullptr, 0);
    for (size_t off = 0; off < data.size(); off += kCall)
        crc = crc32(crc, data.data() + off, uInt(kCall));
    return crc;
}

template <typename F>
double bestSeconds(F &&fn, int rounds)
{
    double best = 1e9;
    for (int i = 0; i < rounds; i++) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fn());
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count());
    }
    return best;
}

// Times `scan` and the two references alternately, best of several rounds.
template <typename F>
void runWithReferences(benchmark::State &state, F &&scan)
{
    const std::vector<uint8_t> &data = randomData();
    std::vector<uint8_t> dst(data.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(scan(data));
    double scanBest = 1e9, copyBest = 1e9, crcBest = 1e9;
    for (int round = 0; round < 3; round++) {
        scanBest = std::min(scanBest, bestSeconds([&] { return scan(data); }, 2));
        copyBest = std::min(copyBest, bestSeconds([&] { return copyAll(data, dst); }, 2));
        crcBest = std::min(crcBest, bestSeconds([&] { return crcAll(data); }, 2));
    }
    double mb = double(data.size()) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["scan_MB/s"] = mb / scanBest;
    state.counters["memcpy_MB/s"] = mb / copyBest;
    state.counters["crc32_MB/s"] = mb / crcBest;
    state.counters["x_memcpy"] = copyBest / scanBest;
    state.counters["x_crc32"] = crcBest / scanBest;
}

void BM_FindChunkBoundaryNoMatch(benchmark::State &state)
{
    runWithReferences(state, scanNoMatch);
}
BENCHMARK(BM_FindChunkBoundaryNoMatch)->Unit(benchmark::kMillisecond);

void BM_FindChunkBoundaryFromEachCut(benchmark::State &state)
{
    runWithReferences(state, scanWithCuts);
    state.counters["cuts"] = double(scanWithCuts(randomData()));
}
BENCHMARK(BM_FindChunkBoundaryFromEachCut)->Unit(benchmark::kMillisecond);

// Leaf ends of a sequential write (search plus leaf buffering), 256 KiB writes.
void BM_SequentialChunker(benchmark::State &state)
{
    const std::vector<uint8_t> &data = randomData();
    for (auto _ : state) {
        SequentialChunker chunker;
        for (size_t off = 0; off < data.size(); off += kCall)
            chunker.write(data.data() + off, kCall);
        chunker.finish();
        benchmark::DoNotOptimize(chunker.takeEnds().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_SequentialChunker)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State &state)
{
    const std::vector<uint8_t> &data = randomData();
    std::vector<uint8_t> dst(data.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(copyAll(data, dst));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State &state)
{
    const std::vector<uint8_t> &data = randomData();
    for (auto _ : state)
        benchmark::DoNotOptimize(crcAll(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

} // namespace
