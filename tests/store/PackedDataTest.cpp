/*
 * Checks the packed block format from both ends: bytes go through PackedData::pack, which may
 * compress and encrypt them, and the block goes back through UnpackedData::unpack, which returns
 * the block's flag byte or -1. Expected payloads, keys and ids are worked out separately with zlib
 * and OpenSSL, so a mistake shared by pack and unpack still shows. A block is a flag byte, a
 * 24-bit big-endian payload length and the payload; bit 0x80 marks compression and the low two
 * bits select the cipher. Further tests cover ordering, hashing and naming of StoreDescID and the
 * key derivation of EncryptionDomain.
 */
#include "EncryptionDomain.h"
#include "HashAndKey.h"
#include "LogCapture.h"
#include "PackedData.h"
#include "StoreDescID.h"
#include "TestUtil.h"
#include "UnpackedData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <random>
#include <zlib.h>

using testutil::LogCapture;

namespace {

// Must match the logged text character for character, because the tests compare the whole captured
// log. The first number is the size the block needs, the second the size the caller passed in.
const char kWrongSizeFormat[] = "ERROR: unpack has wrong size. Corrupted data?: needed %d bytes, have avail %d bytes\n";

// Adds a second newline to the one already in the format, as the captured message ends with an
// empty line.
std::string wrongSizeLine(int needed, int avail)
{
    char buf[256];
    snprintf(buf, sizeof(buf), kWrongSizeFormat, needed, avail);
    return std::string(buf) + "\n";
}

// Builds a domain with fixed, unequal keys, so a test that expects secondKey fails if firstKey is
// used instead. The flags are the part that varies between tests; two domains from this helper
// with the same flags are identical.
EncryptionDomain testDomain(uint8_t flags)
{
    EncryptionDomain d;
    for (int i = 0; i < 32; i++) {
        d.firstKey.id[i] = uint8_t(0xA0 + i);
        // The cast wraps modulo 256: byte 29 is 0x30 + 203 = 251, while byte 30 comes to 258 and
        // is stored as 2.
        d.secondKey.id[i] = uint8_t(0x30 + 7 * i);
    }
    d.flags = flags;
    return d;
}

std::vector<uint8_t> sha256(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out(32);
    SHA256(p, n, out.data());
    return out;
}

std::vector<uint8_t> bytesOf(const StoreDescID &id) { return {id.id, id.id + 32}; }
std::vector<uint8_t> bytesOf(const UnpackedData &u) { return {u.data, u.data + u.length}; }

// A block built by hand: flags, 24-bit length, payload.
std::vector<uint8_t> makeBlock(uint8_t flags, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b(4 + payload.size());
    b[0] = flags;
    // The length is big-endian: 300 payload bytes are 0x00012C and give 00 01 2C. Bits above the
    // 24th are dropped, so a payload has to stay below 16777216 bytes for the header to be true.
    b[1] = uint8_t(payload.size() >> 16);
    b[2] = uint8_t(payload.size() >> 8);
    b[3] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

// Gives the reference for pack's compression step. The level has to be the one pack uses, because
// tests compare these bytes, their length and their hash with what pack stored; another level
// could give a different stream for the same input.
std::vector<uint8_t> zlibLevel1(const std::vector<uint8_t> &in)
{
    // compressBound gives the worst-case size, so compress2 has room even for data that grows. The
    // call then overwrites len with the real size, which is why the vector is cut down afterwards.
    uLongf len = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), uLong(in.size()), 1), Z_OK);
    out.resize(len);
    return out;
}

} // namespace

