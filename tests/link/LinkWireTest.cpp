// The device protocol's frames against literal bytes typed from the protocol's
// definition (not produced by our writers): error replies and error frames,
// the header verdicts, every reply code, strings, the two list records and the
// list frames at their split points; then the readers against short input.
#include "BigEndian.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace devlink;

namespace {

// Hex with blanks between words for legibility.
std::vector<uint8_t> hex(const std::string &text)
{
    // Only the blank is dropped, so a frame literal must hold an even number of hex digits and no
    // other separator.
    std::string digits;
    for (char ch : text)
        if (ch != ' ')
            digits += ch;
    return testutil::fromHex(digits);
}

// Bytes are compared as hex text, so a mismatch prints both frames readably and a difference in
// length fails as well.
std::string asHex(const uint8_t *p, size_t n)
{
    return testutil::toHex(p, n);
}

// Each builder writes a whole frame and returns its length, or returns 0 when the capacity is too
// small. An RPC error keeps the ordinary magic 02e5ff02 and code 0, while an error frame has the
// magic 02e50000; both carry their error word after the code. The bare error stops after the code
// and is 12 bytes long, not 16.
TEST(LinkWire, ErrorRepliesAreTheLiteralFrames)
{
    struct Case {
        const char *name;
        // The lambdas capture nothing, so they convert to this plain function pointer. The error
        // word is fixed inside each lambda, which lets builders with and without such an argument
        // share one table.
        uint32_t (*build)(uint8_t *, uint32_t);
        const char *frame;
    };
    const Case cases[] = {
        {"RPC_ERR 1 before a session", [](uint8_t *b, uint32_t c) { return buildRpcError(b, c, 1); },
         "02e5ff02 00000010 00000000 00000001"},
        {"RPC_ERR 63 without a store", [](uint8_t *b, uint32_t c) { return buildRpcError(b, c, 63); },
         "02e5ff02 00000010 00000000 0000003f"},
        {"RPC_ERR 0", [](uint8_t *b, uint32_t c) { return buildRpcError(b, c, 0); },
         "02e5ff02 00000010 00000000 00000000"},
        {"bare RPC_ERR", [](uint8_t *b, uint32_t c) { return buildBareRpcError(b, c); }, "02e5ff02 0000000c 00000000"},
        {"error frame 0", [](uint8_t *b, uint32_t c) { return buildErrorFrame(b, c, 0); },
         "02e50000 00000010 00000000 00000000"},
        {"error frame 2", [](uint8_t *b, uint32_t c) { return buildErrorFrame(b, c, 2); },
         "02e50000 00000010 00000000 00000002"},
        {"error frame 3", [](uint8_t *b, uint32_t c) { return buildErrorFrame(b, c, 3); },
         "02e50000 00000010 00000000 00000003"},
    };
    for (const Case &c : cases) {
        uint8_t buf[64];
        std::vector<uint8_t> want = hex(c.frame);
        // The returned length goes straight into the comparison, so a builder that wrote the right
        // bytes but reported a wrong length would fail. The second call offers one byte less than
        // the frame needs: 15 for the 16-byte frames, 11 for the bare one.
        uint32_t n = c.build(buf, sizeof(buf));
        EXPECT_EQ(asHex(buf, n), asHex(want.data(), want.size())) << c.name;
        // Too small a buffer builds nothing.
        EXPECT_EQ(c.build(buf, uint32_t(want.size() - 1)), 0u) << c.name;
    }
}

// The upper 16 bits must be 0x02E5, bits 15 to 8 are ignored, and the low byte is the version, of
// which only 2 is taken. The family decides first: 0x02FFE502 ends in version byte 2 and is still
// BadHeader. An error frame's own magic, 0x02E50000, belongs to the family but has version byte 0,
// so it comes out as BadVersion.
TEST(LinkWire, HeaderVerdictsAndTheirErrorFrames)
{
    struct Case {
        const char *name;
        uint32_t magic;
        HeaderVerdict verdict;
        const char *errorFrame; // "" for a frame
    };
    const Case cases[] = {
        {"normal", 0x02E5FF02, HeaderVerdict::Frame, ""},
        {"version 2, bits 15-8 zero", 0x02E50002, HeaderVerdict::Frame, ""},
        {"version 2, bits 15-8 0xAB", 0x02E5AB02, HeaderVerdict::Frame, ""},
        {"version byte 0", 0x02E5FF00, HeaderVerdict::BadVersion, "02e50000 00000010 00000000 00000002"},
        {"version byte 1", 0x02E5FF01, HeaderVerdict::OldVersion, "02e50000 00000010 00000000 00000003"},
        {"version byte 3", 0x02E5FF03, HeaderVerdict::BadVersion, "02e50000 00000010 00000000 00000002"},
        {"version byte 0xFF", 0x02E5FFFF, HeaderVerdict::BadVersion, "02e50000 00000010 00000000 00000002"},
        {"foreign family", 0x12345678, HeaderVerdict::BadHeader, "02e50000 00000010 00000000 00000000"},
        {"an error frame sent to us", 0x02E50000, HeaderVerdict::BadVersion, "02e50000 00000010 00000000 00000002"},
        {"byte-swapped magic", 0x02FFE502, HeaderVerdict::BadHeader, "02e50000 00000010 00000000 00000000"},
    };
    for (const Case &c : cases) {
        // A verdict other than Frame is turned into an error word by errorWordFor, and that word
        // fills the last four bytes of the error frame: BadHeader gives 0, BadVersion 2 and
        // OldVersion 3.
        HeaderVerdict v = checkHeader(c.magic);
        EXPECT_EQ(int(v), int(c.verdict)) << c.name;
        if (v == HeaderVerdict::Frame)
            continue;
        // The buffer is exactly as long as an error frame, so this also shows that a capacity
        // equal to the frame is enough.
        uint8_t buf[16];
        std::vector<uint8_t> want = hex(c.errorFrame);
        ASSERT_EQ(buildErrorFrame(buf, sizeof(buf), errorWordFor(v)), 16u) << c.name;
        EXPECT_EQ(asHex(buf, 16), asHex(want.data(), want.size())) << c.name;
    }
}

// Three independent questions are asked about a code: which reply code answers it, whether it
// passes before authentication, and whether it needs the store. The answers do not imply each
// other: 24 passes early and is a store call, 86 passes early but has no reply code, and 80 and 94
// share reply 81. Some reply codes, such as 48 and 50, also count as store calls when they arrive
// as calls, yet have no reply code.
TEST(LinkWire, EveryCallHasItsReplyCodeAndAdmission)
{
    struct Case {
        uint32_t call, reply;
        bool beforeAuth, store;
    };
    // reply 0: answered by a bare RPC_ERR or by nothing.
    const Case cases[] = {
        {0, 0, false, false},    {1, 41, false, true},    {2, 42, false, true},    {3, 43, false, true},
        {4, 44, false, true},    {5, 45, false, true},    {6, 46, false, true},    {7, 47, false, true},
        {8, 48, false, true},    {9, 0, false, true},     {10, 50, false, true},   {11, 0, false, true},
        {12, 52, false, true},   {13, 53, false, true},   {14, 54, false, true},   {15, 55, false, true},
        {16, 56, false, true},   {17, 0, false, true},    {18, 58, false, true},   {19, 0, false, true},
        {20, 60, false, true},   {21, 61, false, true},   {22, 93, false, true},   {23, 0, false, true},
        {24, 62, true, true},    {25, 64, true, false},   {26, 65, false, true},   {27, 66, true, false},
        {28, 67, false, true},   {29, 68, false, true},   {30, 69, false, true},   {31, 0, false, false},
        {41, 0, false, false},   {48, 0, false, true},    {50, 0, false, true},    {56, 0, false, true},
        {58, 0, false, true},    {80, 81, true, false},   {81, 0, false, false},   {82, 83, true, false},
        {84, 85, true, false},   {86, 0, true, false},    {88, 89, true, false},   {94, 81, true, false},
        {100, 101, true, false}, {102, 103, false, false}, {104, 105, true, false}, {0xFFFFFFFF, 0, false, false},
    };
    // The count guards the table itself: a row whose beforeAuth flag is changed along with the
    // code it tests still fails here unless the total is changed too.
    int admitted = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(replyCodeFor(c.call), c.reply) << "call " << c.call;
        EXPECT_EQ(passesBeforeAuth(c.call), c.beforeAuth) << "call " << c.call;
        EXPECT_EQ(isStoreCall(c.call), c.store) << "call " << c.call;
        admitted += c.beforeAuth;
    }
    EXPECT_EQ(admitted, 11);
    // The session calls: the eleven admitted codes but 24, plus 102.
    for (uint32_t code = 0; code < 300; code++) {
        // The sweep runs over codes 0 to 299, so a code missing from the table cannot quietly
        // become a session call. Code 102 is the one that is a session call without passing before
        // authentication.
        bool session = code == 25 || code == 27 || code == 80 || code == 82 || code == 84 || code == 86 ||
                       code == 88 || code == 94 || code == 100 || code == 102 || code == 104;
        EXPECT_EQ(isSessionCall(code), session) << "call " << code;
        // No code may be both kinds, otherwise a call would be claimed by the session handling and
        // by the store handling at once.
        EXPECT_FALSE(session && isStoreCall(code)) << "call " << code;
    }
}

