// The management channel's requests and replies to the byte, with the
// session's state set directly; the management account's file; the worker
// tasks.
#include "LogCapture.h"
#include "ManagementAccount.h"
#include "ManagementChannel.h"
#include "ManagementFakeState.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using mgmttest::FakeManagementState;

namespace {

// Copies each packet as it is sent, because the sender's buffer need not outlive the call. Keeping
// the packets apart lets a test tell one reply from two, and no reply from an empty one.
struct ReplyCollector : PktSender {
    void sendPkt(const uint8_t *data, uint32_t length) override { replies.emplace_back(data, data + length); }
    const std::string &peerAddress() const override { return peer; }
    std::vector<std::vector<uint8_t>> replies;
    std::string peer = "127.0.0.1";
};

// Words and strings of a request or reply, big-endian as on the wire.
struct MgmtBytes {
    std::vector<uint8_t> b;
    // Appends the most significant byte first, with shifts of 24, 16, 8 and 0: 0x12344321 becomes
    // 12 34 43 21. Returning the object lets a whole record be written as one chain.
    MgmtBytes &u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
        return *this;
    }
    MgmtBytes &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    // The length word holds the size without padding, then zeros fill up to a multiple of four.
    // "alice" gives the word 5, five letters and three zeros, 12 bytes in all. The outer % 4 keeps
    // a string of 4 or 8 bytes from getting four needless zeros.
    MgmtBytes &str(const std::string &t)
    {
        u32(uint32_t(t.size()));
        b.insert(b.end(), t.begin(), t.end());
        b.resize(b.size() + (4 - t.size() % 4) % 4, 0);
        return *this;
    }
};

// Requests and replies begin with the same two words, the fixed id and the command code, so the
// tables below use this head for both sides.
MgmtBytes mgmtHead(uint32_t code)
{
    return MgmtBytes().u32(0x12344321).u32(code);
}