// Pins the largest accepted input at 262072 bytes. The limit applies to the input size and is the
// same with and without compression or cipher: 262073 bytes fail in each flag combination tried.
TEST(PackedData, SizeLimit)
{
    const EncryptionDomain domain = testDomain(0);
    struct Case {
        size_t size;
        uint8_t flags;
        bool packs;
    } cases[] = {
        {262072, 0x00, true}, {262072, 0x80, true}, {262072, 0x82, true}, {262072, 0x01, true},
        {262073, 0x00, false}, {262073, 0x80, false}, {262073, 0x82, false}, {300000, 0x02, false},
    };
    LogCapture log;
    for (const Case &c : cases) {
        std::vector<uint8_t> data = testutil::randomBytes(c.size, uint32_t(c.size + c.flags));
        PackedData p;
        // Fills p with a valid block first. Without it, the null block and zero length expected
        // after a refused pack could simply be the state of a fresh object instead of proof that
        // the failure clears old content.
        ASSERT_TRUE(p.pack(testutil::textBytes(100, 1).data(), 100, domain, 0x82, false));
        EXPECT_EQ(p.pack(data.data(), data.size(), domain, c.flags, false), c.packs) << c.size << " " << int(c.flags);
        if (!c.packs) {
            EXPECT_EQ(p.block, nullptr);
            EXPECT_EQ(p.blockLength, 0u);
            continue;
        }
        // Random data does not shrink; encrypted payloads grow to the padding.
        size_t payload = (c.flags & 3) ? (c.size / 16 + 1) * 16 : c.size;
        EXPECT_EQ(p.blockLength, payload + 4);
        UnpackedData u;
        // The expected flags lack 0x80 even where it was asked for, because pack drops compression
        // that does not shrink the data.
        EXPECT_EQ(u.unpack(p.block, p.blockLength, domain, p.key), c.flags & 0x7F);
        EXPECT_EQ(bytesOf(u), data);
    }
    EXPECT_EQ(log.text(), "") << "an oversized pack fails without a log";
}

// At the size limit the padding step is largest: 262072 / 16 is 16379 whole blocks, one more is
// added, and 16380 * 16 = 262080. The header then reads 03 FF C0, and the 4 header bytes bring the
// block to 262084.
TEST(PackedData, LargestEncryptedPayloadIs262080)
{
    std::vector<uint8_t> data = testutil::randomBytes(262072, 3);
    PackedData p;
    ASSERT_TRUE(p.pack(data.data(), data.size(), testDomain(0), 0x82, false));
    EXPECT_EQ(p.blockLength, 262084u);
    EXPECT_EQ((uint32_t(p.block[1]) << 16) | (p.block[2] << 8) | p.block[3], 262080u);
}

