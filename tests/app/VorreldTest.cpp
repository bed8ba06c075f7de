// vorreld as the device meets it: the program runs as its own process on
// loopback, devicesim plays the device from 127.0.0.x, the account's copy is a
// real repository made with repotool.
#include "VorreldFixture.h"

using namespace vorreldtest;

namespace {

TEST_F(Vorreld, RestoreEndToEnd)
{
    struct Case {
        const char *name;
        const char *split;
    } cases[] = {{"whole frames", "0"}, {"a byte at a time", "1"}};
    // repotool's own listing of the repository is the reference: the counts the device reports and
    // the manifest file it writes are both compared with it.
    auto manifest = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "manifest", repo_});
    ASSERT_EQ(0, manifest.exitCode);
    for (const Case &c : cases) {
        writeFile(data_ + "/usr.cfg", "alice " + kGuid + " 1\n");
        startServer();
        std::string m = dir_.file("manifest");
        std::string out = device("127.0.0.2", {"restore", "ready", "auth", "fetch:" + m, "complete:0", "close"},
                                 {"--split", c.split});
        // The expected line is computed from the listing, so the repository may change without
        // touching the test. A listing with 2 handle lines and 5 chunk lines would give "fetch 2 5
        // 0".
        std::string fetched = "fetch " + std::to_string(countPrefix(manifest.out, "handle ")) + " " +
                              std::to_string(countPrefix(manifest.out, "chunk ")) + " 0";
        EXPECT_EQ("89 0 " + kGuid + "\nready 0\nauth ok\n" + fetched + "\n93 0\nclosed\n", out) << c.name;
        EXPECT_EQ(manifest.out, readFile(m)) << c.name;
        // The device can finish before the server has logged the end of the transfer. Stopping the
        // server without this wait could cut that work off and make the counts below fail.
        ASSERT_TRUE(waitFor("transfer alice ok")) << c.name << events();
        EXPECT_EQ(0, stopServer()) << c.name;
        // Read after the server has stopped, so the counts cover everything it logged and a
        // repeated event would show up as 2.
        std::string e = events();
        EXPECT_EQ(1u, countLines(e, "request restore alice phone 127.0.0.2")) << c.name << e;
        EXPECT_EQ(1u, countLines(e, "login alice ok")) << c.name << e;
        // The post-sync work ran once.
        EXPECT_EQ(1u, countLines(e, "transfer alice ok")) << c.name << e;
        // The device took the key token; the transfer key is gone.
        EXPECT_EQ("alice " + kGuid + " 0\n", readFile(data_ + "/usr.cfg")) << c.name;
        EXPECT_EQ(std::string::npos, readFile(data_ + "/settings.cfg").find("257 ")) << c.name;
        // The next round starts a new server, so the old one's port is forgotten.
        port_ = 0;
    }
}

// A wrong password and no password must look the same to the device: readiness 2, then "0 0" and
// "0 1" to the two calls. They differ just in the event logged. The account's line must keep its
// final 1, which a successful restore turns into 0.
TEST_F(Vorreld, WrongOrNoPasswordServesNothing)
{
    struct Case {
        const char *name;
        bool withPassword;
        const char *event;
    } cases[] = {{"wrong password", true, "login alice wrong-password"},
                 {"no password", false, "login alice cancelled"}};
    for (const Case &c : cases) {
        if (c.withPassword)
            writeFile(password_, "guess\n");
        startServer({}, c.withPassword);
        std::string out = device("127.0.0.2", {"restore", "ready", "call:24", "call:1", "close"});
        EXPECT_EQ("89 0 " + kGuid + "\nready 2\n0 0\n0 1\nclosed\n", out) << c.name;
        // EXPECT and not ASSERT, so that after a missing event the server is still stopped and the
        // password file put back for the next case.
        EXPECT_TRUE(waitFor(c.event)) << c.name << events();
        stopServer();
        EXPECT_EQ("alice " + kGuid + " 1\n", readFile(data_ + "/usr.cfg")) << c.name;
        // Puts the right password back, because the first case has overwritten the file.
        writeFile(password_, "secret\n");
        port_ = 0;
    }
}

// The device reports outcome 0, a success, for a connect that this side has not confirmed. Calls 1
// and 24 must still get "0 1" and "0 0", the same answers as after a wrong password.
TEST_F(Vorreld, ConnectOutcomeAloneGrantsNothing)
{
    startServer();
    // The string argument is written out as the wire has it: a 32-bit big-endian length and then
    // the bytes. 00000024 is 36, the length of the GUID text, so the length in front must change
    // if the GUID's does.
    std::string out = device("127.0.0.2", {"connect", "outcome:0", "call:1", "call:25", "call:24", "call:82:"
                                           "00000024" + testutil::toHex(reinterpret_cast<const uint8_t *>(kGuid.data()), 36),
                                           "call:27:00000024" + testutil::toHex(reinterpret_cast<const uint8_t *>(kGuid.data()), 36)});
    // Ready: pending, or, once this computer gave the device check up (the
    // device's own server is unreachable), cancelled (2) or the record gone (0).
    bool matched = false;
    // The whole output is compared once for each allowed readiness value, so that digit may vary
    // and nothing else may.
    for (const char *ready : {"1", "2", "0"})
        matched = matched || out == std::string("81 0\noutcome sent\n0 1\n64 ") + ready +
                                        "\n0 0\n83 0\n66 4294967294 4294967295\n";
    EXPECT_TRUE(matched) << out;
    EXPECT_TRUE(waitFor("request connect alice phone 127.0.0.2"));
}

