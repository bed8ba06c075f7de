// XDR items, RPC headers, NFS handles, times and attribute records: wire
// forms, round trips, and readers that never pass the end of their buffer.
#include "NFSEntry.h"
#include "TestUtil.h"
#include "Xdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::fromHex;
using testutil::toHex;

// Runs a writer into a generous buffer and answers the bytes it produced.
std::string put(const std::function<bool(uint8_t *, uint32_t &, uint32_t)> &writer)
{
    // The 0xCC filler makes a skipped byte visible: a writer that moved pos over its padding
    // without writing zeros would leave "cc" in the hex text.
    Bytes buf(256, 0xCC);
    uint32_t pos = 0;
    // EXPECT is used because ASSERT macros need a function returning void. After a failure the
    // text so far is still returned, and the caller's comparison runs on it.
    EXPECT_TRUE(writer(buf.data(), pos, uint32_t(buf.size())));
    return toHex(buf.data(), pos);
}

// The values are picked so that each narrowing shows in the bytes: size, used, fsid and fileid
// need more than 32 bits, and mtime is not a whole number of microseconds.
NFSFileAttrib sampleAttrib()
{
    NFSFileAttrib a;
    a.type = 1;
    a.mode = 0x81A4;
    a.nlink = 3;
    a.uid = 501;
    a.gid = 20;
    a.size = 0x123456789ull;
    a.used = 0x200000000ull;
    a.blocksize = 4096;
    a.rdevMajor = 7;
    a.rdevMinor = 9;
    // The same device as the pair above, packed into one word. The version 2 record carries this
    // word, the version 3 record carries the pair, so both must be filled in.
    a.rdev = 0x0709;
    a.blocks = 42;
    a.fsid = 0x1122334455667788ull;
    a.fileid = 0xAABBCCDDEEFF0011ull;
    a.atime = {1000, 1500000};
    // 999999999 ns becomes 999999 microseconds in the version 2 form and loses its last 999 ns.
    // The atime above, 1500000 ns, is exactly 1500 microseconds and survives.
    a.mtime = {2000, 999999999};
    a.ctime = {3000, 0};
    return a;
}

// An XDR string is a length word, the bytes, then zeros up to a multiple of four. "hello" takes 4
// + 5 + 3 = 12 bytes, "abcd" needs no padding, and an empty string is the length word alone.
TEST(Xdr, StringWireForms)
{
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutString(b, p, c, "hello"); }),
              "00000005" "68656c6c6f" "000000");
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutString(b, p, c, ""); }), "00000000");
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutString(b, p, c, "abcd"); }),
              "00000004" "61626364");
}

// A false result has two meanings here, told apart by the cut flag. A string too long for the
// output is shortened and the position still moves past the whole item, so reading can go on. A
// malformed item leaves both position and output as they were.
TEST(Xdr, GetStringCutsToCapacity)
{
    struct Case {
        const char *what;
        std::string wire;
        uint32_t capacity;
        bool result;
        bool cut;
        std::string text;
        uint32_t position; // after the call
    };
    // The capacity counts the NUL, so 10 bytes into 5 give "0123", and the position ends at 4 + 10
    // + 2 padding = 16. The length ffffffff would wrap to 0 if rounded up to four in 32 bits, so
    // the bounds check must not rely on that sum.
    const Case cases[] = {
        {"10 bytes into 5", "0000000a" "30313233343536373839" "0000", 5, false, true, "0123", 16},
        {"fits exactly with its NUL", "00000004" "61626364", 5, true, false, "abcd", 8},
        {"one too long", "00000005" "6162636465" "000000", 5, false, true, "abcd", 12},
        {"empty", "00000000", 1, true, false, "", 4},
        {"declared length past the end", "00000009" "6162636465666768", 64, false, false, "untouched", 0},
        {"padding missing", "00000005" "6162636465", 64, false, false, "untouched", 0},
        {"huge length", "ffffffff" "61626364", 64, false, false, "untouched", 0},
        {"no length word", "000000", 64, false, false, "untouched", 0},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        char out[64];
        // Known text in the output lets the malformed cases prove that nothing was stored, not
        // even a leading NUL.
        strcpy(out, "untouched");
        uint32_t pos = 0;
        // Starts as the opposite of the expected value, so the reader has to set the flag in each
        // case, the malformed ones included.
        bool cut = !c.cut;
        EXPECT_EQ(xdrGetString(wire.data(), pos, uint32_t(wire.size()), out, c.capacity, &cut), c.result) << c.what;
        EXPECT_EQ(cut, c.cut) << c.what;
        EXPECT_EQ(std::string(out), c.text) << c.what;
        EXPECT_EQ(pos, c.position) << c.what;
    }
}