// Runs each input through both compression settings, four cipher values and both key sources, and
// predicts the whole header from the input. The sizes 15, 16 and 17 lie around a cipher block:
// uncompressed they encrypt to 16, 32 and 32 bytes, since an exact multiple still gains a full
// block of padding.
TEST(PackedData, RoundTripEveryCipherAndCompression)
{
    const EncryptionDomain domain = testDomain(0);
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {'x'}, testutil::textBytes(15, 1), testutil::textBytes(16, 2), testutil::textBytes(17, 3),
        testutil::textBytes(65536, 4), testutil::randomBytes(4096, 5), testutil::textBytes(262072, 6),
    };
    for (const auto &data : inputs) {
        for (int compress = 0; compress < 2; compress++) {
            for (int cipher = 0; cipher < 4; cipher++) {
                for (bool domainKey : {false, true}) {
                    // Bit 0x04 belongs neither to the cipher value nor to compression. It is set
                    // to show that pack stores such a bit unchanged and unpack hands it back.
                    const uint8_t flags = uint8_t((compress ? 0x80 : 0) | cipher | 0x04);
                    SCOPED_TRACE(testing::Message() << "size " << data.size() << " flags " << int(flags)
                                                    << " domainKey " << domainKey);
                    PackedData p;
                    ASSERT_TRUE(p.pack(data.data(), data.size(), domain, flags, domainKey));
                    // The id is the hash of the finished block, header included, so it covers the
                    // flags and the ciphertext, not the original bytes.
                    EXPECT_EQ(bytesOf(p.id), sha256(p.block, p.blockLength));
                    const uint32_t n = (uint32_t(p.block[1]) << 16) | (p.block[2] << 8) | p.block[3];
                    EXPECT_EQ(n + 4, p.blockLength);

                    // Compression is kept only when it made the data strictly smaller.
                    std::vector<uint8_t> payload = data;
                    if (compress) {
                        std::vector<uint8_t> z = zlibLevel1(data);
                        if (z.size() < data.size())
                            payload = z;
                    }
                    // Empty input shows the strict comparison at work: its zlib stream is longer
                    // than zero bytes, so the payload stays empty and 0x80 is cleared from the
                    // stored flags.
                    const bool kept = compress && payload.size() < data.size();
                    EXPECT_EQ(p.block[0], uint8_t(flags & (kept ? 0xFF : 0x7F)));
                    if (cipher) {
                        EXPECT_EQ(n, (payload.size() / 16 + 1) * 16);
                        // Without the domain key, the key is the hash of what gets encrypted,
                        // meaning the compressed bytes when compression was kept. Hashing the
                        // original data here would fail for compressible input.
                        EXPECT_EQ(bytesOf(p.key), domainKey ? bytesOf(domain.secondKey)
                                                            : sha256(payload.data(), payload.size()));
                    } else {
                        EXPECT_EQ(std::vector<uint8_t>(p.block + 4, p.block + p.blockLength), payload);
                        EXPECT_TRUE(p.key.isZero()) << "a pack without cipher leaves the key as it was";
                    }

                    UnpackedData u;
                    ASSERT_EQ(u.unpack(p.block, p.blockLength, domain, p.key), p.block[0]);
                    EXPECT_EQ(bytesOf(u), data);
                    EXPECT_EQ(u.data[u.length], 0) << "spare byte behind the data";
                }
            }
        }
    }
}

// Cipher values 1 and 3 give the same ciphertext for the same data, so the two blocks differ in
// the flag byte alone. The comparison therefore starts at offset 1. The ids still differ, because
// the flag byte is part of the hashed block.
TEST(PackedData, Aes128CipherValuesOneAndThreeAgree)
{
    std::vector<uint8_t> data = testutil::textBytes(5000, 9);
    PackedData one, three;
    ASSERT_TRUE(one.pack(data.data(), data.size(), testDomain(0), 0x81, false));
    ASSERT_TRUE(three.pack(data.data(), data.size(), testDomain(0), 0x83, false));
    ASSERT_EQ(one.blockLength, three.blockLength);
    EXPECT_TRUE(std::equal(one.block + 1, one.block + one.blockLength, three.block + 1));
    UnpackedData u;
    // AES-128 uses only the first 16 key bytes.
    StoreDescID key = three.key;
    // Changes the upper half of the key and expects decryption to succeed, which shows that
    // nothing behind byte 15 takes part in it. Callers thus can't rely on this cipher to notice
    // damage in those bytes.
    for (int i = 16; i < 32; i++)
        key.id[i] ^= 0x5A;
    EXPECT_EQ(u.unpack(three.block, three.blockLength, testDomain(0), key), 0x83);
    EXPECT_EQ(bytesOf(u), data);
}

// Random bytes do not compress, so the stored flag byte must lose 0x80 while the other bits stay:
// 0xC2 becomes 0x42. If the bit remained, unpack would try to inflate data that is no zlib stream.
TEST(PackedData, RandomDataClearsCompressionFlag)
{
    std::vector<uint8_t> data = testutil::randomBytes(20000, 11);
    for (uint8_t flags : {0x80, 0x82, 0xC2}) {
        PackedData p;
        ASSERT_TRUE(p.pack(data.data(), data.size(), testDomain(0), flags, false));
        EXPECT_EQ(p.block[0], flags & 0x7F);
        UnpackedData u;
        EXPECT_EQ(u.unpack(p.block, p.blockLength, testDomain(0), p.key), flags & 0x7F);
        EXPECT_EQ(bytesOf(u), data);
    }
}

