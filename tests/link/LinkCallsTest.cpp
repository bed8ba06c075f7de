// The readers of call bodies: literal bodies read field by field, every
// truncation naming the field that is missing, and the string checks that
// decide a session call's refusal.
#include "LinkCalls.h"
#include "LinkWire.h"
#include "SessionStatus.h"
#include "TestUtil.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace devlink;

namespace {

// Turns a hex literal into bytes for the cases below. Spaces are the one separator dropped before
// testutil::fromHex sees the text, so literals can be grouped field by field; a tab or newline
// would be passed on as it stands.
std::vector<uint8_t> hex(const std::string &text)
{
    std::string digits;
    for (char ch : text)
        if (ch != ' ')
            digits += ch;
    return testutil::fromHex(digits);
}

// The 36 characters of this text appear again as ASCII hex in kBody94, in the body of
// StringAndOutcomeCalls and in guidHex, so a change here has to be made in those literals too.
const char *kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// port 0x8081, GUID (36 bytes), account "ann" with a zero and junk inside its
// count, device "pad", address "127.0.0.2", and bytes behind that are ignored.
const std::string kBody94 = "00008081"
                            "00000024 30663866616435622d643963622d343639662d613136352d373038363737323839353065"
                            "00000005 616e6e0078"
                            "00000003 706164"
                            "00000009 3132372e302e302e32"
                            "deadbeef";

// Parses the whole of kBody94, 77 bytes of which 73 belong to fields, so the four bytes behind the
// address must not make the parse fail. A null return means success; the ASSERT stops the test
// before fields of a failed parse are compared.
TEST(LinkCalls, SessionBodyReadsEveryField)
{
    std::vector<uint8_t> body = hex(kBody94);
    SessionRequest r;
    ASSERT_EQ(parseSessionRequest(RPC_CONNECT_CALL_ADDR, body.data(), uint32_t(body.size()), r), nullptr);
    EXPECT_EQ(r.port, 0x8081u);
    EXPECT_EQ(r.guid, kGuid);
    // The count on the wire is 5 (61 6e 6e 00 78), but the account ends at the zero byte, so three
    // characters remain. The device is still found behind it, which shows that the reader advances
    // by the count and not by the shortened text.
    EXPECT_EQ(r.account, "ann");
    EXPECT_EQ(r.device, "pad");
    EXPECT_EQ(r.address, "127.0.0.2");
    EXPECT_TRUE(sessionStringsValid(RPC_CONNECT_CALL_ADDR, r));
}

TEST(LinkCalls, EveryTruncationNamesItsField)
{
    // The buffer stays whole and the cut is passed as the length alone. A parser that read past
    // its length would therefore find believable bytes and report success, which the expected line
    // then exposes.
    std::vector<uint8_t> body = hex(kBody94);
    // Ends of the fields within kBody94.
    const uint32_t port = 4, guid = port + 40, account = guid + 9, device = account + 7, address = device + 13;
    struct Case {
        uint32_t code;
        uint32_t cut;
        const char *line; // nullptr: read whole
    };
    // The ends come to port 4, guid 44, account 53, device 60 and address 73, since a string takes
    // a 4-byte count plus its bytes. A cut of guid - 1 is thus 43: the port and the count of 36
    // are there, but one character is lacking. At 60 bytes RPC_CONNECT_CALL is complete while
    // RPC_CONNECT_CALL_ADDR still needs its address, and a missing address is reported with the
    // device name line.
    const Case cases[] = {
        {RPC_CONNECT_CALL, 0, "ERROR: RPC_CONNECT_CALL: Could not read device SyncIFServer port"},
        {RPC_CONNECT_CALL, port - 1, "ERROR: RPC_CONNECT_CALL: Could not read device SyncIFServer port"},
        {RPC_CONNECT_CALL, guid - 1, "ERROR: RPC_CONNECT_CALL: Could not read guid"},
        {RPC_CONNECT_CALL, account - 1, "ERROR: RPC_CONNECT_CALL: Could not read account name"},
        {RPC_CONNECT_CALL, device - 1, "ERROR: RPC_CONNECT_CALL: Could not read device name"},
        {RPC_CONNECT_CALL, device, nullptr},
        {RPC_CONNECT_CALL_ADDR, device, "ERROR: RPC_CONNECT_CALL: Could not read device name"},
        {RPC_CONNECT_CALL_ADDR, address - 1, "ERROR: RPC_CONNECT_CALL: Could not read device name"},
        {RPC_CONNECT_CALL_ADDR, address, nullptr},
        {RPC_RESTORE_ACC, guid - 1,
         "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read guid"},
        {RPC_CONNECT_BACK, device - 1,
         "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read device name"},
        {RPC_START_FS_SESSION, account - 1,
         "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read account name"},
        {RPC_START_CSYNC, 2,
         "ERROR: RPC_RESTORE_ACC | RPC_CONNECT_BACK | RPC_START_FS_SESSION: Could not read device SyncIFServer port"},
        {RPC_END_FS_SESSION, guid - 1, "ERROR: RPC_END_FS_SESSION: Could not read guid"},
        {RPC_END_FS_SESSION, device, nullptr},
    };
    for (const Case &c : cases) {
        SessionRequest r;
        const char *got = parseSessionRequest(c.code, body.data(), c.cut, r);
        // EXPECT_STREQ accepts null pointers: two nulls match, and a null against a text fails.
        // The same check thus covers the bodies that read whole and the truncated ones.
        EXPECT_STREQ(got, c.line) << "code " << c.code << " cut " << c.cut;
    }
}

// Starts from a request that passes and spoils one field per case, so a refusal can be put down to
// that field. The unspoiled request is checked first; without that, the refusals would prove
// nothing.
TEST(LinkCalls, RefusedStringsAndTheirAnswer)
{
    SessionRequest good;
    good.guid = kGuid;
    good.account = "ann";
    good.device = "pad";
    good.address = "10.0.0.7";
    struct Case {
        const char *name;
        void (*spoil)(SessionRequest &);
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case. A spoiler that needs a local variable would require std::function, as in the frame
    // test further down.
    const Case cases[] = {
        {"path as GUID", [](SessionRequest &r) { r.guid = "../../home"; }},
        {"empty GUID", [](SessionRequest &r) { r.guid = ""; }},
        {"empty device", [](SessionRequest &r) { r.device = ""; }},
        {"device with escape", [](SessionRequest &r) { r.device = "pad\x1b[2J"; }},
        {"device of 256 bytes", [](SessionRequest &r) { r.device = std::string(256, 'd'); }},
        {"host name as address", [](SessionRequest &r) { r.address = "evil.example"; }},
    };
    EXPECT_TRUE(sessionStringsValid(RPC_CONNECT_CALL_ADDR, good));
    for (const Case &c : cases) {
        SessionRequest r = good;
        c.spoil(r);
        // This case is recognised by its name, so renaming it in the table means changing this
        // text as well. It is the one spoiled request that RPC_CONNECT_BACK must still accept; the
        // others must be refused under both codes.
        bool addressOnly = std::string(c.name) == "host name as address";
        EXPECT_FALSE(sessionStringsValid(RPC_CONNECT_CALL_ADDR, r)) << c.name;
        // Only call 94 carries an address.
        EXPECT_EQ(sessionStringsValid(RPC_CONNECT_BACK, r), addressOnly) << c.name;
    }
    // The refusal code depends on the call and not on which string was bad: the two connect calls
    // give 87, the five codes in the loop give 90.
    EXPECT_EQ(refusalFor(RPC_CONNECT_CALL), 87u);
    EXPECT_EQ(refusalFor(RPC_CONNECT_CALL_ADDR), 87u);
    for (uint32_t code : {84u, 88u, 100u, 102u, 104u})
        EXPECT_EQ(refusalFor(code), 90u) << code;
}

// The string body is 40 bytes, a 4-byte count and 36 characters, so a length of 39 loses the last
// character and 3 cannot even hold the count. For RPC_GET_NFS_PORT the test asks just for some
// error line and leaves its wording open.
TEST(LinkCalls, StringAndOutcomeCalls)
{
    std::vector<uint8_t> body = hex("00000024 30663866616435622d643963622d343639662d613136352d373038363737323839353065");
    std::string guid;
    EXPECT_EQ(parseStringCall(RPC_AUTH_CALL, body.data(), uint32_t(body.size()), guid), nullptr);
    EXPECT_EQ(guid, kGuid);
    EXPECT_STREQ(parseStringCall(RPC_AUTH_CALL, body.data(), 39, guid), "ERROR: Could not read source GUID");
    EXPECT_NE(parseStringCall(RPC_GET_NFS_PORT, body.data(), 3, guid), nullptr);
    // Starts at 7 so that the later comparison proves parseOutcome wrote the value. All one bits
    // is an ordinary outcome here: failure is told by the returned line, never by the number.
    uint32_t outcome = 7;
    std::vector<uint8_t> o = hex("ffffffff");
    EXPECT_EQ(parseOutcome(o.data(), 4, outcome), nullptr);
    EXPECT_EQ(outcome, 0xFFFFFFFFu);
    EXPECT_STREQ(parseOutcome(o.data(), 3, outcome), "ERROR: RPC_AUTH_OUTCOME: Could not read outcome");
}

// Compares built frames with literal bytes, so a change in field order, length or padding shows up
// even if builder and parser were changed alike. The account is then also read back through
// parseSessionRequest.
TEST(LinkCalls, SessionRepliesAndCallsAreTheLiteralFrames)
{
    const std::string guidHex = "30663866616435622d643963622d343639662d613136352d373038363737323839353065";
    SessionRequest request;
    request.port = 0x8081;
    request.guid = kGuid;
    // The explicit length 5 is needed, because building the string from the bare literal would
    // stop at the zero and lose the last two bytes that the expected frame contains.
    request.account = std::string("ann\0x", 5); // sent as it is, read back cut at the zero
    request.device = "pad";
    request.address = "127.0.0.2";
    const uint8_t record[3] = {1, 2, 3};
    struct Case {
        const char *name;
        std::function<uint32_t(uint8_t *, uint32_t)> build;
        std::string frame;
    };
    // The second word is the frame length, including the 12-byte header. An accepted 89 has 12 + 4
    // for the result + 4 for the count + 36 = 56, or 0x38. With "abcde" the sum is 25, padded to
    // 28 (0x1c) while the count stays 5. The 83 reply with a record is not padded: 12 + 4 + 3 = 19
    // (0x13). Nor is the 94 call: 12 + 73 = 85 (0x55), where substr takes off the eight digits of
    // the ignored tail.
    const Case cases[] = {
        {"89 accepted carries the GUID", [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 89, 0, kGuid); },
         "02e5ff02 00000038 00000059 00000000 00000024" + guidHex},
        {"89 accepted, text padded to a word",
         [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 89, 0, "abcde"); },
         "02e5ff02 0000001c 00000059 00000000 00000005 6162636465 000000"},
        {"89 refused ends after the result",
         [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 89, 87, kGuid); },
         "02e5ff02 00000010 00000059 00000057"},
        {"89 no account", [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 89, 90, kGuid); },
         "02e5ff02 00000010 00000059 0000005a"},
        {"81 accepted", [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 81, 0); },
         "02e5ff02 00000010 00000051 00000000"},
        {"85 refused", [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 85, 87); },
         "02e5ff02 00000010 00000055 00000057"},
        {"101 accepted", [&](uint8_t *b, uint32_t c) { return buildSessionReply(b, c, 101, 0); },
         "02e5ff02 00000010 00000065 00000000"},
        {"83 without a record", [&](uint8_t *b, uint32_t c) { return buildAuthReply(b, c, nullptr, 0); },
         "02e5ff02 00000010 00000053 00000000"},
        {"83 with a record", [&](uint8_t *b, uint32_t c) { return buildAuthReply(b, c, record, 3); },
         "02e5ff02 00000013 00000053 00000003 010203"},
        {"94 call", [&](uint8_t *b, uint32_t c) { return buildSessionCall(b, c, 94, request); },
         "02e5ff02 00000055 0000005e" + kBody94.substr(0, kBody94.size() - 8)},
        {"82 call", [&](uint8_t *b, uint32_t c) { return buildAuthCall(b, c, kGuid); },
         "02e5ff02 00000034 00000052 00000024" + guidHex},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> want = hex(c.frame);
        // Holds the longest frame in the table with room to spare; a new case above 256 bytes
        // needs a larger buffer, or its builder has too little capacity.
        std::vector<uint8_t> buf(256);
        uint32_t n = c.build(buf.data(), uint32_t(buf.size()));
        EXPECT_EQ(testutil::toHex(buf.data(), n), testutil::toHex(want.data(), want.size())) << c.name;
        // One byte less than the frame needs must give 0, not a shortened frame, so callers can
        // take 0 as "did not fit".
        EXPECT_EQ(c.build(buf.data(), uint32_t(want.size() - 1)), 0u) << c.name;
    }
    // A 94 call whose account was cut at a zero byte reads back as sent, up to the cut.
    std::vector<uint8_t> buf(256);
    uint32_t n = buildSessionCall(buf.data(), 256, 94, request);
    SessionRequest back;
    // The parser expects the body alone, so the 12 bytes of magic, length and code are skipped and
    // taken off the length.
    ASSERT_EQ(parseSessionRequest(94, buf.data() + 12, n - 12, back), nullptr);
    EXPECT_EQ(back.account, "ann");
    EXPECT_EQ(back.address, "127.0.0.2");
    // A record above 131,072 bytes is never handed out.
    std::vector<uint8_t> big(kMaxRootRecord + 1), out(kMaxFrame);
    // A record of exactly the limit must still go out, with 16 bytes in front of it: the 12-byte
    // header and the record's length word. The source buffer is one byte longer than the limit so
    // that the refused call also describes memory that exists.
    EXPECT_EQ(buildAuthReply(out.data(), kMaxFrame, big.data(), kMaxRootRecord), 16 + kMaxRootRecord);
    EXPECT_EQ(buildAuthReply(out.data(), kMaxFrame, big.data(), kMaxRootRecord + 1), 0u);
}

