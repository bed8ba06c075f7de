/*
 * Compares inflateZlibStream with zlib's own uncompress on intact, damaged and oversized streams,
 * then runs it from several threads at once. The helpers build plain data from fixed seeds,
 * compress it and damage copies of the result. Both decoders get the same output limit, so their
 * verdicts and bytes can be compared directly. A successful call hands over a heap buffer that the
 * caller frees.
 */
#include "BlockInflate.h"
#include "UnpackedData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLimit = UnpackedData::kInflateBufferSize;

// A fixed seed gives the same bytes on each run, so a failure can be reproduced.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// Printable lines with repeats, as text-like file data compresses.
Bytes textBytes(size_t n, uint32_t seed)
{
    static const char *words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot\n", "golf ", "hotel "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char *w = words[rng() % 8];
        out.insert(out.end(), w, w + strlen(w));
    }
    // The last word may overshoot n by up to 7 bytes; the cut gives the exact length that the
    // limit cases depend on.
    out.resize(n);
    return out;
}

Bytes deflated(const Bytes &plain, int level)
{
    // compressBound gives the worst-case size, so compress2 has room; it then puts the real length
    // in len.
    uLongf len = compressBound(uLong(plain.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, plain.data(), uLong(plain.size()), level), Z_OK);
    out.resize(len);
    return out;
}

// A stream that needs a preset dictionary (the FDICT bit of its header).
Bytes withDictionary(const Bytes &plain)
{
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 1), Z_OK);
    const Bytes dict = textBytes(1024, 9);
    // zlib takes the dictionary after deflateInit and before the first deflate. uncompress has no
    // way to supply one, so it must reject the stream.
    EXPECT_EQ(deflateSetDictionary(&z, dict.data(), uInt(dict.size())), Z_OK);
    Bytes out(deflateBound(&z, uLong(plain.size())));
    z.next_in = const_cast<uint8_t *>(plain.data());
    z.avail_in = uInt(plain.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes flipped(Bytes b, size_t at)
{
    if (at < b.size())
        b[at] ^= 0x10;
    return b;
}

// drop must not exceed the size, or the unsigned subtraction wraps. Dropping size - 2 leaves just
// the two header bytes.
Bytes cut(Bytes b, size_t drop)
{
    b.resize(b.size() - drop);
    return b;
}

Bytes followedBy(Bytes b, const Bytes &tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// What zlib's uncompress makes of a stream under the same output limit.
bool zlibInflate(const Bytes &in, Bytes *out)
{
    // The buffer's size is the limit: output of kLimit bytes fits, and one more byte makes
    // uncompress fail. On failure *out is left as it was.
    Bytes buffer(kLimit);
    uLongf len = uLongf(buffer.size());
    if (uncompress(buffer.data(), &len, in.data(), uLong(in.size())) != Z_OK)
        return false;
    buffer.resize(len);
    *out = buffer;
    return true;
}

} // namespace

TEST(BlockInflateTest, GivesZlibsBytesAndRefusesWhatZlibRefuses)
{
    const Bytes text = textBytes(70000, 1);
    const Bytes random = randomBytes(65536, 2);
    const Bytes textStream = deflated(text, 1);
    struct Case {
        const char *name;
        Bytes stream;
        bool ok;
    };
    const Case cases[] = {
        {"empty data", deflated({}, 1), true},
        {"text at level 1", textStream, true},
        {"text at level 9", deflated(text, 9), true},
        {"random data (stored blocks)", deflated(random, 1), true},
        {"largest output", deflated(textBytes(kLimit, 3), 1), true},
        {"one byte over the largest output", deflated(textBytes(kLimit + 1, 3), 1), false},
        {"bytes behind the stream", followedBy(textStream, randomBytes(40, 4)), true},
        {"no bytes at all", {}, false},
        {"header only", cut(textStream, textStream.size() - 2), false},
        {"truncated check", cut(textStream, 2), false},
        {"truncated data", cut(textStream, 100), false},
        {"flipped check", flipped(textStream, textStream.size() - 1), false},
        {"flipped data", flipped(textStream, textStream.size() / 2), false},
        {"wrong method in header", flipped(textStream, 0), false},
        {"header check broken", flipped(textStream, 1), false},
        {"preset dictionary needed", withDictionary(text), false},
    };
    for (const Case &c : cases) {
        Bytes expected;
        // Checks the table itself against zlib first, so a wrong expectation is not blamed on the
        // decoder.
        ASSERT_EQ(zlibInflate(c.stream, &expected), c.ok) << c.name << ": zlib's verdict";
        // Both outputs start with junk values, so the null pointer and zero length expected on
        // refusal must have been written by the call.
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        size_t len = 12345;
        const InflateResult rc = inflateZlibStream(c.stream.data(), c.stream.size(), kLimit, &out, &len);
        if (!c.ok) {
            EXPECT_EQ(rc, InflateResult::damaged) << c.name;
            EXPECT_EQ(out, nullptr) << c.name;
            EXPECT_EQ(len, 0u) << c.name;
            continue;
        }
        ASSERT_EQ(rc, InflateResult::ok) << c.name;
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(Bytes(out, out + len), expected) << c.name;
        // The byte at index len lies behind the payload, so the buffer must hold len + 1 bytes,
        // even for the largest output.
        EXPECT_EQ(out[len], 0) << c.name << ": the spare byte";
        free(out);
    }
}

// The decoder and its buffer are per thread: threads inflating at once each
// get their own bytes.
TEST(BlockInflateTest, ThreadsInflateAtOnce)
{
    constexpr int kThreads = 6;
    std::vector<Bytes> plains, streams;
    for (int t = 0; t < kThreads; t++) {
        // Odd threads get text and even ones random bytes, each with its own length and seed, so
        // output mixed up between threads shows as a mismatch.
        plains.push_back(t % 2 ? textBytes(60000 + 1000 * t, 10 + t) : randomBytes(50000 + 999 * t, 20 + t));
        streams.push_back(deflated(plains.back(), 1));
    }
    // Each thread touches only its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                uint8_t *out = nullptr;
                size_t len = 0;
                // The bytes are compared only after an ok result, as a refusal leaves out null.
                // Freeing null is harmless, so both paths share the free below.
                if (inflateZlibStream(streams[t].data(), streams[t].size(), kLimit, &out, &len) != InflateResult::ok ||
                    Bytes(out, out + len) != plains[t])
                    wrong[t]++;
                free(out);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