// Contrasts the two key sources. A content key makes equal data give equal blocks and ids in any
// domain, which lets them be stored once; the domain key ties the block and its id to the domain.
TEST(PackedData, ConvergentContentKeyAndDomainKey)
{
    std::vector<uint8_t> data = testutil::textBytes(30000, 12);
    const EncryptionDomain domainA = testDomain(0x82);
    EncryptionDomain domainB = domainA;
    // One changed bit in secondKey is enough to separate the domains. The flags and firstKey stay
    // equal, so a later difference can come from secondKey alone.
    domainB.secondKey.id[0] ^= 1;

    PackedData a, b;
    ASSERT_TRUE(a.pack(data.data(), data.size(), domainA, 0x82, false));
    ASSERT_TRUE(b.pack(data.data(), data.size(), domainB, 0x82, false));
    EXPECT_EQ(a.id, b.id) << "content key: the domain does not matter";
    EXPECT_EQ(a.key, b.key);
    ASSERT_EQ(a.blockLength, b.blockLength);
    EXPECT_TRUE(std::equal(a.block, a.block + a.blockLength, b.block));
    // Both temporaries live until the end of the full expression, so the pointer stays valid while
    // the hash is computed. Taking pointer and size from two calls works because equal input
    // compresses to equal bytes.
    EXPECT_EQ(bytesOf(a.key), sha256(zlibLevel1(data).data(), zlibLevel1(data).size()));

    PackedData da, db;
    ASSERT_TRUE(da.pack(data.data(), data.size(), domainA, 0x82, true));
    ASSERT_TRUE(db.pack(data.data(), data.size(), domainB, 0x82, true));
    EXPECT_EQ(da.key, domainA.secondKey);
    EXPECT_EQ(db.key, domainB.secondKey);
    EXPECT_NE(da.id, db.id) << "with the domain key the id depends on the key";
    EXPECT_NE(da.id, a.id);
}

// A domain with bit 0x40 set still accepts an encrypted block. The block packed with the domain
// key opens when the caller supplies secondKey itself rather than the key stored in the
// PackedData.
TEST(PackedData, MetadataFlagsUnderRefusingDomain)
{
    const EncryptionDomain domain = testDomain(0x42);
    std::vector<uint8_t> data = testutil::textBytes(777, 13);
    PackedData p;
    ASSERT_TRUE(p.pack(data.data(), data.size(), domain, 0x42, true));
    EXPECT_EQ(p.block[0], 0x42);
    UnpackedData u;
    EXPECT_EQ(u.unpack(p.block, p.blockLength, domain, domain.secondKey), 0x42);
    EXPECT_EQ(bytesOf(u), data);
}

// Bit 0x40 in the domain flags makes unpack reject blocks whose cipher bits are zero. The cases
// separate it from its neighbours: 0x40 alone refuses, 0x80 does not, and a compressed plain block
// is treated like an uncompressed one.
TEST(PackedData, PlainBlockRefusedWhenDomainDemandsEncryption)
{
    std::vector<uint8_t> data = testutil::textBytes(5000, 14);
    for (uint8_t packFlags : {0x00, 0x80}) {
        PackedData p;
        ASSERT_TRUE(p.pack(data.data(), data.size(), testDomain(0), packFlags, false));
        struct Case {
            uint8_t domainFlags;
            int expected;
        } cases[] = {{0x40, -1}, {0x42, -1}, {0xC2, -1}, {0x80, packFlags}, {0x00, packFlags}};
        for (const Case &c : cases) {
            LogCapture log;
            // Starts with 10 bytes of content so that a refusal has something to clear; old data
            // must not pass for the result of the failed call.
            UnpackedData u(data.data(), 10);
            EXPECT_EQ(u.unpack(p.block, p.blockLength, testDomain(c.domainFlags), p.key), c.expected);
            if (c.expected < 0) {
                EXPECT_EQ(u.data, nullptr);
                EXPECT_EQ(u.length, 0u);
                EXPECT_EQ(log.text(), "") << "refusal is silent";
            } else {
                EXPECT_EQ(bytesOf(u), data);
            }
        }
    }
}