// Integers are big-endian on the wire, and a 64-bit value sends its high word first. The readers
// take the end of the buffer as an absolute position, not as a count of bytes left.
TEST(Xdr, Integers)
{
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutUint32(b, p, c, 0x01020304); }),
              "01020304");
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutUint64(b, p, c, 0x0102030405060708ull); }),
              "0102030405060708");
    // 4 + 8 + 1 bytes: both reads succeed and leave one byte, too few for either reader.
    Bytes wire = fromHex("deadbeef" "0000000100000002" "aa");
    uint32_t pos = 0, v32 = 0;
    uint64_t v64 = 0;
    ASSERT_TRUE(xdrGetUint32(wire.data(), pos, uint32_t(wire.size()), v32));
    ASSERT_TRUE(xdrGetUint64(wire.data(), pos, uint32_t(wire.size()), v64));
    EXPECT_EQ(v32, 0xDEADBEEFu);
    EXPECT_EQ(v64, 0x100000002ull);
    EXPECT_EQ(pos, 12u);
    // One byte left: both readers fail and touch nothing.
    v32 = 7;
    v64 = 7;
    EXPECT_FALSE(xdrGetUint32(wire.data(), pos, uint32_t(wire.size()), v32));
    EXPECT_FALSE(xdrGetUint64(wire.data(), pos, uint32_t(wire.size()), v64));
    EXPECT_EQ(v32, 7u);
    EXPECT_EQ(v64, 7u);
    EXPECT_EQ(pos, 12u);
    // A position already past the end.
    pos = 100;
    // With a length of 13 and a position of 100, an unsigned "length minus position" would wrap to
    // a huge number and let the read through. The position must be compared before it is
    // subtracted.
    EXPECT_FALSE(xdrGetUint32(wire.data(), pos, uint32_t(wire.size()), v32));
    EXPECT_EQ(pos, 100u);
}

// The caller passes no version: the writer derives it from the program number, 1 for mount and 2
// for the others tried here. The header is ten words: xid, call marker, RPC version 2, program,
// version, procedure, then two empty auth items of two words each.
TEST(Xdr, CallHeaderVersionByProgram)
{
    struct Case {
        uint32_t program;
        const char *version;
    };
    for (const Case &c : {Case{kRpcProgramMount, "00000001"}, Case{kRpcProgramNfs, "00000002"},
                          Case{100011, "00000002"}}) {
        std::string hex = put([&](uint8_t *b, uint32_t &p, uint32_t cap) {
            return xdrPutCallHeader(b, p, cap, 0x11223344, c.program, 6);
        });
        // Eight hex digits and the terminating NUL.
        char prog[9];
        snprintf(prog, sizeof prog, "%08x", c.program);
        // The leading std::string is what makes the following + operators join text, as two char
        // pointers cannot be added.
        EXPECT_EQ(hex, std::string("11223344" "00000000" "00000002") + prog + c.version +
                           "00000006" "00000000" "00000000" "00000000" "00000000");
    }
}