// Members are built in the order they are declared: account needs the directory's path, and
// channel needs state and account. Destruction runs the other way, so the channel goes first. Keep
// this order when adding members.
class ManagementChannelTest : public ::testing::Test {
protected:
    // alice is the only account the fake knows; a management.cfg that names anyone else leads to a
    // failed lookup.
    void SetUp() override { state.accounts["alice"] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"; }
    // The replies to one request.
    std::vector<std::vector<uint8_t>> ask(const MgmtBytes &request)
    {
        // A new collector for each request keeps earlier replies out of the result. It dies on
        // return, so only replies sent before processRPC returns are seen.
        ReplyCollector c;
        channel.processRPC(request.b.data(), uint32_t(request.b.size()), &c);
        return c.replies;
    }
    void configure(const std::string &text, mode_t mode = 0600)
    {
        testutil::writeFile(dir.file("management.cfg"), text);
        // The mode is set explicitly because the umask can alter the one a new file gets. A failed
        // ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(0, ::chmod(dir.file("management.cfg").c_str(), mode));
    }
    // An open session of alice at revision 41 with no login, logout or transfer running; the
    // progress of -1 is what marks the missing transfer. Tests change single fields of the copy
    // they get.
    SessionState active()
    {
        return SessionState{true,  "alice", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "/data/alice", "/data/Vorrel/g",
                            41,    false,   false,                                   -1.0f,         0.0};
    }

    testutil::TempDir dir;
    FakeManagementState state;
    ManagementAccount account{dir.path()};
    ManagementChannel channel{state, account};
};

TEST_F(ManagementChannelTest, RepliesToTheByte)
{
    testutil::LogCapture log;
    // Commands 4, 10 and 11 look up the management account, so the active cases would fail without
    // this file.
    configure("1,alice\n");
    SessionState busy = active();
    busy.progress = 0.425f;
    busy.transferRate = 1234.567;
    busy.loginRunning = true;
    // No session, but a running logout, so that 13 has a case that answers 1. The revision of all
    // ones comes back unchanged in the reply to 16.
    SessionState idle = SessionState{false, {}, {}, {}, {}, 0xFFFFFFFFu, false, true, -1.0f, 0.0};
    const SessionState quiet = active();
    // The figures all differ, so two fields swapped in the reply to 18 would show. Capacity and
    // maximum size exceed 32 bits and so test the upper word of each 64-bit value as well.
    state.props.versionID = 256;
    state.props.capacity = 1ull << 40;
    state.props.maxLogicalSize = (1ull << 63) - 1;
    state.props.dataFlags = 0x82;
    state.props.usedFlags = 0x83;
    state.props.reserved = 7;
    state.props.logicalSize = 1000;
    state.props.referencedBytes = 2000;
    state.props.unreferencedBytes = 30;
    state.props.freeBytes = 4;
    const uint32_t none = 0xFFFFFFFFu;
    // The word after the head is the status in each reply, 0 or all ones here, except that 8 uses
    // 0 for syncing and 1 for idle. What follows a failure depends on the command: 10 and 11 add
    // an empty string, 20 adds a second word of all ones, 18 and 19 add nothing. Figures are cut,
    // not rounded: a rate of 1234.567 is sent as 1234 and 56, a progress of 0.425 as 42.
    struct Case {
        const char *name;
        SessionState s;
        MgmtBytes request, reply;
    } cases[] = {
        {"1 status", idle, mgmtHead(1), mgmtHead(1).u32(0).u32(none)},
        {"4 guid", idle, mgmtHead(4), mgmtHead(4).u32(0).u32(1).str("alice").str("3f2504e0-4f89-11d3-9a0c-0305e82c3301")},
        {"5 computer id", idle, mgmtHead(5), mgmtHead(5).u32(0).str("id-1")},
        {"8 syncing", busy, mgmtHead(8), mgmtHead(8).u32(0)},
        {"8 idle", idle, mgmtHead(8), mgmtHead(8).u32(1)},
        {"9 option", idle, mgmtHead(9).u32(3), mgmtHead(9).u32(0)},
        {"10 active", busy, mgmtHead(10), mgmtHead(10).u32(0).str("/data/alice")},
        {"10 idle", idle, mgmtHead(10), mgmtHead(10).u32(none).u32(0)},
        {"11 active", busy, mgmtHead(11), mgmtHead(11).u32(0).str("/data/Vorrel/g")},
        {"11 idle", idle, mgmtHead(11), mgmtHead(11).u32(none).u32(0)},
        {"12 login running", busy, mgmtHead(12), mgmtHead(12).u32(0).u32(1)},
        {"12 no login", idle, mgmtHead(12), mgmtHead(12).u32(0).u32(0)},
        {"13 logout running", idle, mgmtHead(13), mgmtHead(13).u32(0).u32(1)},
        {"13 no logout", busy, mgmtHead(13), mgmtHead(13).u32(0).u32(0)},
        {"14 rate 1234.567", busy, mgmtHead(14), mgmtHead(14).u32(0).u32(1234).u32(56)},
        {"14 no rate", idle, mgmtHead(14), mgmtHead(14).u32(0).u32(0).u32(0)},
        {"16 revision", busy, mgmtHead(16), mgmtHead(16).u32(0).u32(41)},
        {"16 idle", idle, mgmtHead(16), mgmtHead(16).u32(0).u32(none)},
        {"17 active", busy, mgmtHead(17), mgmtHead(17).u32(0).u32(1)},
        {"17 idle", idle, mgmtHead(17), mgmtHead(17).u32(0).u32(0)},
        {"18 figures", busy, mgmtHead(18),
         mgmtHead(18).u32(0).u32(256).u64(1ull << 40).u64((1ull << 63) - 1).u32(0x82).u32(0x83).u64(7).u64(1000).u64(
             2000).u64(30).u64(4)},
        {"18 idle", idle, mgmtHead(18), mgmtHead(18).u32(none)},
        {"19 active", quiet, mgmtHead(19), mgmtHead(19).u32(0)},
        {"19 during a transfer", busy, mgmtHead(19), mgmtHead(19).u32(none)},
        {"19 idle", idle, mgmtHead(19), mgmtHead(19).u32(none)},
        {"20 progress 0.425", busy, mgmtHead(20), mgmtHead(20).u32(0).u32(42)},
        {"20 idle", idle, mgmtHead(20), mgmtHead(20).u32(none).u32(none)},
    };
    for (auto &c : cases) {
        state.set(c.s);
        auto replies = ask(c.request);
        ASSERT_EQ(1u, replies.size()) << c.name;
        // Comparing hex text instead of vectors makes a failure print both records in readable
        // form.
        EXPECT_EQ(testutil::toHex(c.reply.b.data(), c.reply.b.size()),
                  testutil::toHex(replies[0].data(), replies[0].size()))
            << c.name;
    }
    // Three cases send 19, but only the quiet session may reach openNewCheckpoint; the busy and
    // idle ones must be turned down before it.
    EXPECT_EQ(1, state.checkpoints.load()) << "19 asks the session only while one is active and no transfer runs";
    // The one refusal of a checkpoint during a transfer is the only error.
    const std::string refused = "a transfer runs; no checkpoint is opened before its end";
    EXPECT_NE(std::string::npos, log.text().find(refused)) << log.text();
    // The first and the last match are at the same place only if the word does not occur twice.
    EXPECT_EQ(log.text().find("ERROR"), log.text().rfind("ERROR")) << log.text();
}

TEST_F(ManagementChannelTest, FiguresAtTheirEnds)
{
    // The whole part and the hundredths are computed by separate functions that must agree. 0.999
    // gives 0 and 99, since rounding up would yield 100 hundredths. A negative rate counts as 0,
    // and 5e12, too large for 32 bits, gives the largest word with no hundredths.
    struct Case {
        double rate;
        uint32_t whole, hundredths;
    } rates[] = {{1234.567, 1234, 56}, {0.0, 0, 0}, {-5.0, 0, 0}, {0.999, 0, 99}, {5e12, 0xFFFFFFFFu, 0}};
    for (auto &c : rates) {
        EXPECT_EQ(c.whole, mgmt::rateWhole(c.rate)) << c.rate;
        EXPECT_EQ(c.hundredths, mgmt::rateHundredths(c.rate)) << c.rate;
    }
    // 0.999 stays at 99, so cutting instead of rounding keeps 100 for a finished transfer; 1.5 is
    // held at 100.
    struct P {
        float fraction;
        uint32_t percent;
    } progress[] = {{0.425f, 42}, {0.0f, 0}, {1.0f, 100}, {1.5f, 100}, {0.999f, 99}};
    for (auto &c : progress)
        EXPECT_EQ(c.percent, mgmt::progressPercent(c.fraction)) << c.fraction;
}

TEST_F(ManagementChannelTest, WithoutTheManagementAccountItsCommandsFail)
{
    testutil::LogCapture log;
    // The session stays active through all setups, so each failure below comes from the account
    // file and not from a missing session.
    state.set(active());
    const uint32_t none = 0xFFFFFFFFu;
    struct Case {
        const char *cfg; // nullptr: no file
        mode_t mode;
        const char *why;
    } setups[] = {
        {nullptr, 0600, "no management.cfg"},
        {"1,alice\n", 0620, "a file the group can write"},
        {"1,alice\n", 0602, "a file others can write"},
        {"2,alice\n", 0600, "another key"},
        {"1,bob\n", 0600, "an account this computer does not know"},
    };
    // Each setup starts with the file removed, so neither the text nor the mode of the one before
    // carries over.
    for (auto &c : setups) {
        ::unlink(dir.file("management.cfg").c_str());
        if (c.cfg != nullptr)
            configure(c.cfg, c.mode);
        // A failed 4 answers status 1 alone, with no strings behind it, unlike the all-ones status
        // of 10, 11 and 21.
        auto r4 = ask(mgmtHead(4));
        auto want4 = mgmtHead(4).u32(1);
        ASSERT_EQ(1u, r4.size()) << c.why;
        EXPECT_EQ(want4.b, r4[0]) << c.why;
        // In the bob setup the file itself is well-formed and names an account; only the lookup of
        // its guid fails, so 10 and 11 are not checked there.
        if (std::string(c.why) != "an account this computer does not know") {
            auto r10 = ask(mgmtHead(10));
            EXPECT_EQ(mgmtHead(10).u32(none).u32(0).b, r10.at(0)) << c.why;
            auto r11 = ask(mgmtHead(11));
            EXPECT_EQ(mgmtHead(11).u32(none).u32(0).b, r11.at(0)) << c.why;
        }
        // at(0) throws when no reply came, which fails the test instead of reading past the end of
        // the vector.
        auto r21 = ask(mgmtHead(21).u32(3));
        EXPECT_EQ(mgmtHead(21).u32(none).b, r21.at(0)) << c.why;
    }
    // The log gathers the lines of all five setups, so each message has to come from at least one
    // of them, whichever that is.
    EXPECT_TRUE(log.contains("group and others cannot write")) << log.text();
    EXPECT_TRUE(log.contains("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_GETGUID: could not find GUID for bob"))
        << log.text();
    EXPECT_TRUE(log.contains("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: could not retrieve usrname. "
                             "Not configured correctly"))
        << log.text();
}

TEST_F(ManagementChannelTest, ShortOrForeignRecordsGetNoReply)
{
    testutil::LogCapture log;
    // Every record here must be dropped without even an error status. The last two announce
    // strings of 9 and 5 bytes while only four follow. One case is changed by its index 7 below,
    // so adding a case before it means adjusting that index.
    struct Case {
        const char *name;
        MgmtBytes request;
    } cases[] = {
        {"wrong id", MgmtBytes().u32(0x43211234).u32(17)},
        {"unknown code", mgmtHead(0x63)},
        {"code 0", mgmtHead(0)},
        {"code 22", mgmtHead(22)},
        {"id alone", MgmtBytes().u32(0x12344321)},
        {"21 without its count", mgmtHead(21)},
        {"15 without its value", mgmtHead(15)},
        {"9 with half a word", mgmtHead(9).u32(0).u32(0)},
        {"6 without its length", mgmtHead(6)},
        {"6 longer than the record", mgmtHead(6).u32(9).u32(0x41414141)},
        {"6 without its padding", mgmtHead(6).u32(5).u32(0x41414141)},
    };
    // "9 with half a word" is answered: 9's whole word is there. Cut it.
    cases[7].request.b.resize(10);
    for (auto &c : cases)
        EXPECT_TRUE(ask(c.request).empty()) << c.name;
    // A long record first, then a short one: nothing of the first is taken.
    EXPECT_EQ(1u, ask(mgmtHead(21).u32(5)).size());
    EXPECT_TRUE(ask(mgmtHead(21)).empty());
    // The log shows codes in hexadecimal, so the same spelling is expected here.
    EXPECT_TRUE(log.contains("invalid rpcID: 0x43211234; expected: 0x12344321")) << log.text();
    EXPECT_TRUE(log.contains("unexpected code: 0x63")) << log.text();
}

TEST_F(ManagementChannelTest, TheComputerIdKeepsItsFirst63Bytes)
{
    std::string id(100, 'x');
    // Changing letters show which part of the id was kept; with a single repeated letter a wrong
    // start would go unnoticed. The 63rd byte, at index 62, is 'k'.
    for (size_t i = 0; i < id.size(); i++)
        id[i] = char('a' + i % 26);
    auto r = ask(mgmtHead(6).str(id));
    ASSERT_EQ(1u, r.size());
    // Cutting the id is no error to the client: the status is 0 although 37 of the 100 bytes are
    // dropped.
    EXPECT_EQ(mgmtHead(6).u32(0).b, r[0]);
    EXPECT_EQ(id.substr(0, 63), state.id);
    // An id the settings file cannot hold is refused: status 1, nothing changes.
    r = ask(mgmtHead(6).str("a b"));
    // The fake refuses any value with white space, and the channel has to pass that refusal on as
    // status 1.
    EXPECT_EQ(mgmtHead(6).u32(1).b, r.at(0));
    EXPECT_EQ(id.substr(0, 63), state.id);
}

// The file system answers a checkpoint as opened even when its store opened
// no new revision: 19 answers -1 then, 0 only for a revision that grew.
TEST_F(ManagementChannelTest, ACheckpointWhoseRevisionDidNotGrowFails)
{
    testutil::LogCapture log;
    state.set(active());
    // The fake now returns true from openNewCheckpoint but leaves the revision at 41, so the
    // channel can notice the failure only by comparing the revision before and after.
    state.storeOpensRevisions = false;
    EXPECT_EQ(mgmtHead(19).u32(0xFFFFFFFFu).b, ask(mgmtHead(19)).at(0));
    EXPECT_NE(std::string::npos, log.text().find("no new checkpoint was opened (revision 41, then 41)")) << log.text();
    state.storeOpensRevisions = true;
    EXPECT_EQ(mgmtHead(19).u32(0).b, ask(mgmtHead(19)).at(0));
    // 42 and not 43: only the second attempt raised the revision.
    EXPECT_EQ(mgmtHead(16).u32(0).u32(42).b, ask(mgmtHead(16)).at(0));
}

TEST_F(ManagementChannelTest, WorkerTasksRunAndTheStopEndsTheWorker)
{
    testutil::LogCapture log;
    // Before the worker runs, the tasks are refused.
    EXPECT_EQ(mgmtHead(3).u32(1).b, ask(mgmtHead(3)).at(0));
    ASSERT_EQ(0, channel.start());
    EXPECT_TRUE(channel.isRunning());
    // Status 0 says only that the task was accepted. The work itself happens later on the worker,
    // which is why the results are polled for below and not checked at once.
    EXPECT_EQ(mgmtHead(3).u32(0).b, ask(mgmtHead(3)).at(0));
    EXPECT_EQ(mgmtHead(7).u32(0).b, ask(mgmtHead(7)).at(0));
    EXPECT_EQ(mgmtHead(15).u32(0).b, ask(mgmtHead(15).u32(9)).at(0));
    EXPECT_EQ(mgmtHead(2).u32(0).b, ask(mgmtHead(2)).at(0));
    // Between them the four tasks cause one logout, one launch and two error lines. The long limit
    // matters only on failure, because the wait ends as soon as the condition holds.
    ASSERT_TRUE(testutil::eventually([&] { return state.logouts == 1 && state.launches == 1; },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(testutil::eventually(
        [&] { return log.count("ERROR: nonGuiCommandExecutor: cannot retrieve the test user name") == 2; },
        std::chrono::seconds(60)))
        << log.text();
    // -1: the reply first, then the worker stops.
    auto r = ask(mgmtHead(0xFFFFFFFFu));
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(mgmtHead(0xFFFFFFFFu).u32(0).b, r[0]);
    // Checked without polling, so the worker must have stopped by the time processRPC returns.
    EXPECT_FALSE(channel.worker().isRunning());
    EXPECT_FALSE(channel.isRunning());
    EXPECT_EQ(mgmtHead(3).u32(1).b, ask(mgmtHead(3)).at(0)) << "a stopped worker takes no task";
    // Neither the stop nor the refused task may cause another logout.
    EXPECT_EQ(1, state.logouts.load());
}

TEST(ManagementSettingsFile, LinesUpToTheFirstEmptyOneLastWins)
{
    // A later line replaces an earlier one, so "2,bob" wins over "1,alice", but an empty line ends
    // the reading and keeps the bob behind it out. The value ends at a blank or a carriage return.
    // A key that is no number or an empty value makes a line count for nothing.
    struct Case {
        const char *text;
        bool found;
        int key;
        const char *value;
    } cases[] = {
        {"1,alice\n", true, 1, "alice"},
        {"1,alice", true, 1, "alice"},
        {"1,alice\n2,bob\n", true, 2, "bob"},
        {"1,alice\n\n1,bob\n", true, 1, "alice"},
        {"1,alice extra\n", true, 1, "alice"},
        {"x,alice\n1,\n", false, 0, ""},
        {"", false, 0, ""},
        {"1,alice\r\n", true, 1, "alice"},
    };
    for (auto &c : cases) {
        int key = 0;
        std::string value;
        EXPECT_EQ(c.found, parseSettingsText(c.text, key, value)) << c.text;
        // Without a match the contents of key and value are left open, so only the result is
        // compared.
        if (c.found) {
            EXPECT_EQ(c.key, key) << c.text;
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
    testutil::LogCapture log;
    int key = 0;
    std::string value;
    EXPECT_FALSE(readSettingsFile("/nonexistent/management.cfg", key, value));
    EXPECT_TRUE(log.contains("ERROR: readSettingsFile: Could not open file /nonexistent/management.cfg")) << log.text();
}

} // namespace