TEST(LinkWire, ReplyWordsAreBuiltBehindTheHeader)
{
    uint8_t buf[64];
    const uint32_t w[] = {0xFFFFFFFE, 0xFFFFFFFF}; // {66, -2, -1}: a GUID mismatch
    // The length counts the header: 12 bytes plus two words of 4 make 20, which is 0x14, and code
    // 66 is 0x42. Negative results travel as two's complement, so -2 becomes fffffffe.
    uint32_t n = buildWords(buf, sizeof(buf), 66, w, 2);
    EXPECT_EQ(asHex(buf, n), "02e5ff02" "00000014" "00000042" "fffffffe" "ffffffff");
    // A finished frame can be no shorter than its 12-byte header and no longer than the buffer: 11
    // and 65 lie just outside for this 64-byte one.
    EXPECT_FALSE(finishFrame(buf, sizeof(buf), 11));
    EXPECT_FALSE(finishFrame(buf, sizeof(buf), 65));
}

TEST(LinkWire, StringsAreCountedCutAtZeroAndPaddedOnlyAtTheEnd)
{
    // count 5: "ab", a zero, "cd"; then a word that must still be found.
    std::vector<uint8_t> body = hex("00000005 6162006364 00000007");
    uint32_t at = 0, word = 0;
    std::string s = "unchanged";
    ASSERT_TRUE(getString(body.data(), at, uint32_t(body.size()), s));
    EXPECT_EQ(s, "ab");
    // The position moves by the count, not by the length of the text kept: 4 bytes of count plus 5
    // of content make 9, although only "ab" came out. Moving by the shorter length would make the
    // next word start in the middle of "cd". No padding is skipped either, since the 7 stands
    // directly behind the string.
    EXPECT_EQ(at, 9u);
    ASSERT_TRUE(getU32(body.data(), at, uint32_t(body.size()), word));
    EXPECT_EQ(word, 7u);

    // A count beyond the bytes left: nothing read, nothing moved.
    std::vector<uint8_t> shortBody = hex("00000006 6162636465");
    at = 0;
    s = "unchanged";
    EXPECT_FALSE(getString(shortBody.data(), at, uint32_t(shortBody.size()), s));
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(s, "unchanged");
    // Adding this count to the position would wrap in 32 bits: 4 + 0xFFFFFFFF gives 3, which looks
    // as if it fitted. The reader has to compare the count with the bytes that are left.
    std::vector<uint8_t> huge = hex("ffffffff 61");
    EXPECT_FALSE(getString(huge.data(), at, uint32_t(huge.size()), s));

    uint8_t buf[32];
    uint32_t pos = 0;
    // The last argument asks for zeros up to the next multiple of four. Five characters take 4 + 5
    // = 9 bytes without it and 4 + 8 = 12 with it, while the count stays 5 in both.
    ASSERT_TRUE(putString(buf, pos, sizeof(buf), "abcde", false));
    EXPECT_EQ(asHex(buf, pos), "000000056162636465");
    pos = 0;
    ASSERT_TRUE(putString(buf, pos, sizeof(buf), "abcde", true));
    EXPECT_EQ(asHex(buf, pos), "000000056162636465000000");
    pos = 0;
    // Eight bytes would hold the count but not the text. The position must stay at 0, so that a
    // caller does not send a count without its string.
    EXPECT_FALSE(putString(buf, pos, 8, "abcde", false));
    EXPECT_EQ(pos, 0u);
}