// The parser reports two kinds of refusal. A complete header that is not an accepted success is
// consumed, so the position is 24, while a header that runs past the buffer leaves the position at
// 0.
TEST(Xdr, ReplyHeaderRoundTripAndParse)
{
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutReplyHeader(b, p, c, 0xCAFE); }),
              "0000cafe" "00000001" "00000000" "00000000" "00000000" "00000000");

    struct Case {
        const char *what;
        std::string wire;
        bool result;
        uint32_t xid;     // expected xid (0x55 when untouched)
        uint32_t position; // after the call
    };
    // The verifier body of 5 bytes is padded to 8, so that header ends at 24 + 8 = 32. The xid is
    // handed out as soon as it is read: the overlong verifier still yields 11 although the
    // position stays at 0. Only a missing xid word leaves the caller's value alone.
    const Case cases[] = {
        {"accepted success", "0000cafe" "00000001" "00000000" "00000000" "00000000" "00000000", true, 0xCAFE, 24},
        {"verifier body skipped with padding",
         "00000007" "00000001" "00000000" "00000001" "00000005" "0102030405000000" "00000000", true, 7, 32},
        {"a call, not a reply", "00000008" "00000000" "00000000" "00000000" "00000000" "00000000", false, 8, 24},
        {"denied", "00000009" "00000001" "00000001" "00000000" "00000000" "00000000", false, 9, 24},
        {"accept status not success", "0000000a" "00000001" "00000000" "00000000" "00000000" "00000001", false,
         10, 24},
        {"verifier longer than the buffer", "0000000b" "00000001" "00000000" "00000001" "7fffffff" "00000000",
         false, 11, 0},
        {"no xid", "000000", false, 0x55, 0},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        uint32_t pos = 0, xid = 0x55;
        EXPECT_EQ(xdrParseReplyHeader(wire.data(), pos, uint32_t(wire.size()), xid), c.result) << c.what;
        EXPECT_EQ(xid, c.xid) << c.what;
        EXPECT_EQ(pos, c.position) << c.what;
    }

    Bytes wire = fromHex("01020304");
    uint32_t pos = 0, xid = 0;
    // The xid can be read alone from the first four bytes, without the rest of a header being
    // there.
    ASSERT_TRUE(xdrGetXid(wire.data(), pos, 4, xid));
    EXPECT_EQ(xid, 0x01020304u);
}

// An auth item is a flavor word, a length word and a body padded to four bytes. The null form is
// two zero words, and the skipper accepts other flavors by stepping over the body.
TEST(Xdr, Auth)
{
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutNullAuth(b, p, c); }), "0000000000000000");
    struct Case {
        std::string wire;
        bool result;
        uint32_t position;
    };
    // A body of 6 bytes ends at 8 + 6 + 2 = 16, and the same item without its two padding bytes is
    // refused. The length fffffffd rounds up to 0 in 32-bit arithmetic and would pass for an empty
    // body if the sum were not guarded.
    const Case cases[] = {
        {"00000001" "00000000", true, 8},
        {"00000001" "00000006" "616263646566" "0000", true, 16},
        {"00000001" "00000006" "616263646566", false, 0},
        {"00000001" "fffffffd" "00000000", false, 0},
        {"00000001", false, 0},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        uint32_t pos = 0;
        EXPECT_EQ(xdrSkipAuth(wire.data(), pos, uint32_t(wire.size())), c.result) << c.wire;
        EXPECT_EQ(pos, c.position) << c.wire;
    }
}

// A handle is 32 bytes: 14 zeros, a 4-byte big-endian id and 14 zeros. Version 3 puts a length
// word of 32 in front, giving 36 bytes.
TEST(Xdr, FileHandles)
{
    // 28 hex digits are 14 bytes.
    const std::string pad(28, '0');
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileHandleV2(b, p, c, 0x01020304); }),
              pad + "01020304" + pad);
    EXPECT_EQ(put([](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileHandleV3(b, p, c, 0x01020304); }),
              "00000020" + pad + "01020304" + pad);

    struct Case {
        const char *what;
        bool v3;
        std::string wire;
        uint32_t id;
        uint32_t position;
    };
    // The readers return the id itself, so failure is the reserved value kXdrBadHandle with the
    // position unmoved. The zeros are checked too: a right-sized handle with 01 as its last byte
    // is refused, and so is a version 3 length other than 32, such as 0x1c.
    const Case cases[] = {
        {"v2", false, pad + "0000abcd" + pad, 0xABCD, 32},
        {"v3", true, "00000020" + pad + "0000abcd" + pad, 0xABCD, 36},
        {"v2 non-zero byte among the first 14", false, "00000000000000000000000001" + pad.substr(2) + "0000abcd" + pad,
         kXdrBadHandle, 0},
        {"v2 non-zero byte among the last 14", false, pad + "0000abcd" + pad.substr(2) + "01", kXdrBadHandle, 0},
        {"v3 length 28", true, "0000001c" + pad + "0000abcd" + pad, kXdrBadHandle, 0},
        {"v2 cut short", false, pad + "0000abcd" + pad.substr(2), kXdrBadHandle, 0},
        {"v3 cut short", true, "00000020" + pad + "0000ab", kXdrBadHandle, 0},
        {"v3 no length", true, "0000", kXdrBadHandle, 0},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        uint32_t pos = 0;
        uint32_t id = c.v3 ? xdrGetFileHandleV3(wire.data(), pos, uint32_t(wire.size()))
                           : xdrGetFileHandleV2(wire.data(), pos, uint32_t(wire.size()));
        EXPECT_EQ(id, c.id) << c.what;
        EXPECT_EQ(pos, c.position) << c.what;
    }
}