// The first restore leaves a record that belongs to 127.0.0.2. The second address then tries to
// use it, to end it and to start a restore of its own, and the first address must afterwards find
// its record as it was.
TEST_F(Vorreld, OnlyTheRecordsAddressActsOnIt)
{
    startServer();
    EXPECT_EQ("89 0 " + kGuid + "\nready 0\nclosed\n", device("127.0.0.2", {"restore", "ready", "close"}));
    // Another address: no record, cannot end or use it.
    EXPECT_EQ("0 1\n64 0\noutcome sent\n0 1\n89 87\n",
              device("127.0.0.3", {"call:1", "call:25", "outcome:1", "call:1", "restore"}));
    // Readiness is "64 0" for both addresses, so call:25 cannot tell them apart. call:3 is added
    // for that and has to be answered with "43 0".
    std::string own = device("127.0.0.2", {"call:25", "call:3"});
    EXPECT_EQ("64 0\n43 0\n", own);
}

// One server takes all the cases in turn, each with a single bad or unknown value, and has to
// refuse with the reply that belongs to the step: 81 for the connects, 89 for restore, 85 for
// connect-back.
TEST_F(Vorreld, MalformedStringsAreRefused)
{
    startServer();
    // A case leaves options empty when the bad value is in the step itself. In "ph\x01one" the
    // escape ends at the letter o, which is not a hex digit, so the name really holds a byte of
    // value 1.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *step;
        const char *reply;
    } cases[] = {
        {"guid not a uuid", {"--guid", "../../etc"}, "connect", "81 87\n"},
        {"device name with a control character", {"--device", "ph\x01one"}, "connect", "81 87\n"},
        {"empty device name", {"--device", ""}, "restore", "89 90\n"},
        {"account with a slash", {"--account", "../x"}, "restore", "89 90\n"},
        {"address not dotted IPv4", {}, "connect-addr:1.2.3", "81 87\n"},
        {"address with a leading zero", {}, "connect-addr:127.0.0.01", "81 87\n"},
        {"unknown account", {"--account", "bob"}, "restore", "89 90\n"},
        {"guid not the account's", {"--guid", "00000000-0000-0000-0000-000000000001"}, "connect-back", "85 90\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.reply, device("127.0.0.2", {c.step}, c.options)) << c.name;
    // A refused request must not be logged as a request either, whichever case it came from.
    EXPECT_EQ(std::string::npos, events().find("request")) << events();
}

// Occupies a port, asks vorreld for that very port and expects it to come up on a higher one. The
// test's socket stays open and listening until the server has started, so the port is taken
// throughout.
TEST_F(Vorreld, TakenPortMovesToTheNextFree)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the system picks a free port, and getsockname below tells which
    // one it was.
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(s, 1));
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int taken = ntohs(a.sin_port);
    startServer({"--port", std::to_string(taken)});
    // Asks for a higher port and not for taken + 1, since the following ports may be in use as
    // well.
    EXPECT_GT(port_, taken);
    ::close(s);
}

TEST_F(Vorreld, FileSystemSessionNeedsAnEarlierCheck)
{
    startServer();
    EXPECT_EQ("101 87\n", device("127.0.0.2", {"fs-start"}));
    EXPECT_EQ("89 0 " + kGuid + "\nready 0\n", device("127.0.0.2", {"restore", "ready"}));
    // The checked GUID and address may open a file-system session once the record is gone.
    EXPECT_EQ("103 0\n", device("127.0.0.2", {"fs-end"}));
    EXPECT_EQ("101 87\n", device("127.0.0.3", {"fs-start"}));
    std::string out = device("127.0.0.2", {"fs-start", "call:1"});
    // rfind with position 0 is a test for a prefix, so the text after "41 " is left open.
    EXPECT_EQ(0u, out.rfind("101 0\n41 ", 0)) << out;
}