// A chunk record is 32 + 4 + 4 + 3 = 43 bytes and a handle record 8 + 4 + 4 + 1 = 17, both
// big-endian and without padding. Writer and parser are each held against the typed bytes, because
// a mere round trip would pass if both had the same mistake.
TEST(LinkWire, ListRecordsAreTheLiteralBytes)
{
    ExtStoreDescID chunk;
    // Ascending bytes make each position of the ID different, so a reversed or shifted copy shows.
    for (int i = 0; i < 32; i++)
        chunk.id.id[i] = uint8_t(i);
    chunk.revID = 0x01020304;
    chunk.refCount = 5;
    chunk.size = 0x12345678; // only the low 24 bits travel
    const char *chunkHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f 01020304 00000005 345678";
    ExtHandleDesc handle(0x0102030405060708ull, 9, 0x5F000000, true);
    const char *handleHex = "0102030405060708 00000009 5f000000 01";

    uint8_t buf[64];
    uint32_t pos = 0;
    ASSERT_TRUE(writeExtStoreDescID(buf, sizeof(buf), pos, chunk));
    std::vector<uint8_t> want = hex(chunkHex);
    EXPECT_EQ(asHex(buf, pos), asHex(want.data(), want.size()));
    ExtStoreDescID back;
    uint32_t at = 0;
    ASSERT_TRUE(parseExtStoreDescID(want.data(), uint32_t(want.size()), at, back));
    EXPECT_EQ(at, 43u);
    EXPECT_TRUE(back.id == chunk.id);
    EXPECT_EQ(back.revID, chunk.revID);
    EXPECT_EQ(back.refCount, 5u);
    // Compared with a literal and not with chunk.size, because the top byte 0x12 is lost on the
    // wire and the two differ.
    EXPECT_EQ(back.size, 0x345678u);

    pos = 0;
    ASSERT_TRUE(writeExtHandleDesc(buf, sizeof(buf), pos, handle));
    want = hex(handleHex);
    EXPECT_EQ(asHex(buf, pos), asHex(want.data(), want.size()));
    ExtHandleDesc hb;
    at = 0;
    ASSERT_TRUE(parseExtHandleDesc(want.data(), uint32_t(want.size()), at, hb));
    EXPECT_EQ(hb.handleID, handle.handleID);
    EXPECT_EQ(hb.revID, 9u);
    EXPECT_EQ(hb.timestamp, 0x5F000000u);
    EXPECT_TRUE(hb.deleted);
}