// A time is two words, and the versions differ in the second. xdrPutTime divides the nanoseconds
// by 1000 and xdrGetTimeV2 multiplies them back, while xdrPutTimeRaw and xdrGetTime carry them
// unchanged.
TEST(Xdr, Times)
{
    const NFSTime t{5, 1500000};
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutTime(b, p, c, t); }),
              "00000005" "000005dc"); // 5, 1500
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutTimeRaw(b, p, c, t); }),
              "00000005" "0016e360"); // 5, 1500000

    Bytes wire = fromHex("00000005" "000005dc");
    uint32_t pos = 0;
    NFSTime out;
    ASSERT_TRUE(xdrGetTimeV2(wire.data(), pos, 8, out));
    EXPECT_EQ(out.seconds, 5u);
    EXPECT_EQ(out.nseconds, 1500000u);
    pos = 0;
    // The same bytes read without scaling give 1500 ns instead of 1500000, so mixing the two
    // readers is a silent error by a factor of 1000.
    ASSERT_TRUE(xdrGetTime(wire.data(), pos, 8, out));
    EXPECT_EQ(out.nseconds, 1500u);
    pos = 0;
    out = {9, 9};
    // With 7 of 8 bytes the seconds word is complete, yet it must not be stored: the old 9 shows
    // that output is written only when both words are there.
    EXPECT_FALSE(xdrGetTime(wire.data(), pos, 7, out));
    EXPECT_FALSE(xdrGetTimeV2(wire.data(), pos, 7, out));
    EXPECT_EQ(out.seconds, 9u);
    EXPECT_EQ(pos, 0u);
}

// The record is 17 words, 68 bytes, and the round trip loses data by design of the format: 64-bit
// fields keep their low 32 bits and times keep microseconds.
TEST(Xdr, FileAttribV2RoundTrip)
{
    NFSFileAttrib a = sampleAttrib();
    Bytes buf(68);
    uint32_t pos = 0;
    ASSERT_TRUE(xdrPutFileAttribV2(buf.data(), pos, 68, a));
    ASSERT_EQ(pos, 68u);
    // Traced from the sample: size 0x123456789 becomes 23456789, fsid keeps 55667788, fileid keeps
    // eeff0011, and the mtime fraction 999999999 / 1000 is 999999, or 0f423f.
    EXPECT_EQ(toHex(buf.data(), 68),
              "00000001" "000081a4" "00000003" "000001f5" "00000014" "23456789" "00001000" "00000709" "0000002a"
              "55667788" "eeff0011" "000003e8" "000005dc" "000007d0" "000f423f" "00000bb8" "00000000");

    NFSFileAttrib out;
    // Markers in fields the version 2 record does not carry. A reader that cleared the whole
    // structure first would erase them.
    out.used = 77;
    out.rdevMajor = 78;
    pos = 0;
    ASSERT_TRUE(xdrGetFileAttribV2(buf.data(), pos, 68, out));
    EXPECT_EQ(pos, 68u);
    EXPECT_EQ(out.type, a.type);
    EXPECT_EQ(out.mode, a.mode);
    EXPECT_EQ(out.nlink, a.nlink);
    EXPECT_EQ(out.uid, a.uid);
    EXPECT_EQ(out.gid, a.gid);
    EXPECT_EQ(out.size, 0x23456789u) << "widened from the low 32 bits";
    EXPECT_EQ(out.blocksize, a.blocksize);
    EXPECT_EQ(out.rdev, a.rdev);
    EXPECT_EQ(out.blocks, a.blocks);
    EXPECT_EQ(out.fsid, 0x55667788u);
    EXPECT_EQ(out.fileid, 0xEEFF0011u);
    EXPECT_EQ(out.atime.nseconds, 1500000u);
    EXPECT_EQ(out.mtime.nseconds, 999999000u) << "microseconds keep no nanoseconds";
    EXPECT_EQ(out.ctime.seconds, 3000u);
    EXPECT_EQ(out.used, 77u) << "version 3 fields stay as they were";
    EXPECT_EQ(out.rdevMajor, 78u);
}

