// Pack and unpack throughput against the raw primitives they are built from,
// measured in the same run: pack against compress2 (level 1) + AES-256-CBC +
// SHA-256 twice, unpack against uncompress + AES-256-CBC decryption. The
// "ratio" counter is primitives time / operation time (1.0 = no overhead).
#include "EncryptionDomain.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

constexpr uint8_t kFlags = 0x82;

std::vector<uint8_t> makeData(size_t n, bool text)
{
    std::mt19937 rng(uint32_t(n) * 2 + text);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    if (!text) {
        while (v.size() < n)
            v.push_back(uint8_t(rng()));
        return v;
    }
    static const char *words[] = {"the",   "virtual", "machine", "disk",     "of",   "a",     "repository",
                                  "chunk", "and",     "file",    "system",   "mount", "device", "to",
                                  "in",    "sync",    "revision", "block",   "data", "is",    "with",
                                  "handle", "tree",   "node",    "snapshot", "guest", "memory", "state"};
    while (v.size() < n) {
        const char *w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        v.insert(v.end(), w, w + strlen(w));
        v.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

// The raw primitives with preallocated buffers and one reused cipher context.
struct Primitives {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> zbuf, cbuf, pbuf;
    uint8_t key[32] = {1, 2, 3};
    uint8_t iv[16] = {};
    uint8_t digest[32];

    Primitives() : zbuf(compressBound(300000)), cbuf(300000 + 64), pbuf(0x40000 + 64) {}
    ~Primitives() { EVP_CIPHER_CTX_free(ctx); }

    size_t compress(const uint8_t *p, size_t n)
    {
        uLongf len = zbuf.size();
        compress2(zbuf.data(), &len, p, n, 1);
        return len;
    }
    size_t uncompressTo(const uint8_t *p, size_t n)
    {
        uLongf len = 0x40000;
        uncompress(pbuf.data(), &len, p, n);
        return len;
    }
    size_t aes(bool enc, const uint8_t *p, size_t n)
    {
        int l1 = 0, l2 = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, enc);
        EVP_CipherUpdate(ctx, cbuf.data(), &l1, p, int(n));
        EVP_CipherFinal_ex(ctx, cbuf.data() + l1, &l2);
        return size_t(l1 + l2);
    }
    void sha(const uint8_t *p, size_t n) { SHA256(p, n, digest); }

    // What a pack of `data` costs in raw primitives: compress, hash the payload
    // for its key, encrypt it, hash the block.
    void pack(const std::vector<uint8_t> &data)
    {
        size_t zlen = compress(data.data(), data.size());
        const uint8_t *payload = zlen < data.size() ? zbuf.data() : data.data();
        size_t plen = zlen < data.size() ? zlen : data.size();
        sha(payload, plen);
        size_t clen = aes(true, payload, plen);
        sha(cbuf.data(), clen + 4);
    }
    // What an unpack costs: decrypt, then inflate when the block is compressed.
    void unpack(const uint8_t *block, size_t len, const uint8_t *realKey)
    {
        memcpy(key, realKey, 32);
        size_t plen = aes(false, block + 4, len - 4);
        if (block[0] & 0x80)
            uncompressTo(cbuf.data(), plen);
    }
};

// Seconds per call of fn, averaged over `iterations` calls.
template <class F>
double secondsPerCall(int64_t iterations, F &&fn)
{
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
    int64_t n = std::max<int64_t>(state.iterations(), 20);
    double opBest = 1e9, primBest = 1e9;
    for (int round = 0; round < 3; round++) {
        opBest = std::min(opBest, secondsPerCall(n, op));
        primBest = std::min(primBest, secondsPerCall(n, prim));
    }
    state.counters["op_MB/s"] = double(bytes) / opBest / 1e6;
    state.counters["prim_MB/s"] = double(bytes) / primBest / 1e6;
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.SetLabel(std::string(state.range(1) ? "text" : "random") + " flags " +
                   std::to_string(packed.blockLength ? packed.block[0] : 0));
    Primitives prim;
    reportRatio(
        state, data.size(), [&] { packed.pack(data.data(), data.size(), domain, kFlags, false); },
        [&] { prim.pack(data); });
}

void BM_Unpack(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), state.range(1) != 0);
    EncryptionDomain domain;
    PackedData packed;
    if (!packed.pack(data.data(), data.size(), domain, kFlags, false)) {
        state.SkipWithError("pack failed");
        return;
    }
    UnpackedData plain;
    for (auto _ : state) {
        plain.unpack(packed.block, packed.blockLength, domain, packed.key);
        benchmark::DoNotOptimize(plain.data);
    }
    if (plain.length != data.size() || memcmp(plain.data, data.data(), data.size()) != 0) {
        state.SkipWithError("round trip differs");
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.SetLabel(std::string(state.range(1) ? "text" : "random") + " flags " + std::to_string(packed.block[0]));
    Primitives prim;
    reportRatio(
        state, data.size(), [&] { plain.unpack(packed.block, packed.blockLength, domain, packed.key); },
        [&] { prim.unpack(packed.block, packed.blockLength, packed.key.id); });
}

// The primitives alone, for reference.
void BM_Zlib1(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), state.range(1) != 0);
    Primitives prim;
    for (auto _ : state)
        benchmark::DoNotOptimize(prim.compress(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Aes256CbcEncrypt(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), false);
    Primitives prim;
    for (auto _ : state)
        benchmark::DoNotOptimize(prim.aes(true, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Sha256(benchmark::State &state)
{
    const std::vector<uint8_t> data = makeData(size_t(state.range(0)), false);
    Primitives prim;
    for (auto _ : state) {
        prim.sha(data.data(), data.size());
        benchmark::DoNotOptimize(prim.digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void sizesAndKinds(benchmark::internal::Benchmark *b)
{
    for (int64_t size : {65536, 262072})
        for (int64_t text : {0, 1})
            b->Args({size, text});
    b->ArgNames({"size", "text"});
}

void sizes(benchmark::internal::Benchmark *b)
{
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
