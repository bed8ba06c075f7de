// Memory byte streams and the big-endian codecs shared by every stream.
#include "BufferedMemReader.h"
#include "BufferedMemWriter.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// The largest single heap request since the last reset, to show that hostile
// string counts are not allocated up front.
static std::atomic<size_t> gLargestAlloc{0};

// The replacement pair below takes memory from malloc and gives it back with
// free, which g++ cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global allocator for the whole test program, so allocations made inside the readers
// and by the standard containers are measured too. It must not allocate through new itself, or it
// would call itself without end.
void *operator new(size_t n)
{
    size_t seen = gLargestAlloc.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads seen with the current value, so
    // the loop ends once n is stored or another thread has stored something at least as large.
    while (n > seen && !gLargestAlloc.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void *p = malloc(n ? n : 1))
        return p;
    // Callers of this form of new do not test for null; failure has to be an exception.
    throw std::bad_alloc();
}
// The array form goes through the one above, so vector and array requests are counted in the same
// place.
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
// The sized forms are what newer language modes may call. They must be replaced along with the
// plain ones, since the memory came from malloc and has to go back through free.
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::fromHex;
using testutil::toHex;

// n comes from written() and must lie between 0 and the size of b; a negative value would turn
// into a huge length.
std::string hexOf(const Bytes &b, int n)
{
    return toHex(b.data(), size_t(n));
}

// Runs one writer action into a 64-byte buffer and answers the bytes produced.
template <class F>
std::string produced(F action, int expectResult = 0)
{
    // The buffer is larger than any encoding tested here, and written() cuts the unused rest off.
    // write16(0x1234) leaves written() at 2, and the answer is "1234".
    Bytes buf(64);
    BufferedMemWriter w(buf.data(), int(buf.size()));
    EXPECT_EQ(action(w), expectResult);
    return hexOf(buf, w.written());
}