// Each reader or writer gets a length one byte short, then a position past the end, then exactly
// enough room. Callers rely on a refusal leaving the position alone and on a success moving it by
// the item's full size.
TEST(LinkWire, ReadersAndWritersRefusePartialItemsAndStayPut)
{
    struct Case {
        const char *name;
        uint32_t size;
        // One signature for all ten. getU32 and putU32 take the position before the length while
        // the others take it after, so the lambdas also put the arguments in order.
        bool (*run)(uint8_t *buf, uint32_t len, uint32_t &pos);
    };
    const Case cases[] = {
        {"u32", 4, [](uint8_t *b, uint32_t l, uint32_t &p) { uint32_t v; return getU32(b, p, l, v); }},
        {"u64", 8, [](uint8_t *b, uint32_t l, uint32_t &p) { uint64_t v; return parseRPCUint64(b, l, p, v); }},
        {"id", 32, [](uint8_t *b, uint32_t l, uint32_t &p) { StoreDescID v; return parseRPCStoreDescID(b, l, p, v); }},
        {"chunk record", 43,
         [](uint8_t *b, uint32_t l, uint32_t &p) { ExtStoreDescID v; return parseExtStoreDescID(b, l, p, v); }},
        {"handle record", 17,
         [](uint8_t *b, uint32_t l, uint32_t &p) { ExtHandleDesc v; return parseExtHandleDesc(b, l, p, v); }},
        {"put u32", 4, [](uint8_t *b, uint32_t l, uint32_t &p) { return putU32(b, p, l, 1); }},
        {"put u64", 8, [](uint8_t *b, uint32_t l, uint32_t &p) { return writeRPCUint64(b, l, p, 1); }},
        {"put id", 32, [](uint8_t *b, uint32_t l, uint32_t &p) { return writeRPCStoreDescID(b, l, p, StoreDescID()); }},
        {"put chunk record", 43,
         [](uint8_t *b, uint32_t l, uint32_t &p) { return writeExtStoreDescID(b, l, p, ExtStoreDescID()); }},
        {"put handle record", 17,
         [](uint8_t *b, uint32_t l, uint32_t &p) { return writeExtHandleDesc(b, l, p, ExtHandleDesc()); }},
    };
    for (const Case &c : cases) {
        uint8_t buf[64] = {};
        // Start 3 shows that items may begin at an unaligned offset and that the check counts from
        // the position, not from the start of the buffer. The largest record then ends at 3 + 43 =
        // 46, well inside the 64 bytes.
        for (uint32_t start : {0u, 3u}) {
            uint32_t pos = start;
            EXPECT_FALSE(c.run(buf, start + c.size - 1, pos)) << c.name;
            EXPECT_EQ(pos, start) << c.name;
            // A position beyond the end is refused, not wrapped.
            pos = start + c.size + 5;
            // For the u32 at start 0 the length is 4 and the position 9. An unsigned 4 - 9 would
            // be a huge number of bytes left, and the read would be let through.
            EXPECT_FALSE(c.run(buf, start + c.size, pos)) << c.name;
            pos = start;
            EXPECT_TRUE(c.run(buf, start + c.size, pos)) << c.name;
            EXPECT_EQ(pos, start + c.size) << c.name;
        }
    }
}