// Version 3 sends size, used, fsid and fileid as full 64-bit values and times in nanoseconds, and
// leaves out blocksize, blocks and the packed rdev. The record is 84 bytes, and the post-op form
// puts a presence word of 1 before it.
TEST(Xdr, FileAttribV3AndWcc)
{
    NFSFileAttrib a = sampleAttrib();
    const std::string fattr3 = "00000001" "000081a4" "00000003" "000001f5" "00000014" "0000000123456789"
                               "0000000200000000" "00000007" "00000009" "1122334455667788" "aabbccddeeff0011"
                               "000003e8" "0016e360" "000007d0" "3b9ac9ff" "00000bb8" "00000000";
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileAttribV3(b, p, c, a, false); }),
              fattr3);
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutPostOpAttr(b, p, c, a); }),
              "00000001" + fattr3);

    // Fractions as small as 2 and 4 ns would turn into 0 if this writer scaled to microseconds.
    NFSWccAttr w{0x100000001ull, {1, 2}, {3, 4}};
    const std::string wcc = "0000000100000001" "00000001" "00000002" "00000003" "00000004";
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutWccAttr(b, p, c, w, false); }), wcc);
    // The last argument adds the presence word, so 24 bytes become 28.
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutWccAttr(b, p, c, w, true); }),
              "00000001" + wcc);
}

// Version 2 has no presence flags: the record is always eight words, and a word of all ones means
// "leave this alone". Zero is therefore a real value and must not be taken for unset.
TEST(Xdr, SetAttribV2)
{
    NFSSetAttrib s;
    s.mode = 0644;
    // The top bit is set, so a path through a signed 32-bit integer would widen it to a wrong
    // 64-bit size.
    s.size = 0xC0000000u;
    s.atime = {10, 5000};
    // uid, gid and mtime stay unset: all-ones words pass through.
    EXPECT_EQ(put([&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutSetAttribV2(b, p, c, s); }),
              "000001a4" "ffffffff" "ffffffff" "c0000000" "0000000a" "00000005" "ffffffff" "ffffffff");

    struct Case {
        const char *what;
        std::string wire;
        uint64_t size;
    };
    // The size widens from 32 to 64 bits, so ffffffff needs a case of its own: it must become
    // kUnset64, not a size of 4294967295 bytes.
    const Case cases[] = {
        {"3 GiB is unsigned", "000001a4ffffffffffffffff" "c0000000" "0000000a00000005" "ffffffffffffffff",
         0xC0000000ull},
        {"all ones is unset", "000001a4ffffffffffffffff" "ffffffff" "0000000a00000005" "ffffffffffffffff",
         NFSSetAttrib::kUnset64},
        {"zero truncates", "000001a4ffffffffffffffff" "00000000" "0000000a00000005" "ffffffffffffffff", 0},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        NFSSetAttrib out;
        uint32_t pos = 0;
        ASSERT_TRUE(xdrGetSetAttribV2(wire.data(), pos, uint32_t(wire.size()), out)) << c.what;
        EXPECT_EQ(pos, 32u);
        EXPECT_EQ(out.mode, 0644u);
        EXPECT_EQ(out.uid, NFSSetAttrib::kUnset32);
        EXPECT_EQ(out.size, c.size) << c.what;
        EXPECT_EQ(out.atime.seconds, 10u);
        // The wire holds 5 microseconds, which come back as 5000 ns.
        EXPECT_EQ(out.atime.nseconds, 5000u);
        EXPECT_EQ(out.mtime.seconds, NFSSetAttrib::kUnset32);
    }
}