TEST(LinkCalls, ReadinessAnswers)
{
    struct Case {
        const char *name;
        bool hasRecord;
        int status;
        std::string reply;
        bool ends;
    };
    // Without a record the status is not consulted: status 1 then answers 0, while the same status
    // with a record answers 1. Statuses 0 and 2 share the answer 0, so the peer cannot tell them
    // apart by this word. Just 3 and 4 end the client; an unknown status answers all one bits and
    // leaves it connected.
    const Case cases[] = {
        {"no record", false, 1, "02e5ff02 00000010 00000040 00000000", false},
        {"nothing decided", true, 0, "02e5ff02 00000010 00000040 00000000", false},
        {"pending", true, 1, "02e5ff02 00000010 00000040 00000001", false},
        {"authenticated", true, 2, "02e5ff02 00000010 00000040 00000000", false},
        {"cancelled", true, 3, "02e5ff02 00000010 00000040 00000002", true},
        {"refused", true, 4, "02e5ff02 00000010 00000040 00000004", true},
        {"unknown", true, 9, "02e5ff02 00000010 00000040 ffffffff", false},
    };
    for (const Case &c : cases) {
        Readiness r = readinessFor(c.hasRecord, c.status);
        uint8_t buf[16];
        uint32_t word = uint32_t(r.value);
        // The capacity of 16 is an exact fit, 12 header bytes and one word. If the build fails,
        // the ASSERT leaves the whole test, so the uninitialised buffer is not compared and later
        // cases do not run.
        ASSERT_EQ(buildWords(buf, 16, replyCodeFor(RPC_SRV_READY), &word, 1), 16u);
        std::vector<uint8_t> want = hex(c.reply);
        EXPECT_EQ(testutil::toHex(buf, 16), testutil::toHex(want.data(), 16)) << c.name;
        EXPECT_EQ(r.endsClient, c.ends) << c.name;
    }
}