// Depends on nothing but n, so a test can build the same list a second time as its expectation
// after the first was given to the reply.
std::list<ExtStoreDescID> chunkList(uint32_t n)
{
    std::list<ExtStoreDescID> list;
    for (uint32_t i = 0; i < n; i++) {
        ExtStoreDescID r;
        // The index in the first four bytes makes the IDs distinct, and the fixed last byte shows
        // when an ID is cut short or shifted. The index is in the host's byte order, which does
        // not matter since an ID is compared only as bytes.
        memcpy(r.id.id, &i, 4);
        r.id.id[31] = 0xC4;
        r.revID = i % 7;
        r.refCount = i;
        // The mask keeps the size within the 24 bits that travel. A larger size would come back
        // changed and the comparison would fail for a reason that has nothing to do with
        // splitting.
        r.size = i * 13 & 0xFFFFFF;
        list.push_back(r);
    }
    return list;
}

// The index is widened before the shift, so from 4,096 entries on the handle IDs need more than 32
// bits and the upper half of the 64-bit field is exercised. Even indexes are marked deleted.
std::list<ExtHandleDesc> handleList(uint32_t n)
{
    std::list<ExtHandleDesc> list;
    for (uint32_t i = 0; i < n; i++)
        list.emplace_back(uint64_t(i) << 20 | 5, i % 3, 1000 + i, i % 2 == 0);
    return list;
}