// Each version 3 field has a selector word in front, and an absent field takes no further room, so
// the record length varies. Six selectors alone are 24 bytes.
TEST(Xdr, SetAttribV3)
{
    struct Case {
        const char *what;
        std::string wire;
        uint32_t mode;
        uint64_t size;
        NFSTime atime;
        NFSTime mtime;
        uint32_t position;
    };
    const uint32_t U = NFSSetAttrib::kUnset32;
    // Lengths add up from the 24 bytes of selectors: a size adds 8 and gives 32, a mode and two
    // client times add 4 + 8 + 8 and give 44. Time selector 2 is followed by a time, while 0 and 1
    // are followed by nothing. A mode selector of 2 counts as absent, so no mode word is consumed
    // after it.
    const Case cases[] = {
        {"set_size TRUE with 0 truncates", "00000000" "00000000" "00000000" "00000001" "0000000000000000"
                                           "00000000" "00000000",
         U, 0, {U, U}, {U, U}, 32},
        {"set_size FALSE", "00000000" "00000000" "00000000" "00000000" "00000000" "00000000", U,
         NFSSetAttrib::kUnset64, {U, U}, {U, U}, 24},
        {"mode and client times", "00000001" "000001ed" "00000000" "00000000" "00000000"
                                  "00000002" "0000000100000002" "00000002" "0000000300000004",
         0755, NFSSetAttrib::kUnset64, {1, 2}, {3, 4}, 44},
        {"server time leaves the time unset", "00000000" "00000000" "00000000" "00000000" "00000001" "00000001",
         U, NFSSetAttrib::kUnset64, {U, U}, {U, U}, 24},
        {"a boolean other than TRUE is false", "00000002" "00000000" "00000000" "00000000" "00000000" "00000000",
         U, NFSSetAttrib::kUnset64, {U, U}, {U, U}, 24},
    };
    for (const Case &c : cases) {
        Bytes wire = fromHex(c.wire);
        NFSSetAttrib out;
        out.uid = 5; // replaced as a whole
        uint32_t pos = 0;
        ASSERT_TRUE(xdrGetSetAttribV3(wire.data(), pos, uint32_t(wire.size()), out)) << c.what;
        EXPECT_EQ(pos, c.position) << c.what;
        EXPECT_EQ(out.mode, c.mode) << c.what;
        EXPECT_EQ(out.uid, U) << c.what;
        EXPECT_EQ(out.size, c.size) << c.what;
        EXPECT_EQ(out.atime.seconds, c.atime.seconds) << c.what;
        EXPECT_EQ(out.atime.nseconds, c.atime.nseconds) << c.what;
        EXPECT_EQ(out.mtime.seconds, c.mtime.seconds) << c.what;
        EXPECT_EQ(out.mtime.nseconds, c.mtime.nseconds) << c.what;
    }
}

// An entry is a fileid, a name and a cookie in a row. The constructor decodes it and advances the
// caller's position, so consecutive entries are read by passing the same variable again.
TEST(Xdr, EntryDecode)
{
    // Longer than the 1023 characters an entry keeps, and a multiple of four, so it has no
    // padding.
    std::string longName(1500, 'n');
    Bytes buf(2048);
    uint32_t pos = 0;
    const uint32_t cap = uint32_t(buf.size());
    ASSERT_TRUE(xdrPutUint32(buf.data(), pos, cap, 77));
    ASSERT_TRUE(xdrPutString(buf.data(), pos, cap, "file.txt"));
    ASSERT_TRUE(xdrPutUint32(buf.data(), pos, cap, 1234));
    // 4 + (4 + 8) + 4 = 20, the end of the first entry.
    const uint32_t second = pos;
    ASSERT_TRUE(xdrPutUint32(buf.data(), pos, cap, 78));
    ASSERT_TRUE(xdrPutString(buf.data(), pos, cap, longName.c_str()));
    ASSERT_TRUE(xdrPutUint32(buf.data(), pos, cap, 99));
    const uint32_t end = pos;

    uint32_t at = 0;
    NFSEntry e(new NFSFileAttrib(), buf.data(), at, end);
    EXPECT_EQ(at, second);
    EXPECT_EQ(e.fileid, 77u);
    EXPECT_EQ(e.name, "file.txt");
    EXPECT_EQ(e.cookie, 1234u);
    EXPECT_NE(e.attributes, nullptr);

    NFSEntry e2(nullptr, buf.data(), at, end);
    EXPECT_EQ(at, end) << "the position moves past the whole long name";
    EXPECT_EQ(e2.name, longName.substr(0, 1023));
    // The cookie follows the name, so reading 99 shows that a shortened name does not stop the
    // decoding or misplace what comes after.
    EXPECT_EQ(e2.cookie, 99u);

    // Cut anywhere short of its end, the entry does not decode and the position stays.
    for (uint32_t len = second; len < end; len++) {
        uint32_t p = second;
        // A constructor has no result to return, so failure shows as an unmoved position, an empty
        // name and a zero fileid. The bytes after len are the rest of a valid entry: a decoder
        // ignoring len would succeed and be caught here.
        NFSEntry bad(nullptr, buf.data(), p, len);
        ASSERT_EQ(p, second) << len;
        ASSERT_TRUE(bad.name.empty()) << len;
        ASSERT_EQ(bad.fileid, 0u) << len;
    }
}