// The writers run while the table is being built, each on its own fresh buffer, so the loop has
// just texts to compare. write24(0x12345678) drops the top byte 12; writeString16("abc") puts the
// count 0003 in front of 616263.
TEST(ByteStream, WriterEncodings)
{
    struct Case {
        const char *what;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"write8", produced([](BufferedWriter &w) { return w.write8(0xAB); }), "ab"},
        {"write16", produced([](BufferedWriter &w) { return w.write16(0x1234); }), "1234"},
        {"write24 keeps the low 24 bits", produced([](BufferedWriter &w) { return w.write24(0x12345678); }),
         "345678"},
        {"write32", produced([](BufferedWriter &w) { return w.write32(0xDEADBEEF); }), "deadbeef"},
        {"write64 of 1", produced([](BufferedWriter &w) { return w.write64(1); }), "0000000000000001"},
        {"write64", produced([](BufferedWriter &w) { return w.write64(0x0102030405060708ull); }),
         "0102030405060708"},
        {"writeString16 empty", produced([](BufferedWriter &w) { return w.writeString16(""); }), "0000"},
        {"writeString16", produced([](BufferedWriter &w) { return w.writeString16("abc"); }), "0003616263"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(ByteStream, ReaderDecodings)
{
    // One value of each width, 1 + 2 + 3 + 4 + 8 = 18 bytes, read in the order they stand. A read
    // that took too many or too few bytes would spoil all that follow.
    Bytes in = fromHex("ab" "1234" "345678" "deadbeef" "0102030405060708");
    BufferedMemReader r(in.data(), int(in.size()));
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    // v24 starts with all bits set, so a read24 that left the top byte alone would give FF345678
    // and be noticed.
    uint32_t v24 = 0xFFFFFFFF, v32 = 0;
    uint64_t v64 = 0;
    ASSERT_EQ(r.read8(v8), 0);
    ASSERT_EQ(r.read16(v16), 0);
    ASSERT_EQ(r.read24(v24), 0);
    ASSERT_EQ(r.read32(v32), 0);
    ASSERT_EQ(r.read64(v64), 0);
    EXPECT_EQ(v8, 0xAB);
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(v24, 0x00345678u); // zero-extended
    EXPECT_EQ(v32, 0xDEADBEEFu);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    EXPECT_EQ(r.left(), 0);
    EXPECT_EQ(r.read8(v8), -1);
}

// Every fixed-width read over a source one byte short fails and consumes what was there.
TEST(ByteStream, ShortFixedReadsFailAndConsume)
{
    // The integer cases preset the target to 7 and check it after the failure: a short read must
    // not leave a half-read number behind. read32 over three bytes returns -1, keeps the 7 and
    // leaves 0 bytes.
    struct Case {
        const char *what;
        int width;
        int (*read)(BufferedReader &);
    };
    const Case cases[] = {
        {"read16", 2, [](BufferedReader &r) { uint16_t v = 7; int rc = r.read16(v); EXPECT_EQ(v, 7); return rc; }},
        {"read24", 3, [](BufferedReader &r) { uint32_t v = 7; int rc = r.read24(v); EXPECT_EQ(v, 7u); return rc; }},
        {"read32", 4, [](BufferedReader &r) { uint32_t v = 7; int rc = r.read32(v); EXPECT_EQ(v, 7u); return rc; }},
        {"read64", 8, [](BufferedReader &r) { uint64_t v = 7; int rc = r.read64(v); EXPECT_EQ(v, 7u); return rc; }},
        {"readDescID", 32, [](BufferedReader &r) { uint8_t id[32] = {}; return r.readDescID(id); }},
    };
    for (const Case &c : cases) {
        // One byte fewer than the read needs, for example 31 bytes for readDescID.
        Bytes in(size_t(c.width - 1), 0x55);
        BufferedMemReader r(in.data(), int(in.size()));
        EXPECT_EQ(c.read(r), -1) << c.what;
        EXPECT_EQ(r.left(), 0) << c.what << ": the bytes that arrived are gone";
    }
}

// The 32 bytes are written with plain write, so this also shows that readDescID expects no count
// in front. The reader is given written() bytes, not the 40 of the buffer.
TEST(ByteStream, DescIDRoundTrip)
{
    Bytes id = testutil::randomBytes(32, 7);
    Bytes buf(40);
    BufferedMemWriter w(buf.data(), int(buf.size()));
    ASSERT_EQ(w.write(id.data(), 32), 32);
    BufferedMemReader r(buf.data(), w.written());
    uint8_t out[32];
    ASSERT_EQ(r.readDescID(out), 0);
    EXPECT_EQ(Bytes(out, out + 32), id);
}

TEST(ByteStream, CountedStrings)
{
    // The text starts as "old" in every case, so a failure must leave it untouched, while a
    // success with an empty body must clear it.
    struct Case {
        const char *what;
        bool wide; // readString32 instead of readString16
        std::string input;
        int result;
        std::string text; // expected text, or the untouched value on failure
        int left;         // bytes left in the source afterwards
    };
    // In 0003610062 the count 3 covers 61 00 62: the text ends at the zero, yet the 62 is consumed
    // as well. In 000268697a the 7a lies after the body and stays. The count ffffffff is refused
    // before the body is touched, so its 2 bytes remain, unlike a short body, whose bytes are used
    // up.
    const Case cases[] = {
        {"cut at the first zero, all bytes consumed", false, "0003610062", 0, "a", 0},
        {"plain", false, "000268697a", 0, "hi", 1},
        {"empty", false, "0000", 0, "", 0},
        {"count unreadable", false, "00", -1, "old", 0},
        {"body short", false, "00056162", -1, "old", 0},
        {"32-bit plain", true, "00000003616263", 0, "abc", 0},
        {"32-bit zero inside", true, "00000004610062ff", 0, "a", 0},
        {"32-bit empty", true, "00000000", 0, "", 0},
        {"32-bit body short", true, "0000000a6162", -1, "old", 0},
        {"32-bit count that cannot be allocated", true, "ffffffff6162", -1, "old", 2},
        {"32-bit count unreadable", true, "000000", -1, "old", 0},
    };
    for (const Case &c : cases) {
        Bytes in = fromHex(c.input);
        BufferedMemReader r(in.data(), int(in.size()));
        std::string s = "old";
        int rc = c.wide ? r.readString32(s) : r.readString16(s);
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(s, c.text) << c.what;
        EXPECT_EQ(r.left(), c.left) << c.what;
    }
}

// A 12-byte source claiming about 4 GiB fails after a short read without a large allocation.
TEST(ByteStream, HostileStringCountAllocatesLittle)
{
    // The measure itself works: a large string is seen.
    gLargestAlloc = 0;
    std::string control(100000, 'x');
    ASSERT_GE(gLargestAlloc.load(), control.size());

    // The counts are 4294967294, 2147483648 and 65537. The last is just above the limit checked
    // below, so even a modest request for the full claimed size would be noticed.
    for (const char *hex : {"fffffffe6162636465666768", "800000006162636465666768", "0001000161626364"}) {
        Bytes in = fromHex(hex);
        BufferedMemReader r(in.data(), int(in.size()));
        std::string s = "old";
        // Reset after the input and the string exist, so that what is measured is the work of
        // readString32.
        gLargestAlloc = 0;
        EXPECT_EQ(r.readString32(s), -1) << hex;
        EXPECT_LE(gLargestAlloc.load(), size_t(65536)) << hex;
        EXPECT_EQ(s, "old");
        EXPECT_EQ(r.left(), 0);
    }
}

// Bodies longer than one read piece arrive whole; the text still stops at the first zero.
TEST(ByteStream, LongStringsAcrossPieces)
{
    // The lengths lie one below, at and one above 65536, where an error at the edge of a piece
    // would show, and 200000 needs several pieces.
    for (size_t n : {size_t(65535), size_t(65536), size_t(65537), size_t(200000)}) {
        std::string text(n, 'x');
        for (size_t i = 0; i < n; i++)
            text[i] = char('a' + i % 26);
        // Room for the 4-byte count, the body and one marker byte. The marker must be all that is
        // left after the read, which proves that the body was taken to its exact end.
        Bytes buf(4 + n + 1);
        BufferedMemWriter w(buf.data(), int(buf.size()));
        ASSERT_EQ(w.write32(uint32_t(n)), 0);
        ASSERT_EQ(w.write(text.data(), int(n)), int(n));
        ASSERT_EQ(w.write8(0x7F), 0);

        BufferedMemReader r(buf.data(), w.written());
        std::string s;
        ASSERT_EQ(r.readString32(s), 0) << n;
        EXPECT_EQ(s, text);
        EXPECT_EQ(r.left(), 1);

        // A zero byte in the second piece cuts the text there.
        if (n > 70000) {
            // Offset 70000 in the body lies past the first 65536 bytes, so of the four lengths
            // just 200000 gets here. The text ends at the zero, but the remaining body is still
            // consumed and the marker alone is left.
            buf[4 + 70000] = 0;
            BufferedMemReader r2(buf.data(), w.written());
            ASSERT_EQ(r2.readString32(s), 0);
            EXPECT_EQ(s, text.substr(0, 70000));
            EXPECT_EQ(r2.left(), 1);
        }
    }
}

TEST(ByteStream, String16RoundTripAndLengthModulo)
{
    Bytes buf(70000);
    BufferedMemWriter w(buf.data(), int(buf.size()));
    ASSERT_EQ(w.writeString16("hello"), 0);
    // 65539 modulo 65536 is 3, so the count written is 3, and the body is cut to match: three
    // letters come back and nothing is left over. A full body after that count would leave 65536
    // bytes behind.
    std::string big(65536 + 3, 'q'); // written with its length modulo 65536
    ASSERT_EQ(w.writeString16(big), 0);
    BufferedMemReader r(buf.data(), w.written());
    std::string a, b;
    ASSERT_EQ(r.readString16(a), 0);
    ASSERT_EQ(r.readString16(b), 0);
    EXPECT_EQ(a, "hello");
    EXPECT_EQ(b, "qqq");
    EXPECT_EQ(r.left(), 0);
}

TEST(ByteStream, MemWriterStopsAtCapacity)
{
    // The array is twice as long as the capacity given to the writer, so a write beyond the limit
    // would land in buf[4] and be seen. write answers how many bytes fit, first 4 and then 0,
    // while the codecs answer -1.
    uint8_t buf[8] = {};
    BufferedMemWriter w(buf, 4);
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(w.write(six, 6), 4);
    EXPECT_EQ(w.written(), 4);
    EXPECT_EQ(w.room(), 0);
    EXPECT_EQ(buf[4], 0) << "nothing beyond the capacity";
    EXPECT_EQ(w.write8(9), -1);
    EXPECT_EQ(w.write(six, 6), 0);
    EXPECT_EQ(w.written(), 4);

    // A codec that does not fit whole reports -1; the bytes that fit are taken.
    uint8_t two[2] = {};
    BufferedMemWriter w2(two, 2);
    // A failed codec is not rolled back: 11 and 22 stay in the buffer and count as written, so a
    // caller cannot simply try again after a failure.
    EXPECT_EQ(w2.write32(0x11223344), -1);
    EXPECT_EQ(w2.written(), 2);
    EXPECT_EQ(toHex(two, 2), "1122");
    // Even an empty string needs two bytes for its count, and the writer is full.
    EXPECT_EQ(w2.writeString16(""), -1);
}

TEST(ByteStream, MemReaderBounds)
{
    const uint8_t data[3] = {1, 2, 3};
    uint8_t out[8] = {};
    // read gives what there is and reports the number, so 8 bytes asked with one left is 1, and at
    // the end it is 0, not an error.
    BufferedMemReader r(data, 3);
    EXPECT_EQ(r.read(out, 2), 2);
    EXPECT_EQ(r.read(out, 8), 1);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(r.read(out, 8), 0);

    // A negative size counts as empty, and so does a null source of size 0. The fixed-width read
    // still fails on it and leaves its target alone.
    BufferedMemReader negative(data, -5);
    EXPECT_EQ(negative.left(), 0);
    EXPECT_EQ(negative.read(out, 1), 0);
    BufferedMemReader none(nullptr, 0);
    uint32_t v = 3;
    EXPECT_EQ(none.read32(v), -1);
    EXPECT_EQ(v, 3u);
}

// Every codec written then read back, over a sweep of values.
TEST(ByteStream, CodecRoundTrips)
{
    // The values lie at the edges of the 8, 16, 24, 31 and 32-bit ranges. The casts cut them to
    // the width written, so 0x100 goes out as 0 through write8 and whole through the wider
    // writers.
    const uint64_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000,
                               0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, ~0ull};
    for (uint64_t v : values) {
        uint8_t buf[32];
        BufferedMemWriter w(buf, sizeof buf);
        ASSERT_EQ(w.write8(uint8_t(v)), 0);
        ASSERT_EQ(w.write16(uint16_t(v)), 0);
        ASSERT_EQ(w.write24(uint32_t(v)), 0);
        ASSERT_EQ(w.write32(uint32_t(v)), 0);
        ASSERT_EQ(w.write64(v), 0);
        // 1 + 2 + 3 + 4 + 8 bytes; nothing is padded or aligned.
        ASSERT_EQ(w.written(), 18);
        BufferedMemReader r(buf, w.written());
        uint8_t a;
        uint16_t b;
        uint32_t c, d;
        uint64_t e;
        ASSERT_EQ(r.read8(a) | r.read16(b) | r.read24(c) | r.read32(d) | r.read64(e), 0);
        EXPECT_EQ(a, uint8_t(v));
        EXPECT_EQ(b, uint16_t(v));
        // Three bytes carry no more than the low 24 bits: 0x1000000 comes back as 0.
        EXPECT_EQ(c, uint32_t(v) & 0xFFFFFFu);
        EXPECT_EQ(d, uint32_t(v));
        EXPECT_EQ(e, v);
    }
}

} // namespace