// The size may exceed the block but not fall short of it. Two checks appear in the messages: fewer
// than 4 bytes are reported as needing 4, as there is no full header to read; after that the
// declared length plus 4 is compared with the size available.
TEST(PackedData, AvailableSizeChecks)
{
    std::vector<uint8_t> data = testutil::textBytes(1000, 15);
    PackedData p;
    ASSERT_TRUE(p.pack(data.data(), data.size(), testDomain(0), 0x82, false));
    const uint32_t len = p.blockLength;
    std::vector<uint8_t> padded(p.block, p.block + len);
    // The filler shows that bytes behind the declared end are ignored: with them included, the
    // ciphertext would no longer be a multiple of 16 or end in valid padding.
    padded.resize(len + 100, 0xEE);

    struct Case {
        size_t size;
        int expected;
        std::string log;
    } cases[] = {
        {len - 1, -1, wrongSizeLine(int(len), int(len - 1))},
        {len, 0x82, ""},
        {len + 1, 0x82, ""},
        {len + 100, 0x82, ""},
        {3, -1, wrongSizeLine(4, 3)},
        {0, -1, wrongSizeLine(4, 0)},
    };
    for (const Case &c : cases) {
        LogCapture log;
        UnpackedData u;
        EXPECT_EQ(u.unpack(padded.data(), c.size, testDomain(0), p.key), c.expected) << c.size;
        EXPECT_EQ(log.text(), c.log);
        if (c.expected >= 0) {
            EXPECT_EQ(bytesOf(u), data);
        }
    }

    // A hostile length in the header.
    LogCapture log;
    std::vector<uint8_t> hostile = {0x80, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    UnpackedData u;
    EXPECT_EQ(u.unpack(hostile.data(), hostile.size(), testDomain(0), p.key), -1);
    // The declared 16777215 bytes plus the header make 16777219 needed against 8 present, so the
    // call ends at the size check and never reaches decompression.
    EXPECT_EQ(log.text(), wrongSizeLine(0xFFFFFF + 4, 8));
}

// Decompression may yield up to 262144 bytes; one more fails. Blocks are built by hand because
// pack refuses input above 262072 bytes and so can't produce these sizes. A run of one letter
// keeps the compressed payload tiny even when it inflates to 1 MiB.
TEST(PackedData, InflateLimit)
{
    struct Case {
        size_t plainSize;
        int expected;
    } cases[] = {{262144, 0x80}, {262145, -1}, {1 << 20, -1}};
    for (const Case &c : cases) {
        std::vector<uint8_t> plain(c.plainSize, 'A');
        std::vector<uint8_t> block = makeBlock(0x80, zlibLevel1(plain));
        LogCapture log;
        UnpackedData u;
        EXPECT_EQ(u.unpack(block.data(), block.size(), testDomain(0), StoreDescID()), c.expected) << c.plainSize;
        if (c.expected < 0) {
            EXPECT_EQ(log.text(), "ERROR: Decompression error\n\n");
            EXPECT_EQ(u.data, nullptr);
        } else {
            EXPECT_EQ(u.length, c.plainSize);
            EXPECT_EQ(bytesOf(u), plain);
        }
    }
}

// Each failing stage has its own message and leaves the object empty. The hand-built blocks carry
// a correct length, so they pass the size check and fail in the decryption or decompression stage
// under test.
TEST(PackedData, BadPayloadsFailWithTheirMessage)
{
    const EncryptionDomain domain = testDomain(0);
    std::vector<uint8_t> text = testutil::textBytes(3000, 16);
    std::vector<uint8_t> z = zlibLevel1(text);
    std::vector<uint8_t> truncatedZ(z.begin(), z.begin() + long(z.size() / 2));
    std::vector<uint8_t> zlibGarbage = testutil::randomBytes(500, 17);

    PackedData enc;
    ASSERT_TRUE(enc.pack(text.data(), text.size(), domain, 0x82, false));
    std::vector<uint8_t> encBlock(enc.block, enc.block + enc.blockLength);
    StoreDescID wrongKey = enc.key;
    // The flipped bit sits in the last key byte, which matters for cipher value 2 but would have
    // no effect with a 16-byte key. A wrong key can by chance, about once in 256, yield valid
    // padding and so a different failure; the fixed seed keeps the outcome repeatable, but a
    // changed input might not.
    wrongKey.id[31] ^= 0x80;
    // Ciphertext whose length is not a multiple of the cipher block.
    std::vector<uint8_t> ragged(encBlock.begin() + 4, encBlock.end() - 1);

    struct Case {
        const char *name;
        std::vector<uint8_t> block;
        StoreDescID key;
        std::string log;
    } cases[] = {
        {"truncated zlib", makeBlock(0x80, truncatedZ), {}, "ERROR: Decompression error\n\n"},
        {"garbage zlib", makeBlock(0x80, zlibGarbage), {}, "ERROR: Decompression error\n\n"},
        {"empty zlib", makeBlock(0x80, {}), {}, "ERROR: Decompression error\n\n"},
        {"wrong key", encBlock, wrongKey, "ERROR: Error in decryption decryptFinal\n\n"},
        {"ragged ciphertext", makeBlock(0x82, ragged), enc.key, "ERROR: Error in decryption decryptFinal\n\n"},
        {"empty ciphertext", makeBlock(0x02, {}), enc.key, "ERROR: Error in decryption decryptFinal\n\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        UnpackedData u(text.data(), 5);
        EXPECT_EQ(u.unpack(c.block.data(), c.block.size(), domain, c.key), -1) << c.name;
        EXPECT_EQ(u.data, nullptr) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

// Empty input is a valid block, also when the pointer is null. Without a cipher it is a bare
// header; with one, 16 bytes of padding bring it to 20. Unpacking yields length zero but a
// non-null buffer holding a zero byte, which tells it apart from a failure.
TEST(PackedData, EmptyInput)
{
    struct Case {
        uint8_t flags;
        std::vector<uint8_t> header;
        uint32_t blockLength;
    } cases[] = {
        {0x00, {0x00, 0, 0, 0}, 4},
        {0x80, {0x00, 0, 0, 0}, 4},
        {0xC0, {0x40, 0, 0, 0}, 4},
        {0x02, {0x02, 0, 0, 16}, 20},
        {0x82, {0x02, 0, 0, 16}, 20},
        {0x81, {0x01, 0, 0, 16}, 20},
    };
    for (const Case &c : cases) {
        PackedData p;
        ASSERT_TRUE(p.pack(nullptr, 0, testDomain(0), c.flags, false));
        ASSERT_EQ(p.blockLength, c.blockLength) << int(c.flags);
        EXPECT_EQ(std::vector<uint8_t>(p.block, p.block + 4), c.header);
        UnpackedData u;
        EXPECT_EQ(u.unpack(p.block, p.blockLength, testDomain(0), p.key), c.header[0]);
        EXPECT_EQ(u.length, 0u);
        ASSERT_NE(u.data, nullptr);
        EXPECT_EQ(u.data[0], 0);
    }
}

// Feeds shortened, corrupted and random blocks to unpack. The outcome for damaged content isn't
// fixed, as an unencrypted and uncompressed block has nothing to detect the change with, so the
// checks bound the result instead of predicting it.
TEST(PackedData, TruncatedAndGarbageBlocksNeverCrash)
{
    const EncryptionDomain domain = testDomain(0);
    std::vector<uint8_t> text = testutil::textBytes(2000, 18);
    for (uint8_t flags : {0x00, 0x80, 0x82, 0x02}) {
        PackedData p;
        ASSERT_TRUE(p.pack(text.data(), text.size(), domain, flags, false));
        // Exact-size copies so that a read past the end shows under the address sanitizer.
        for (uint32_t cut = 0; cut < p.blockLength; cut++) {
            std::vector<uint8_t> shortBlock(p.block, p.block + cut);
            UnpackedData u;
            EXPECT_EQ(u.unpack(shortBlock.data(), shortBlock.size(), domain, p.key), -1);
        }
        // Every single-byte corruption of the payload: fails or yields some bytes, never more than the limit.
        std::mt19937 rng(flags);
        // Starting at 4 leaves the header intact, so a successful call has to return the original
        // flags. The step of 7 samples the payload, and as 7 shares no factor with 16 the
        // positions move through the offsets within a cipher block.
        for (uint32_t i = 4; i < p.blockLength; i += 7) {
            std::vector<uint8_t> bad(p.block, p.block + p.blockLength);
            // The mask lies between 1 and 255. Zero is excluded because it would leave the block
            // unchanged.
            bad[i] ^= uint8_t(1 + rng() % 255);
            UnpackedData u;
            int r = u.unpack(bad.data(), bad.size(), domain, p.key);
            EXPECT_TRUE(r == -1 || r == flags);
            EXPECT_LE(u.length, UnpackedData::kInflateBufferSize);
        }
    }
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; i++) {
        std::vector<uint8_t> junk = testutil::randomBytes(rng() % 64, uint32_t(i));
        if (junk.size() >= 4 && i % 2) {
            junk[1] = junk[2] = 0; // a length that fits now and then
            // With 20 bytes the length becomes 16, 15 or 14 and fits. With 4 or 5 bytes the
            // subtraction can pass below zero and wrap to 254 or 255, which is more than the block
            // holds and must be refused.
            junk[3] = uint8_t(junk.size() - 4 - rng() % 3);
        }
        UnpackedData u;
        int r = u.unpack(junk.data(), junk.size(), testDomain(uint8_t(rng())), StoreDescID());
        EXPECT_TRUE(r == -1 || (junk.size() >= 4 && r == junk[0]));
    }
}

// Ids compare like little-endian numbers: byte 31 weighs most, byte 0 least. A plain memcmp would
// put low above high here, since 0xFF stands in byte 0.
TEST(StoreDescID, OrderIsByteThirtyOneFirst)
{
    StoreDescID low, high, zero;
    low.id[0] = 0xFF;
    high.id[31] = 0x01;
    EXPECT_LT(low, high);
    EXPECT_GT(high, low);
    EXPECT_LT(zero, low);
    EXPECT_TRUE(zero.isZero());
    EXPECT_FALSE(low.isZero());
    EXPECT_EQ(low, low);
    EXPECT_NE(low, high);

    std::map<StoreDescID, int> ordered;
    for (int i = 0; i < 64; i++) {
        StoreDescID d;
        d.id[i % 32] = uint8_t(i);
        // Gives the 64 ids distinct first bytes, from 255 down to 192, so no two keys collide in
        // the map. It also overwrites what the previous line stored when i is 0 or 32.
        d.id[0] = uint8_t(255 - i);
        ordered[d] = i;
    }
    const StoreDescID *prev = nullptr;
    for (auto &[d, _] : ordered) {
        if (prev) {
            std::vector<uint8_t> a(prev->id, prev->id + 32), b(d.id, d.id + 32);
            std::reverse(a.begin(), a.end());
            std::reverse(b.begin(), b.end());
            EXPECT_LT(a, b) << "big-endian view read from byte 31";
        }
        // Map keys stay at their address while the map is unchanged, so the pointer is still valid
        // in the next round.
        prev = &d;
    }
}

// The key of a is larger while its hash is smaller, so comparing keys first would reverse the
// result. Once the hashes are equal, the key 9 against 0 makes a the greater one.
TEST(StoreDescID, HashAndKeyOrderIsHashThenKey)
{
    HashAndKey a, b;
    a.hash.id[31] = 1;
    b.hash.id[31] = 2;
    a.key.id[31] = 9;
    EXPECT_LT(a, b) << "hash decides before key";
    b.hash = a.hash;
    EXPECT_GT(a, b);
    b.key = a.key;
    EXPECT_EQ(a, b);
}

TEST(StoreDescID, CalcHashIsSha256)
{
    std::vector<uint8_t> data = testutil::randomBytes(1234, 19);
    StoreDescID d;
    d.calcHash(data.data(), data.size());
    EXPECT_EQ(bytesOf(d), sha256(data.data(), data.size()));
}

// The id is read as a little-endian number and written in base 36 behind a dot, lowest digit
// first. So 36 is 0 + 1 * 36 and becomes .01, and a zero id still gets one digit.
TEST(StoreDescID, FilenameIsBase36LeastSignificantFirst)
{
    struct Case {
        std::vector<std::pair<int, uint8_t>> bytes;
        std::string name;
    } cases[] = {
        {{}, ".0"},
        {{{0, 36}}, ".01"},
        {{{0, 35}}, ".z"},
        {{{0, 1}}, ".1"},
        {{{1, 1}}, ".47"}, // 256 = 7 * 36 + 4
    };
    for (const Case &c : cases) {
        StoreDescID d;
        for (auto [i, v] : c.bytes)
            d.id[i] = v;
        EXPECT_EQ(d.getFilename(), c.name);
    }

    // Random ids against OpenSSL's big numbers.
    std::mt19937 rng(20);
    for (int t = 0; t < 200; t++) {
        StoreDescID d;
        // Filling just the bytes up to a random position gives numbers, and therefore names, of
        // varying length. The first round is overwritten with the largest possible id.
        int top = int(rng() % 32);
        for (int i = 0; i <= top; i++)
            d.id[i] = uint8_t(rng());
        if (t == 0)
            memset(d.id, 0xFF, 32);
        uint8_t be[32];
        // BN_bin2bn reads the most significant byte first, while the id keeps it last, hence the
        // reversed copy.
        std::reverse_copy(d.id, d.id + 32, be);
        BIGNUM *bn = BN_bin2bn(be, 32, nullptr);
        std::string expected = ".";
        do {
            // BN_div_word divides bn in place and returns the remainder, so the digits come out
            // lowest first. Testing for zero after the division makes a zero number yield a single
            // 0.
            BN_ULONG r = BN_div_word(bn, 36);
            expected.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[r]);
        } while (!BN_is_zero(bn));
        BN_free(bn);
        EXPECT_EQ(d.getFilename(), expected);
    }
}

// The derived keys depend on password and salt, not on the flags or the extra word: a and b differ
// in both of those and still share their keys. One added character in the password changes
// secondKey.
TEST(EncryptionDomain, FlagsWordAndDeterminism)
{
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EncryptionDomain a, b, c;
    ASSERT_TRUE(a.generateFromPassword("secret", salt, 0x82, 0));
    ASSERT_TRUE(b.generateFromPassword("secret", salt, 0x42, 7));
    ASSERT_TRUE(c.generateFromPassword("secret!", salt, 0x82, 0));
    EXPECT_EQ(a.flags, 0x82);
    EXPECT_EQ(b.flags, 0x42);
    EXPECT_EQ(b.word, 7u);
    EXPECT_EQ(a.firstKey, b.firstKey);
    EXPECT_EQ(a.secondKey, b.secondKey);
    EXPECT_NE(a.secondKey, c.secondKey);
    EXPECT_NE(a.firstKey, a.secondKey);
    EXPECT_FALSE(a.secondKey.isZero());
}