// Writers fail rather than pass their capacity, and write nothing outside it.
TEST(Xdr, WritersRespectCapacity)
{
    NFSFileAttrib a = sampleAttrib();
    NFSSetAttrib s;
    NFSWccAttr w;
    const NFSTime t{1, 2};
    using Writer = std::function<bool(uint8_t *, uint32_t &, uint32_t)>;
    struct Case {
        const char *what;
        // The exact number of bytes the item takes. Each smaller capacity must fail and this one
        // must succeed.
        uint32_t size;
        Writer writer;
    };
    // The lambdas hold references to the locals above, which outlive the table. Adding a writer
    // needs its exact size: the call header is 10 words, so 40, and the post-op form is 4 + 84 =
    // 88.
    const Case cases[] = {
        {"u32", 4, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutUint32(b, p, c, 1); }},
        {"u64", 8, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutUint64(b, p, c, 1); }},
        {"string", 12, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutString(b, p, c, "hello"); }},
        {"null auth", 8, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutNullAuth(b, p, c); }},
        {"call header", 40, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutCallHeader(b, p, c, 1, 2, 3); }},
        {"reply header", 24, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutReplyHeader(b, p, c, 1); }},
        {"handle v2", 32, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileHandleV2(b, p, c, 1); }},
        {"handle v3", 36, [](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileHandleV3(b, p, c, 1); }},
        {"time v2", 8, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutTime(b, p, c, t); }},
        {"time v3", 8, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutTimeRaw(b, p, c, t); }},
        {"fattr", 68, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileAttribV2(b, p, c, a); }},
        {"fattr3", 84, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutFileAttribV3(b, p, c, a, false); }},
        {"post-op attr", 88, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutPostOpAttr(b, p, c, a); }},
        {"wcc attr", 28, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutWccAttr(b, p, c, w, true); }},
        {"sattr", 32, [&](uint8_t *b, uint32_t &p, uint32_t c) { return xdrPutSetAttribV2(b, p, c, s); }},
    };
    for (const Case &c : cases) {
        // Starting at 4 proves that the capacity is an absolute end and not the room left: a u32
        // at position 4 must fail with capacity 4, though four bytes would fit if the count began
        // there.
        for (uint32_t start : {0u, 4u}) {
            for (uint32_t cap = start; cap < start + c.size; cap++) {
                // The 8 spare bytes keep a small overrun inside memory that is compared below.
                Bytes buf(start + c.size + 8, 0xCC);
                uint32_t pos = start;
                ASSERT_FALSE(c.writer(buf.data(), pos, cap)) << c.what << " cap " << cap;
                ASSERT_EQ(pos, start) << c.what;
                // Items made of several parts must check the total before the first byte: one that
                // wrote its leading words and then ran out of room would fail here, even if it put
                // the position back.
                ASSERT_EQ(Bytes(buf.begin() + start, buf.end()), Bytes(c.size + 8, 0xCC))
                    << c.what << ": nothing written";
            }
            // No spare bytes this time: the item has to fit exactly, which also confirms the size
            // in the table.
            Bytes buf(start + c.size);
            uint32_t pos = start;
            ASSERT_TRUE(c.writer(buf.data(), pos, start + c.size)) << c.what;
            ASSERT_EQ(pos, start + c.size) << c.what;
        }
    }
}