// The first frame has 20 bytes before its records: the header, a result word and the total count.
// Later frames have only the 12-byte header. So 6,119 chunks take 20 + 6,119 * 43 = 263,137 bytes,
// and one more would make 263,180, so it moves to a second frame of 12 + 43 = 55. Handles split
// the same way: 20 + 15,479 * 17 = 263,163, and the next one travels alone in 29 bytes.
TEST(LinkWire, ListFramesSplitAtTheLargestFrame)
{
    struct Case {
        const char *name;
        bool chunks;
        uint32_t count;
        // The low half is the result and 0x10000 announces that more frames follow. The count
        // behind it covers the whole list, not just the records in this frame.
        uint32_t firstWord;
        std::vector<uint32_t> frames; // lengths
    };
    const Case cases[] = {
        {"empty chunk list", true, 0, 1, {20}},
        {"one chunk", true, 1, 1, {63}},
        {"6,119 chunks", true, 6119, 1, {263137}},
        {"6,120 chunks", true, 6120, 0x10001, {263137, 55}},
        {"12,239 chunks", true, 12239, 0x10001, {263137, 263129, 55}},
        {"empty handle list", false, 0, 1, {20}},
        {"15,479 handles", false, 15479, 1, {263163}},
        {"15,480 handles", false, 15480, 0x10001, {263163, 29}},
    };
    std::vector<uint8_t> buf(kMaxFrame);
    for (const Case &c : cases) {
        ListReply reply = c.chunks ? ListReply(true, chunkList(c.count)) : ListReply(true, handleList(c.count));
        ListReceiver receiver(c.chunks ? 54 : 61);
        std::vector<uint32_t> lengths;
        // A length of 0 ends the list. The buffer is used again for each frame, so the receiver
        // must be fed before the next frame is built over it.
        while (uint32_t n = reply.nextFrame(buf.data(), uint32_t(buf.size()))) {
            lengths.push_back(n);
            // Header: magic, length, code.
            EXPECT_EQ(asHex(buf.data(), 4), "02e5ff02") << c.name;
            EXPECT_EQ(loadBE32(buf.data() + 4), n) << c.name;
            EXPECT_EQ(loadBE32(buf.data() + 8), c.chunks ? 54u : 61u) << c.name;
            // Only the first frame has the result and count here; in later ones the records begin
            // at offset 12.
            if (lengths.size() == 1) {
                EXPECT_EQ(loadBE32(buf.data() + 12), c.firstWord) << c.name;
                EXPECT_EQ(loadBE32(buf.data() + 16), c.count) << c.name;
            }
            receiver.feed(buf.data(), n);
        }
        EXPECT_EQ(lengths, c.frames) << c.name;
        EXPECT_TRUE(reply.done()) << c.name;
        // The device's reading gets the same list back.
        ASSERT_EQ(int(receiver.state()), int(ListReceiver::State::Done)) << c.name;
        if (c.chunks) {
            auto want = chunkList(c.count);
            // The sizes must agree before the walk below, which moves both iterators together and
            // would otherwise run past the end of the shorter list.
            ASSERT_EQ(receiver.chunks.size(), want.size()) << c.name;
            auto it = receiver.chunks.begin();
            for (const ExtStoreDescID &w : want) {
                ASSERT_TRUE(it->id == w.id && it->revID == w.revID && it->refCount == w.refCount &&
                            it->size == w.size)
                    << c.name;
                ++it;
            }
        } else {
            auto want = handleList(c.count);
            ASSERT_EQ(receiver.handles.size(), want.size()) << c.name;
            auto it = receiver.handles.begin();
            for (const ExtHandleDesc &w : want) {
                ASSERT_TRUE(it->handleID == w.handleID && it->revID == w.revID && it->timestamp == w.timestamp &&
                            it->deleted == w.deleted)
                    << c.name;
                ++it;
            }
        }
    }
}

// The reply is built with a failed result, which clears the low bit of the first word but leaves
// the flag, the count and the records as they are. The first frame holds 6,119 of the 6,120
// chunks, so the record changed here is the only one in the second frame.
TEST(LinkWire, SecondListFrameIsTheLiteralRecord)
{
    std::list<ExtStoreDescID> list = chunkList(6120);
    // The reference points into the list, so the changes have to be made before the list is moved
    // into the reply.
    ExtStoreDescID &last = list.back();
    memset(last.id.id, 0xAB, 32);
    last.revID = 2;
    last.refCount = 3;
    last.size = 0x010203;
    ListReply reply(false, std::move(list));
    std::vector<uint8_t> buf(kMaxFrame);
    ASSERT_EQ(reply.nextFrame(buf.data(), kMaxFrame), 263137u);
    EXPECT_EQ(asHex(buf.data(), 20), "02e5ff02" "000403e1" "00000036" "00010000" "000017e8"); // result 0 + flag, n 6120
    ASSERT_EQ(reply.nextFrame(buf.data(), kMaxFrame), 55u);
    std::string ab(64, 'a');
    // Every second digit becomes b, which gives the 32 bytes of 0xAB as text.
    for (size_t i = 1; i < ab.size(); i += 2)
        ab[i] = 'b';
    EXPECT_EQ(asHex(buf.data(), 55), "02e5ff02" "00000037" "00000036" + ab + "00000002" "00000003" "010203");
    EXPECT_EQ(reply.nextFrame(buf.data(), kMaxFrame), 0u);
}