TEST(LinkCalls, StoreBodiesAndTheirFieldLines)
{
    // chunk id 32 x 0x11, rev 3, size 4, 4 data bytes.
    const std::string id = std::string(64, '1');
    // A chunk write is laid out as 32 id bytes, rev, data size and data, 44 bytes in this example
    // with the data starting at offset 40.
    std::vector<uint8_t> write8 = hex(id + "00000003 00000004 cafebabe");
    StoreRequest q;
    ASSERT_EQ(parseStoreRequest(RPC_AWRITECHUNKREQ, write8.data(), uint32_t(write8.size()), q), nullptr);
    EXPECT_EQ(q.id.id[0], 0x11);
    EXPECT_EQ(q.rev, 3u);
    // Has to be an ASSERT, since the next check reads four bytes through q.data whatever the
    // parsed length was.
    ASSERT_EQ(q.dataLength, 4u);
    EXPECT_EQ(testutil::toHex(q.data, 4), "cafebabe");

    // handle, rev, size, timestamp, data.
    std::vector<uint8_t> write16 = hex("0000000000000102 ffffffff 00000002 0000000011223344 abcd");
    // In a handle write the 8-byte timestamp stands between the size and the data, so the size
    // cannot be checked against the bytes directly behind it. A rev of all one bits is handed on
    // like any other number.
    ASSERT_EQ(parseStoreRequest(RPC_AWRITEHANDLEREQ, write16.data(), uint32_t(write16.size()), q), nullptr);
    EXPECT_EQ(q.handle, 0x102u);
    EXPECT_EQ(q.rev, 0xFFFFFFFFu);
    EXPECT_EQ(q.timestamp, 0x11223344u);
    EXPECT_EQ(testutil::toHex(q.data, q.dataLength), "abcd");

    struct Case {
        uint32_t code;
        std::vector<uint8_t> body;
        const char *line;
    };
    // Bodies end inside or just before the field named in the line. Dropping two digits of the id
    // leaves 31 bytes, one too few. The size ffffffff guards the length check against wrapping: in
    // 32 bits, 40 + 0xffffffff gives 39, which would seem to fit a 44-byte body. The last two
    // calls need no body, so an empty one is read whole.
    const Case cases[] = {
        {RPC_ISCHUNKPRESENT, hex(id.substr(2)), "ERROR: RPC_ISCHUNKPRESENT: Could not read a chunk ID"},
        {RPC_AWRITECHUNKREQ, hex(id + "000000"), "ERROR: RPC_AWRITECHUNKREQ: Could not read revID"},
        {RPC_AWRITECHUNKREQ, hex(id + "00000003"), "ERROR: RPC_AWRITECHUNKREQ: Could not read dataSize"},
        {RPC_AWRITECHUNKREQ, hex(id + "00000003 00000005 cafebabe"),
         "ERROR: RPC_AWRITECHUNKREQ: Could not read chunk data from the buffered reader"},
        {RPC_AWRITECHUNKREQ, hex(id + "00000003 ffffffff cafebabe"),
         "ERROR: RPC_AWRITECHUNKREQ: Could not read chunk data from the buffered reader"},
        {RPC_AREADCHUNKREQ, {}, "ERROR: RPC_AREADCHUNKREQ: Could not read a chunk ID"},
        {RPC_INCCHUNKREF, hex(id), "ERROR: RPC_INCCHUNKREF: Could not read revID"},
        {RPC_DECCHUNKREF, hex("00"), "ERROR: RPC_DECCHUNKREF: Could not read a chunk ID"},
        {RPC_GETCHUNKINFO, hex("000000"), "ERROR: RPC_GETCHUNKINFO: Could not read revID"},
        {RPC_AWRITEHANDLEREQ, hex("00000000000001"),
         "ERROR: RPC_AWRITEHANDLEREQ: Could not parse the handle id. Insufficient buffer space"},
        {RPC_AWRITEHANDLEREQ, hex("0000000000000102 ffffffff 00000002"),
         "ERROR: RPC_AWRITEHANDLEREQ: Could not read timestamp"},
        {RPC_AWRITEHANDLEREQ, hex("0000000000000102 ffffffff 00000002 0000000011223344 ab"),
         "ERROR: RPC_AWRITEHANDLEREQ: Could not read chunk data from the buffered reader"},
        {RPC_AREADHANDLEREQ, hex("0000000000000102 00000001"), "ERROR: RPC_AREADHANDLEREQ: Could not read revID"},
        {RPC_DELETEHANDLE, hex("0000000000000102"), "ERROR: RPC_DELETEHANDLE: Could not read revID"},
        {RPC_GETHANDLEINFO, {}, "ERROR: RPC_GETHANDLEINFO: Could not read revID"},
        {RPC_SYNC_TRANSFER_COMPLETE, {}, "ERROR: RPC_SYNC_TRANSFER_COMPLETE: Could not read outcome"},
        {RPC_GETREVCHECKSUMREQ, {}, "ERROR: RPC_GETREVCHECKSUMREQ: Could not read revID"},
        {RPC_SETREVCHECKSUMREQ, hex("00000001 00000002 00000003"),
         "ERROR: RPC_SETREVCHECKSUMREQ: Could not read checksum"},
        {RPC_NOTIFYSERVERTOTAL, hex("00000003"), "ERROR: RPC_NOTIFYSERVERTOTAL: Could not read chunks to sync"},
        {RPC_NOTIFYSERVERTOTAL, hex("00000003 00000006"), nullptr},
        {RPC_GETCURREVID, {}, nullptr},
        {RPC_GETREPOSITORY, {}, nullptr},
    };
    for (const Case &c : cases) {
        StoreRequest r;
        // For the empty bodies data() may be a null pointer, so the parser has to decide by the
        // length 0 before it touches the bytes.
        EXPECT_STREQ(parseStoreRequest(c.code, c.body.data(), uint32_t(c.body.size()), r), c.line)
            << "code " << c.code << " body " << testutil::toHex(c.body.data(), c.body.size());
    }
}

} // namespace