// Every reader given a well-formed item cut at every shorter length fails
// without moving or writing its output; sanitizers catch any read past the cut.
TEST(Xdr, ReadersFailOnEveryTruncation)
{
    NFSFileAttrib a = sampleAttrib();
    Bytes fattr(68), sattr2(32), reply(32), handle3(36), handle2(32), str(20), auth(16);
    uint32_t p = 0;
    ASSERT_TRUE(xdrPutFileAttribV2(fattr.data(), p, 68, a));
    NFSSetAttrib s;
    s.size = 5;
    p = 0;
    ASSERT_TRUE(xdrPutSetAttribV2(sattr2.data(), p, 32, s));
    // The 4-byte verifier body makes some of the cuts fall inside it. The assignment also sets the
    // vector's length, 28 bytes, which the loop below relies on.
    reply = fromHex("00000007" "00000001" "00000000" "00000001" "00000004" "01020304" "00000000");
    p = 0;
    ASSERT_TRUE(xdrPutFileHandleV3(handle3.data(), p, 36, 9));
    p = 0;
    ASSERT_TRUE(xdrPutFileHandleV2(handle2.data(), p, 32, 9));
    p = 0;
    ASSERT_TRUE(xdrPutString(str.data(), p, 20, "hello, world"));
    // Only 4 + 12 = 16 of the 20 bytes are used. Without the trim, the whole-item check would see
    // a position short of the end, and cuts at 16 to 19 would wrongly be expected to fail.
    str.resize(p);
    auth = fromHex("00000001" "00000006" "616263646566" "0000");
    // Each optional field is present, 60 bytes in all, so the cuts fall in each selector and each
    // value.
    Bytes sattr3 = fromHex("00000001" "000001ed" "00000001" "00000005" "00000001" "00000006" "00000001"
                           "0000000000000007" "00000002" "0000000100000002" "00000002" "0000000300000004");

    using Reader = std::function<bool(const uint8_t *, uint32_t &, uint32_t)>;
    struct Case {
        const char *what;
        // A reference, so the vectors must be complete before the table is built and must outlive
        // it.
        const Bytes &wire;
        // Answers true when the read succeeded or the output was touched, so a single EXPECT_FALSE
        // below covers both.
        Reader reader;
    };
    const Case cases[] = {
        {"fattr", fattr,
         [](const uint8_t *b, uint32_t &p, uint32_t l) {
             NFSFileAttrib o;
             // The type is the first word on the wire, so it is the field a reader storing values
             // as it goes would overwrite first.
             o.type = 99;
             bool ok = xdrGetFileAttribV2(b, p, l, o);
             return ok || o.type != 99;
         }},
        {"sattr", sattr2,
         [](const uint8_t *b, uint32_t &p, uint32_t l) {
             NFSSetAttrib o;
             o.mode = 99;
             bool ok = xdrGetSetAttribV2(b, p, l, o);
             return ok || o.mode != 99;
         }},
        {"sattr3", sattr3,
         [](const uint8_t *b, uint32_t &p, uint32_t l) {
             NFSSetAttrib o;
             // The reader replaces the structure as a whole on success. Resetting it before the
             // input is known to be complete would wipe this marker.
             o.mode = 99;
             bool ok = xdrGetSetAttribV3(b, p, l, o);
             return ok || o.mode != 99;
         }},
        {"reply header", reply,
         [](const uint8_t *b, uint32_t &p, uint32_t l) {
             // Left out of the verdict, since the parser hands out the xid even when the rest of
             // the header is cut off.
             uint32_t xid;
             return xdrParseReplyHeader(b, p, l, xid);
         }},
        {"handle v3", handle3,
         [](const uint8_t *b, uint32_t &p, uint32_t l) { return xdrGetFileHandleV3(b, p, l) != kXdrBadHandle; }},
        {"handle v2", handle2,
         [](const uint8_t *b, uint32_t &p, uint32_t l) { return xdrGetFileHandleV2(b, p, l) != kXdrBadHandle; }},
        {"string", str,
         [](const uint8_t *b, uint32_t &p, uint32_t l) {
             char out[32];
             // Starts true, so a reader that fails without clearing the flag is reported as well.
             bool cut = true;
             return xdrGetString(b, p, l, out, sizeof out, &cut) || cut;
         }},
        {"auth", auth, [](const uint8_t *b, uint32_t &p, uint32_t l) { return xdrSkipAuth(b, p, l); }},
    };
    for (const Case &c : cases) {
        uint32_t pos = 0;
        // The uncut item has to pass first. Otherwise a malformed sample would make all the
        // truncation checks succeed for the wrong reason.
        ASSERT_TRUE(c.reader(c.wire.data(), pos, uint32_t(c.wire.size()))) << c.what << " whole";
        ASSERT_EQ(pos, c.wire.size()) << c.what;
        for (uint32_t len = 0; len < c.wire.size(); len++) {
            // A copy of exactly len bytes, so that ASan reports any read past it.
            std::vector<uint8_t> cutCopy(c.wire.begin(), c.wire.begin() + len);
            uint32_t at = 0;
            EXPECT_FALSE(c.reader(cutCopy.data(), at, len)) << c.what << " len " << len;
            EXPECT_EQ(at, 0u) << c.what << " len " << len;
        }
    }
}

} // namespace