// A first frame needs the expected code, at least 20 bytes and a result of exactly 1. With a count
// of 1 and no record in the frame, the flag decides: without it the list can never be completed
// and has failed, with it the receiver waits for another frame.
TEST(LinkWire, ListReceiverRefusesBadFrames)
{
    std::vector<uint8_t> buf(kMaxFrame);
    struct Case {
        const char *name;
        std::string frame;
        ListReceiver::State state;
    };
    // Each fed after nothing else; 54 expected.
    const Case cases[] = {
        {"wrong code", "02e5ff02 00000014 0000003d 00000001 00000000", ListReceiver::State::Failed},
        {"19 bytes", "02e5ff02 00000013 00000036 00000001 000000", ListReceiver::State::Failed},
        {"store failed", "02e5ff02 00000014 00000036 00000000 00000000", ListReceiver::State::Failed},
        {"result 2", "02e5ff02 00000014 00000036 00000002 00000000", ListReceiver::State::Failed},
        {"empty", "02e5ff02 00000014 00000036 00000001 00000000", ListReceiver::State::Done},
        {"short, no flag", "02e5ff02 00000014 00000036 00000001 00000001", ListReceiver::State::Failed},
        {"short, flagged", "02e5ff02 00000014 00000036 00010001 00000001", ListReceiver::State::NeedFrame},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = hex(c.frame);
        // A new receiver for each case, since the state reached by one frame decides how the next
        // is read.
        ListReceiver r(54);
        EXPECT_EQ(int(r.feed(f.data(), uint32_t(f.size()))), int(c.state)) << c.name;
    }
}

// A GUID needs 36 characters with the dashes in place and hex digits of either case. A device name
// is judged by length and control characters alone, so slashes, blanks and semicolons pass. An
// IPv4 address is four decimal numbers up to 255 with nothing around them, and a leading zero as
// in "01" is refused while a plain "0" is allowed.
TEST(LinkWire, WireStringShapes)
{
    struct Case {
        const char *text;
        bool guid, device, ipv4;
    };
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true, false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, true, false},
        {"0f8fad5bd9cb469fa16570867728950e", false, true, false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false, true, false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false, true, false},
        {"../../../../etc/passwd-0000-0000-000", false, true, false},
        {"", false, false, false},
        {"Ann's phone", false, true, false},
        {"line\nbreak", false, false, false},
        {"del\x7f", false, false, false},
        {"127.0.0.2", false, true, true},
        {"255.255.255.255", false, true, true},
        {"0.0.0.0", false, true, true},
        {"256.0.0.1", false, true, false},
        {"01.2.3.4", false, true, false},
        {"1.2.3", false, true, false},
        {"1.2.3.4.", false, true, false},
        {"1.2.3.4 ", false, true, false},
        {"1..3.4", false, true, false},
        {"+1.2.3.4", false, true, false},
        {"1.2.3.4; rm -rf /", false, true, false},
        {"1111.2.3.4", false, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isGuidShape(c.text), c.guid) << c.text;
        EXPECT_EQ(isDeviceName(c.text), c.device) << c.text;
        EXPECT_EQ(isDottedIPv4(c.text), c.ipv4) << c.text;
    }
    // 255 characters is the longest name taken, and one more is refused.
    EXPECT_TRUE(isDeviceName(std::string(255, 'x')));
    EXPECT_FALSE(isDeviceName(std::string(256, 'x')));
}

} // namespace
