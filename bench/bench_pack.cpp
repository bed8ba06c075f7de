// Pack and unpack throughput against the raw primitives they are built from,
// measured in the same run: pack against compress2 (level 1) + AES-256-CBC +
// SHA-256 twice, unpack against uncompress + AES-256-CBC decryption. The
// "ratio" counter is primitives time / operation time (1.0 = no overhead).
#include "BenchData.h"
#include "EncryptionDomain.h"
#include "PackPrimitives.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace {

constexpr uint8_t kFlags = 0x82;

std::vector<uint8_t> makeData(size_t n, bool text)
{
    // The seed differs for each size and kind, yet repeats between runs: 65536 bytes give 131072
    // for random data and 131073 for text.
    return BenchData::make(n, text, uint64_t(n) * 2 + text);
}

// Seconds per call of fn, averaged over `iterations` calls.
template <class F>
double secondsPerCall(int64_t iterations, F &&fn)
{
    // The clock is read only twice, outside the loop, so its own cost is spread over all calls.
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < iterations; i++)
        fn();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count() / double(iterations);
}

// Times the operation and the primitives alternately (best of three rounds
// each) so that both see the same machine state.
template <class Op, class Prim>
void reportRatio(benchmark::State &state, size_t bytes, Op &&op, Prim &&prim)
{
    // Must be called after the benchmark's own loop, when the iteration count is final. Slow
    // operations may get very few iterations, so at least 20 calls are averaged in each round.
    int64_t n = std::max<int64_t>(state.iterations(), 20);
    // Starting values above any real time per call, so that the first round always replaces them.
    double opBest = 1e9, primBest = 1e9;
    for (int round = 0; round < 3; round++) {
        opBest = std::min(opBest, secondsPerCall(n, op));
        primBest = std::min(primBest, secondsPerCall(n, prim));
    }
    state.counters["op_MB/s"] = double(bytes) / opBest / 1e6;
    state.counters["prim_MB/s"] = double(bytes) / primBest / 1e6;
    // Taken from the two best times: primitives at 2.0 ms against an operation at 2.5 ms give 0.8,
    // meaning that a fifth of the operation's time is overhead.
    state.counters["ratio"] = primBest / opBest;
}

void BM_Pack(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), state.range(1) != 0);
    EncryptionDomain domain;
    PackedData packed;
    for (auto _ : state) {
        packed.pack(data.data(), data.size(), domain, kFlags, false);
        benchmark::DoNotOptimize(packed.block);
    }
    // Throughput counts plain bytes, not packed ones, so text and random data can be compared
    // whatever they compress to.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    // The label shows the first byte of the last packed block, beside the kind of data; an empty
    // block has no such byte and shows 0.
    state.SetLabel(std::string(state.range(1) ? "text" : "random") + " flags " +
                   std::to_string(packed.blockLength ? packed.block[0] : 0));
    PackPrimitives prim;
    reportRatio(
        state, data.size(), [&] { packed.pack(data.data(), data.size(), domain, kFlags, false); },
        [&] { prim.pack(data.data(), data.size()); });
}

void BM_Unpack(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), state.range(1) != 0);
    EncryptionDomain domain;
    PackedData packed;
    // Packed once, outside the timed loop: the block and its key are the input of each unpack
    // below.
    if (!packed.pack(data.data(), data.size(), domain, kFlags, false)) {
        state.SkipWithError("pack failed");
        return;
    }
    UnpackedData plain;
    for (auto _ : state) {
        plain.unpack(packed.block, packed.blockLength, domain, packed.key);
        benchmark::DoNotOptimize(plain.data);
    }
    // Checks the result of the last iteration after the loop, so that the comparison does not
    // count in the measured time. A mismatch drops the figures, since the speed of a wrong result
    // means nothing.
    if (plain.length != data.size() || memcmp(plain.data, data.data(), data.size()) != 0) {
        state.SkipWithError("round trip differs");
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.SetLabel(std::string(state.range(1) ? "text" : "random") + " flags " + std::to_string(packed.block[0]));
    PackPrimitives prim;
    reportRatio(
        state, data.size(), [&] { plain.unpack(packed.block, packed.blockLength, domain, packed.key); },
        [&] {
            // The key is set in every call, so that its setup counts on the primitives' side too.
            prim.setKey(packed.key.id);
            // The first four bytes of the block are not part of the payload: a block of 1004 bytes
            // hands over 1000. Bit 0x80 of the first byte is passed along, so the primitives
            // follow the same form as the block that was packed.
            prim.unpack(packed.block + 4, packed.blockLength - 4, (packed.block[0] & 0x80) != 0);
        });
}

// The primitives alone, for reference.
void BM_Zlib1(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), state.range(1) != 0);
    PackPrimitives prim;
    for (auto _ : state)
        benchmark::DoNotOptimize(prim.compress(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Aes256CbcEncrypt(benchmark::State &state)
{
    // Random data only, since the cost of AES does not depend on the content; the same holds for
    // SHA-256 below.
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), false);
    PackPrimitives prim;
    for (auto _ : state)
        benchmark::DoNotOptimize(prim.aes(true, data.data(), data.size(), prim.cipherText()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Sha256(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), false);
    PackPrimitives prim;
    for (auto _ : state) {
        prim.sha(data.data(), data.size());
        benchmark::DoNotOptimize(prim.digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Registers four runs for a benchmark: each size with random data (0) and with text (1).
void sizesAndKinds(benchmark::internal::Benchmark *b)
{
    for (int64_t size : {65536, 262072})
        for (int64_t text : {0, 1})
            b->Args({size, text});
    b->ArgNames({"size", "text"});
}

void sizes(benchmark::internal::Benchmark *b)
{
    // The second argument is fixed at 0 but still passed, so these runs carry the same two-part
    // names as the others.
    for (int64_t size : {65536, 262072})
        b->Args({size, 0});
    b->ArgNames({"size", "text"});
}

} // namespace

BENCHMARK(BM_Pack)->Apply(sizesAndKinds);
BENCHMARK(BM_Unpack)->Apply(sizesAndKinds);
BENCHMARK(BM_Zlib1)->Apply(sizesAndKinds);
BENCHMARK(BM_Aes256CbcEncrypt)->Apply(sizes);
BENCHMARK(BM_Sha256)->Apply(sizes);