// Sends hand-written bytes, so the frame layout is pinned down independently of the device's own
// encoder. A frame is a 4-byte family and version, a 4-byte length that counts the whole frame,
// and a 4-byte code. In "02e5ff02 0000000c 00000019" the length is 12 and the code 25; the reply
// is 16 bytes long and carries code 0x40, the 64 that call:25 shows elsewhere.
TEST_F(Vorreld, LiteralFramesWholeAndAByteAtATime)
{
    startServer();
    // A bad version, family or length closes the connection after the reply; a well-formed call
    // that comes too early is answered and the connection stays open. Length 0x0a is 10, less than
    // the 12 bytes that header and code need, and 0x00040401 is 263169.
    struct Case {
        const char *name;
        const char *raw;
        const char *reply; // the frame as hex words, then what follows
    } cases[] = {
        {"store call before a session", "02e5ff020000000c00000001", "02e5ff02 00000010 00000000 00000001\n"},
        {"readiness without a record", "02e5ff020000000c00000019", "02e5ff02 00000010 00000040 00000000\n"},
        {"version byte 0", "02e5ff000000000c00000019", "02e50000 00000010 00000000 00000002\nclosed\n"},
        {"version byte 1", "02e5ff010000000c00000019", "02e50000 00000010 00000000 00000003\nclosed\n"},
        {"version byte 3", "02e5ff030000000c00000019", "02e50000 00000010 00000000 00000002\nclosed\n"},
        {"foreign family", "12345678 0000000c00000019", "02e50000 00000010 00000000 00000000\nclosed\n"},
        {"length below a code", "02e5ff020000000a0000", "02e5ff02 00000010 00000000 00000000\nclosed\n"},
        {"length above the largest frame", "02e5ff020004040100000019", "02e5ff02 00000010 00000000 00000000\nclosed\n"},
        {"salt before a password check", "027bdfc2595cb8c6ec530e18", "02e5ff02 00000010 00000000 00000000\n"},
    };
    for (const char *split : {"0", "1"}) {
        for (const Case &c : cases) {
            std::string raw = c.raw;
            // A space in a literal is there for the reader and must go before the text is used as
            // hex bytes.
            raw.erase(std::remove(raw.begin(), raw.end(), ' '), raw.end());
            // readhex takes the reply, and the further read shows what became of the connection:
            // "closed" if the server ended it, "none" if it is still open with nothing more to
            // say.
            std::string out = device("127.0.0.2", {"raw:" + raw, "readhex", "read:300"}, {"--split", split});
            const bool closes = std::string(c.reply).find("closed") != std::string::npos;
            if (closes) {
                // Sent a byte at a time, a bad header can be answered and the
                // connection closed before the last bytes were sent.
                const std::string first = out.substr(0, out.find('\n') + 1);
                EXPECT_TRUE(first == "raw sent\n" || first == "closed\n") << c.name << " split " << split << ": " << out;
                // The first line is cut off whichever of the two it was; the reply and the final
                // "closed" must then match exactly.
                EXPECT_EQ(std::string(c.reply), out.substr(first.size())) << c.name << " split " << split;
            } else {
                EXPECT_EQ(std::string("raw sent\n") + c.reply + "none\n", out) << c.name << " split " << split;
            }
        }
    }
}

// A password file that is missing, not a regular file, or readable by group
// or others stops the start with status 2 and a message naming it; the
// program's diagnostics go to debug.log in its data folder.
TEST_F(Vorreld, UnfitPasswordFileRefusedAtStart)
{
    // Each mode sets one read bit beyond the owner's: 0604 for others, 0640 for the group. A check
    // that looked at just one of the two would fail one case. chmod comes after the write, so the
    // umask has no influence.
    const std::string open = dir_.file("pw-open"), group = dir_.file("pw-group");
    writeFile(open, "secret\n");
    writeFile(group, "secret\n");
    ASSERT_EQ(0, ::chmod(open.c_str(), 0604));
    ASSERT_EQ(0, ::chmod(group.c_str(), 0640));
    struct Case {
        const char *name;
        std::string file;
        const char *says;
    } cases[] = {{"missing", dir_.file("none"), "cannot read the password file"},
                 {"a folder", dir_.path(), "is not a regular file"},
                 {"others may read it", open, "may be read by others (mode 0604)"},
                 {"the group may read it", group, "may be read by others (mode 0640)"}};
    for (const Case &c : cases) {
        // The program is run directly and not through startServer, because here it is expected to
        // end by itself without printing anything on standard output.
        auto r = testutil::runCommand({testutil::builtProgram("tools/vorreld/vorreld"), "--data", data_, "--listen",
                                       "127.0.0.1", "--port", "0", "--no-dnssd", "--password-file", c.file});
        EXPECT_EQ(2, r.exitCode) << c.name << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.file)) << c.name << r.err;
        EXPECT_EQ("", r.out) << c.name;
    }
    // The password file of the fixture is fit for use, so the same data folder must now give a
    // normal start and a clean stop with status 0.
    startServer();
    EXPECT_EQ(0, stopServer());
    struct stat st;
    EXPECT_EQ(0, ::stat((data_ + "/debug.log").c_str(), &st)) << "the run's log";
}

} // namespace
