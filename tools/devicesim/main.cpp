// devicesim: plays the mobile device against a computer's device link over
// one TCP connection, a line of output per step.
//
//   devicesim call HOST:PORT [--from ADDR] [--account A] [--guid G]
//             [--device D] [--port P] [--password-file F] [--split N] STEP...
//   devicesim serve REPO --computer-id ID [options]   (Serve.cpp)
//   devicesim session REPO HOST:PORT --computer-id ID [--from ADDR] [--account A]
//             [--guid G] [--device D] --password-file F [serve's faults]
//   devicesim sync-back REPO HOST:PORT [--from ADDR] [--account A] [--guid G]
//             [--device D] --password-file F
#include "ArgReader.h"
#include "BigEndian.h"
#include "DeviceServer.h"
#include "BRemoteSyncIF.h"
#include "ConnectionSettings.h"
#include "DuoSyncIF.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "BlockCrypto.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "Manifest.h"
#include "RootRecordCheck.h"
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devlink;

namespace {

// Settings filled from the command line and read by the steps. serverPort is the computer's port
// to dial, while port is the number request() puts into the session calls. A split of 0 sends each
// buffer in one piece.
struct Options {
    std::string host;
    int serverPort = 0;
    std::string from, account = "alice", guid = "00000000-0000-0000-0000-000000000000", device = "phone";
    uint32_t port = 0;
    std::string passwordFile;
    size_t split = 0;
};

Options opt;
// The single connection to the computer; -1 means closed. main() tests for that before each step,
// so whatever closes the socket must also reset this.
int sock = -1;
// Bytes received but not yet returned as a frame. One recv can bring the end of one frame and the
// start of the next, so the rest waits here for the next readFrame().
std::vector<uint8_t> inbuf;
constexpr int kReplyWaitMs = 10000;

// The flush hands each line over at once even when stdout is a pipe, where stdio would otherwise
// hold it back. Text and newline go in one printf, so lines from two threads do not mix.
void out(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void badNumber(const std::string &, const std::string &text)
{
    die("not a number: " + text);
}

// argv[k] as "HOST:PORT": the computer to call.
void takeTarget(const std::string &target)
{
    if (!splitTarget(target, opt.host, opt.serverPort))
        die("HOST:PORT expected");
}

// The options of every subcommand that calls the computer; false when the
// current word is none of them.
bool takeCallerOption(ArgReader &args)
{
    // Options that only some subcommands accept stay with their callers: --port and --split belong
    // to call, since session takes its port from the server it starts itself.
    const std::string &a = args.word();
    if (a == "--from")
        opt.from = args.value();
    else if (a == "--account")
        opt.account = args.value();
    else if (a == "--guid")
        opt.guid = args.value();
    else if (a == "--device")
        opt.device = args.value();
    else if (a == "--password-file")
        opt.passwordFile = args.value();
    else
        return false;
    return true;
}

// Sends n bytes in pieces of opt.split. With a split of 5, a buffer of 12 goes out as 5, 5 and 2.
// Returns false as soon as the connection fails, possibly after part of the data has gone.
bool sendAll(const uint8_t *p, size_t n)
{
    size_t piece = opt.split == 0 ? n : opt.split;
    while (n > 0) {
        size_t k = std::min(piece, n);
        size_t done = 0;
        while (done < k) {
            // send may take fewer bytes than offered, so the inner loop repeats until the piece is
            // complete. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            ssize_t s = ::send(sock, p + done, k - done, MSG_NOSIGNAL);
            if (s < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += size_t(s);
        }
        p += k;
        n -= k;
    }
    return true;
}

// A frame {code, body} built by the link's own wire code.
std::vector<uint8_t> frame(uint32_t code, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> f(kMinFrame + body.size());
    const uint32_t capacity = uint32_t(f.size());
    // The code goes right behind the header and the body behind the code; finishFrame comes last
    // because it needs the end position that the two put calls have advanced.
    uint32_t at = kHeaderSize;
    if (!putU32(f.data(), at, capacity, code) || !putBytes(f.data(), at, capacity, body.data(), uint32_t(body.size())) ||
        !finishFrame(f.data(), capacity, at))
        die("a frame of " + std::to_string(f.size()) + " bytes is more than the link carries");
    return f;
}

// Builds a body of big-endian 32-bit words: words({1, 2}) gives the eight bytes 00 00 00 01 00 00
// 00 02.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> b;
    for (uint32_t w : ws) {
        uint8_t x[4];
        storeBE32(x, w);
        b.insert(b.end(), x, x + 4);
    }
    return b;
}

// None means the wait ran out with the connection still open; Closed means the peer ended it or
// the socket failed. The frame buffer is filled only for Frame, so test this before reading any
// offset.
enum class Got { Frame, None, Closed };

// One whole frame from the connection.
Got readFrame(std::vector<uint8_t> &f, int waitMs = kReplyWaitMs)
{
    // One deadline covers the whole frame, so a peer that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // The buffer is looked at before the clock, so a frame that is already complete is
        // returned even with a wait of 0.
        if (inbuf.size() >= kHeaderSize) {
            // The length word at offset 4 counts the whole frame, header included. Raising it to
            // at least the header size makes sure something is removed: a length of 0 would
            // otherwise yield empty frames forever.
            uint32_t n = std::max(loadBE32(inbuf.data() + 4), kHeaderSize);
            if (inbuf.size() >= n) {
                f.assign(inbuf.begin(), inbuf.begin() + n);
                inbuf.erase(inbuf.begin(), inbuf.begin() + n);
                return Got::Frame;
            }
        }
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        // A partly received frame stays in inbuf, and a later call carries on from there.
        if (left <= 0)
            return Got::None;
        pollfd p{sock, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the deadline decides
        // whether to go on.
        if (::poll(&p, 1, left) <= 0)
            continue;
        uint8_t buf[65536];
        ssize_t r = ::recv(sock, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return Got::Closed;
        if (r > 0)
            inbuf.insert(inbuf.end(), buf, buf + r);
    }
}

// Turns a result into the text a step prints: the code at offset 8, then each full word after it,
// all unsigned. A frame with code 64 and one word of 1 gives "64 1"; one to three bytes left at
// the end are not shown.
std::string describe(Got g, const std::vector<uint8_t> &f)
{
    if (g == Got::None)
        return "none";
    if (g == Got::Closed)
        return "closed";
    uint32_t magic = loadBE32(f.data());
    // An error frame has its own magic and is reported by the word at offset 12 alone.
    if (magic == kErrorMagic && f.size() >= 16)
        return "error-frame " + std::to_string(loadBE32(f.data() + 12));
    std::string s = f.size() >= 12 ? std::to_string(loadBE32(f.data() + 8)) : "short";
    for (size_t at = 12; at + 4 <= f.size(); at += 4)
        s += " " + std::to_string(loadBE32(f.data() + at));
    return s;
}

// Two digits make one byte, so "0a10" gives 10 and 16. An odd number of digits ends the program.
std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> b;
    if (hex.size() % 2 != 0)
        die("odd hex: " + hex);
    for (size_t i = 0; i < hex.size(); i += 2)
        b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Uses the first line of the file without its newline. The file is read at each call, so a missing
// one matters only once a check really needs the password.
std::string password()
{
    std::ifstream in(opt.passwordFile);
    std::string line;
    if (opt.passwordFile.empty() || !in || !std::getline(in, line))
        die("no password (--password-file)");
    return line;
}

// Sends one call and takes the next frame as its reply without comparing codes, so callers check
// the code at offset 8 themselves. A frame left unread by an earlier step would be returned here.
// A failed send is reported as Closed.
Got call(uint32_t code, const std::vector<uint8_t> &body, std::vector<uint8_t> &reply)
{
    auto f = frame(code, body);
    if (!sendAll(f.data(), f.size()))
        return Got::Closed;
    return readFrame(reply);
}

// The address stays empty except for the connect-addr step. opt.port must be set before this runs,
// which is why session starts its server first.
SessionRequest request(const std::string &address = "")
{
    SessionRequest r;
    r.port = opt.port;
    r.guid = opt.guid;
    r.account = opt.account;
    r.device = opt.device;
    r.address = address;
    return r;
}

void sessionStep(uint32_t code, const std::string &address = "")
{
    // The call is built in a buffer of the largest frame size and then cut to the length the
    // builder returns, so no unused bytes are sent.
    std::vector<uint8_t> f(kMaxFrame);
    uint32_t n = buildSessionCall(f.data(), kMaxFrame, code, request(address));
    f.resize(n);
    std::vector<uint8_t> reply;
    if (!sendAll(f.data(), f.size())) {
        out("closed");
        return;
    }
    Got g = readFrame(reply);
    // Only a normal frame with a code and a status word goes on; timeouts, closed connections,
    // error frames and short frames are printed by describe().
    if (g != Got::Frame || reply.size() < 16 || loadBE32(reply.data()) != kMagic) {
        out(describe(g, reply));
        return;
    }
    std::string line = std::to_string(loadBE32(reply.data() + 8)) + " " + std::to_string(loadBE32(reply.data() + 12));
    // A reply of code 89 with status 0 also carries a string from offset 16, which is added to the
    // line if it can be read within the frame.
    if (loadBE32(reply.data() + 8) == 89 && loadBE32(reply.data() + 12) == 0) {
        uint32_t at = 16;
        std::string guid;
        if (getString(reply.data(), at, uint32_t(reply.size()), guid))
            line += " " + guid;
    }
    out(line);
}

// Asks again for as long as the answer is 1, up to 600 times with 100 ms between, so for at least
// 60 seconds before it prints "ready 1". Any other value ends it at once, as does a reply that is
// not code 64.
void ready()
{
    for (int i = 0; i < 600; i++) {
        std::vector<uint8_t> reply;
        Got g = call(RPC_SRV_READY, {}, reply);
        if (g != Got::Frame || reply.size() < 16 || loadBE32(reply.data() + 8) != 64) {
            out("ready " + describe(g, reply));
            return;
        }
        // Read as signed, so a word of 0xFFFFFFFF is printed as -1.
        int32_t v = int32_t(loadBE32(reply.data() + 12));
        if (v != 1) {
            out("ready " + std::to_string(v));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out("ready 1");
}

// The device's own salt (session: the computer took it); empty: asked for.
std::vector<uint8_t> ownSalt;

// Fetches the computer's root record, checks the password against it and tells the computer the
// outcome. The salt has to be at hand first, because the check combines it with the password and
// the record.
void auth()
{
    std::vector<uint8_t> salt, root;
    Got g = Got::Frame;
    if (ownSalt.size() == 16) {
        // Lays the known salt out like a reply to RPC_GETSALT: code 62 at offset 8 and 16 salt
        // bytes from offset 12, 28 bytes in all. The check further down then handles both sources
        // alike.
        salt.assign(28, 0);
        storeBE32(salt.data() + 8, 62);
        std::copy(ownSalt.begin(), ownSalt.end(), salt.begin() + 12);
    } else {
        // A failure here is not reported yet; it shows up as a missing salt when the record is
        // checked.
        g = call(RPC_GETSALT, {}, salt);
    }
    std::vector<uint8_t> f(kMaxFrame);
    uint32_t n = buildAuthCall(f.data(), kMaxFrame, opt.guid);
    f.resize(n);
    std::vector<uint8_t> reply;
    if (!sendAll(f.data(), f.size()) || readFrame(reply) != Got::Frame || reply.size() < 16 ||
        loadBE32(reply.data() + 8) != AUTH_RSP) {
        out("auth failed");
        return;
    }
    uint32_t length = loadBE32(reply.data() + 12);
    uint32_t outcome;
    std::string verdict;
    if (length == 0 || reply.size() < 16 + size_t(length)) {
        outcome = 0;
        verdict = "none";
    } else {
        bool haveSalt = g == Got::Frame && salt.size() >= 28 && loadBE32(salt.data() + 8) == 62;
        // The order matters: without a salt, password() is not called, so the password file is not
        // needed and the verdict is "wrong".
        bool fits = haveSalt && passwordFitsRootRecord(password(), salt.data() + 12, reply.data() + 16, length);
        outcome = fits ? 0 : 0xFFFFFFFFu;
        verdict = fits ? "ok" : "wrong";
    }
    // The outcome is sent without waiting for a reply. Reading one here would hold the step up or
    // take a frame meant for the next.
    auto o = frame(RPC_AUTH_OUTCOME, words({outcome}));
    sendAll(o.data(), o.size());
    out("auth " + verdict);
}

// One request may be answered by several frames. The receiver takes them one by one and says when
// the list is complete; a timeout, a closed connection or a result other than 1 makes the fetch
// fail.
bool fetchList(uint32_t code, ListReceiver &list)
{
    auto f = frame(code, words({0}));
    if (!sendAll(f.data(), f.size()))
        return false;
    while (list.state() == ListReceiver::State::NeedFrame) {
        std::vector<uint8_t> reply;
        if (readFrame(reply) != Got::Frame)
            return false;
        list.feed(reply.data(), uint32_t(reply.size()));
    }
    return list.state() == ListReceiver::State::Done && list.result() == 1;
}

// Pulls everything the computer lists, counts the items that fail, and writes the manifest from
// the two lists. Failed items do not stop it, so the manifest is written even when the count is
// above 0.
void fetch(const std::string &file)
{
    ListReceiver chunks(54), handles(61);
    if (!fetchList(RPC_GETCHUNKINFO, chunks) || !fetchList(RPC_GETHANDLEINFO, handles)) {
        out("fetch failed lists");
        return;
    }
    size_t bad = 0;
    for (const ExtStoreDescID &c : chunks.chunks) {
        // The request body is the chunk's 32-byte id. In the reply the status is at offset 12, the
        // data length at 48 and the data from 52 on.
        std::vector<uint8_t> body(c.id.id, c.id.id + 32), reply;
        if (call(RPC_AREADCHUNKREQ, body, reply) != Got::Frame || reply.size() < 52 ||
            loadBE32(reply.data() + 8) != RPC_RSP_AREADCHUNKREQ || loadBE32(reply.data() + 12) != 1) {
            bad++;
            continue;
        }
        uint32_t length = loadBE32(reply.data() + 48);
        // The length comes from the peer, so it is compared with the bytes really received before
        // they are hashed. Adding in size_t keeps a huge length from wrapping round on 64-bit
        // systems.
        if (reply.size() < 52 + size_t(length)) {
            bad++;
            continue;
        }
        uint8_t sum[32];
        blockSha256(reply.data() + 52, length, sum);
        // A chunk's id is the SHA-256 of its data, so the id from the list is enough to check the
        // content.
        if (std::memcmp(sum, c.id.id, 32) != 0)
            bad++;
    }
    for (const ExtHandleDesc &h : handles.handles) {
        // Deleted handles are not read, but they stay in the list and so count in the manifest and
        // in the printed total.
        if (h.deleted)
            continue;
        std::vector<uint8_t> body(8);
        // The 64-bit handle ID travels as two words, high half first: 0x100000002 becomes 1 and 2.
        // With the three words that follow, the body is 20 bytes.
        storeBE32(body.data(), uint32_t(h.handleID >> 32));
        storeBE32(body.data() + 4, uint32_t(h.handleID));
        auto rest = words({h.revID, 0, 0});
        body.insert(body.end(), rest.begin(), rest.end());
        std::vector<uint8_t> reply;
        if (call(RPC_AREADHANDLEREQ, body, reply) != Got::Frame || reply.size() < 16 ||
            loadBE32(reply.data() + 8) != RPC_RSP_AREADHANDLEREQ || loadBE32(reply.data() + 12) != 1)
            bad++;
    }
    std::ofstream m(file, std::ios::binary);
    m << formatManifest(handles.handles, chunks.chunks);
    m.close();
    // Handles, chunks, failures: "fetch 12 40 0" means that 12 handles and 40 chunks were listed
    // and no read failed.
    out("fetch " + std::to_string(handles.handles.size()) + " " + std::to_string(chunks.chunks.size()) + " " +
        std::to_string(bad));
}

// Opens the connection the steps share, and ends the program on failure. TCP_NODELAY lets the
// small pieces of a split send leave without being gathered into larger ones.
void connectTo()
{
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        die("socket");
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding fixes only the source address; the port stays 0, so the system picks a free one.
    if (!opt.from.empty()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, opt.from.c_str(), &a.sin_addr) != 1)
            die("bad --from " + opt.from);
        if (::bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            die("bind " + opt.from + ": " + strerror(errno));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(opt.serverPort));
    // inet_pton takes numeric IPv4 addresses only; a host name is refused, not looked up.
    if (inet_pton(AF_INET, opt.host.c_str(), &a.sin_addr) != 1)
        die("bad host " + opt.host);
    if (::connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("connect: " + std::string(strerror(errno)));
}

// Runs one step word of the form NAME or NAME:ARGUMENT. Names without an argument are compared
// whole, so "connect" does not catch "connect-addr:" or "connect-back".
void step(const std::string &s)
{
    auto arg = [&](const std::string &prefix) { return s.substr(prefix.size()); };
    auto starts = [&](const char *p) { return s.rfind(p, 0) == 0; };
    if (s == "connect")
        sessionStep(RPC_CONNECT_CALL);
    else if (starts("connect-addr:"))
        sessionStep(RPC_CONNECT_CALL_ADDR, arg("connect-addr:"));
    else if (s == "connect-back")
        sessionStep(RPC_CONNECT_BACK);
    else if (s == "restore")
        sessionStep(RPC_RESTORE_ACC);
    else if (s == "fs-start")
        sessionStep(RPC_START_FS_SESSION);
    else if (s == "fs-end")
        sessionStep(RPC_END_FS_SESSION);
    else if (s == "csync")
        sessionStep(RPC_START_CSYNC);
    else if (s == "ready")
        ready();
    else if (s == "auth")
        auth();
    else if (starts("outcome:")) {
        // Base 0 accepts decimal and 0x notation, so "outcome:0xffffffff" sends 4294967295.
        auto f = frame(RPC_AUTH_OUTCOME, words({uint32_t(std::stoul(arg("outcome:"), nullptr, 0))}));
        sendAll(f.data(), f.size());
        out("outcome sent");
    } else if (starts("complete:")) {
        std::vector<uint8_t> reply;
        Got g = call(RPC_SYNC_TRANSFER_COMPLETE, words({uint32_t(std::stoul(arg("complete:"), nullptr, 0))}), reply);
        out(describe(g, reply));
    } else if (starts("call:")) {
        std::string rest = arg("call:");
        // The body is optional: "call:64" sends code 64 alone, and "call:64:00000001" adds a
        // four-byte body.
        size_t colon = rest.find(':');
        uint32_t code = uint32_t(std::stoul(rest.substr(0, colon)));
        std::vector<uint8_t> body = colon == std::string::npos ? std::vector<uint8_t>() : fromHex(rest.substr(colon + 1));
        std::vector<uint8_t> reply;
        Got g = call(code, body, reply);
        out(describe(g, reply));
    } else if (starts("raw:")) {
        // The bytes bypass frame(), so nothing adds a header or corrects a length. This is how a
        // test sends a malformed frame, or one frame spread over several steps.
        auto b = fromHex(arg("raw:"));
        out(sendAll(b.data(), b.size()) ? "raw sent" : "closed");
    } else if (s == "readhex") {
        std::vector<uint8_t> reply;
        Got g = readFrame(reply);
        if (g != Got::Frame) {
            out(describe(g, reply));
            return;
        }
        std::string h;
        char b[3];
        for (size_t i = 0; i < reply.size(); i++) {
            // A space after each four bytes keeps the words of the frame apart.
            if (i > 0 && i % 4 == 0)
                h += ' ';
            std::snprintf(b, sizeof b, "%02x", reply[i]);
            h += b;
        }
        out(h);
    } else if (s == "read" || starts("read:")) {
        std::vector<uint8_t> reply;
        // The argument is in milliseconds: "read:250" gives up after a quarter of a second and
        // prints "none".
        Got g = readFrame(reply, s == "read" ? kReplyWaitMs : std::stoi(arg("read:")));
        out(describe(g, reply));
    } else if (starts("fetch:"))
        fetch(arg("fetch:"));
    else if (s == "cut") {
        // Sends the first half of a valid frame and then closes, so that the computer sees the
        // connection end in the middle of a frame.
        auto f = frame(RPC_GETCURREVID, {});
        sendAll(f.data(), f.size() / 2);
        ::close(sock);
        sock = -1;
        out("cut");
    } else if (starts("silent:")) {
        // The argument is in seconds and may be a fraction: "silent:1.5" sleeps 1500 ms with the
        // connection open and nothing read from it.
        std::this_thread::sleep_for(std::chrono::milliseconds(long(std::stod(arg("silent:")) * 1000)));
        out("silent");
    } else if (s == "close") {
        if (sock >= 0)
            ::close(sock);
        sock = -1;
        out("closed");
    } else
        die("unknown step: " + s);
}

} // namespace

// Declared between the two unnamed namespaces because it is defined in Serve.cpp; inside one it
// would name a different function, local to this file.
int serveMain(int argc, char **argv);

namespace {

// devicesim session REPO HOST:PORT --computer-id ID [call options] [faults]:
// serves REPO as the device (on --from's address), asks the computer for a
// session, waits until the computer told its outcome 0 (its password check
// against this device passed), runs auth and ready, and stays until the
// transfer ended ("complete N"). Every outcome the computer sends is printed
// ("outcome N"); a refusal does not end it, since the computer may still let
// the device in (a password typed again): SIGTERM or SIGINT end it. Exit 0
// only after complete 0; 1 after a failed transfer or a stop signal.
int sessionMain(int argc, char **argv)
{
    if (argc < 4)
        die("usage: devicesim session REPO HOST:PORT --computer-id ID [options] [faults]");
    const std::string repo = argv[2];
    takeTarget(argv[3]);
    std::string computerID;
    ServeFaults faults;
    ArgReader args(argc, argv, 4, die);
    while (args.next()) {
        if (args.word() == "--computer-id")
            computerID = args.value();
        else if (!takeCallerOption(args) && !args.takeFault(faults, badNumber))
            die("unknown option " + args.word());
    }
    if (computerID.empty())
        die("--computer-id ID is required (the computer's id, as it advertises it)");
    {
        // The computer shares the device's salt; before the device's own
        // outcome it hands no salt out.
        std::ifstream in(repo + "/.salt", std::ios::binary);
        // auth() uses this only if it is exactly 16 bytes long. A missing or unreadable file
        // leaves it empty, and auth() then asks the computer.
        ownSalt.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The signals are blocked before the server starts, because new threads inherit the mask. A
    // stop signal then stays pending until waitUntil() collects it, instead of ending the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ignoreSigPipe();

    // The session ends with the transfer's end ("complete N"); it succeeded
    // only with complete 0. A refusal ("outcome N", N not 0) is printed and
    // the device waits on: whoever started it ends it.
    std::atomic<bool> complete{false}, succeeded{false};
    // Declared after the two flags, which its callback captures by reference, so it is destroyed
    // before them.
    DeviceServer device;
    device.onLine = [&](const std::string &line) {
        out(line);
        if (line.rfind("complete ", 0) == 0) {
            // The result is stored before the flag that announces it, so whoever sees complete set
            // also reads the right succeeded.
            succeeded = line == "complete 0";
            complete = true;
        }
    };
    std::string error;
    if (!device.start(repo, computerID, opt.from.empty() ? "127.0.0.1" : opt.from, ServeFaults(faults), error))
        die(error);
    out("serving " + std::to_string(device.port()));
    // The session call below tells the computer this port, so the server must already be
    // listening.
    opt.port = uint32_t(device.port());
    connectTo();
    sessionStep(RPC_CONNECT_CALL);

    // Polls every 100 ms until `done` or a stop signal; false when stopped.
    auto waitUntil = [&](const std::function<bool()> &done) {
        timespec step{0, 100 * 1000 * 1000};
        while (!done()) {
            // This call is both the pause and the signal check: it returns a signal number, or -1
            // once the 100 ms are over.
            if (sigtimedwait(&stopSignals, nullptr, &step) > 0)
                return false;
        }
        return true;
    };
    // The common way out after the connection is made: it stops the server, closes the connection
    // and passes the exit code through.
    auto end = [&](int code) {
        device.stop();
        if (sock >= 0)
            ::close(sock);
        return code;
    };
    // complete is tested as well because a transfer that ends before the admission is noticed
    // would otherwise leave this waiting.
    if (!waitUntil([&] { return device.admitted() || complete.load(); }))
        return end(1); // stopped by a signal before the transfer ended
    auth();
    ready();
    if (!waitUntil([&] { return complete.load(); }))
        return end(1);
    return end(succeeded.load() ? 0 : 1);
}

// devicesim sync-back REPO HOST:PORT [--from ADDR] [--account A] [--guid G]
// [--device D] --password-file F: asks the computer for its copy back
// (connect-back, ready, auth), pulls it into REPO with the project's sync
// engine in the device's role (mobile host), sends complete:0 (complete:1
// when the pull failed) and closes every connection. Prints "pulled STATE"
// (complete, failed, ...); exit 1 when the pull failed.
int syncBackMain(int argc, char **argv)
{
    if (argc < 4)
        die("usage: devicesim sync-back REPO HOST:PORT [options]");
    const std::string repo = argv[2];
    takeTarget(argv[3]);
    ArgReader args(argc, argv, 4, die);
    while (args.next()) {
        if (!takeCallerOption(args))
            die("unknown option " + args.word());
    }
    ignoreSigPipe();
    LocalClientFS fs(repo.c_str());
    LocalSyncIF store(&fs);
    if (!store.isUsable())
        die("cannot open " + repo + " for writing");
    // These steps print their results but return none, so a refusal does not stop the run here; it
    // shows when the engine tries to connect. ownSalt is empty in this subcommand, so auth() asks
    // the computer for the salt.
    connectTo();
    sessionStep(RPC_CONNECT_BACK);
    ready();
    auth();

    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kMobileDevice;
    host.writeKeyValNVFnPtr = [](int, const char *) {};
    ConnectionSettings settings;
    settings.computerID = opt.guid;
    settings.deviceGUID = opt.guid;
    settings.address = opt.host;
    settings.port = opt.serverPort;
    settings.readyWaitSeconds = 30;
    settings.localAddress = opt.from;
    // This value remains if the engine's client cannot connect, and it counts as a failed pull.
    std::string state = "unreachable";
    {
        // The inner block destroys the engine before the completion is reported on the first
        // connection. store and host are declared outside it because the engine is given pointers
        // to both.
        DuoSyncIF engine(&store, &host);
        auto *client = new BRemoteSyncIF(opt.guid, &host);
        if (client->connectToServer(&settings, true) != 0) {
            // The client is deleted here only when it never connected; once it has been handed to
            // connectSlave, this function no longer frees it.
            delete client;
        } else {
            engine.connectSlave(client, opt.guid, nullptr, true);
            engine.waitForTransfer();
            switch (engine.syncState()) {
            case DuoSyncIF::SyncState::Complete:
                state = "complete";
                break;
            // An engine still idle after the wait had nothing to pull. That counts as success: it
            // leads to complete:0 and exit code 0.
            case DuoSyncIF::SyncState::Idle:
                state = "nothing";
                break;
            default:
                state = "failed";
            }
            if (engine.isSlaveConnected())
                engine.disconnectSlave();
        }
    }
    out("pulled " + state);
    // The computer gives its key token up only for a pull that completed.
    step(state == "complete" || state == "nothing" ? "complete:0" : "complete:1");
    step("close");
    return state == "complete" || state == "nothing" ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "serve")
        return serveMain(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "session")
        return sessionMain(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "sync-back")
        return syncBackMain(argc, argv);
    // Two arguments are enough, so a call without steps just connects and closes again.
    if (argc < 3 || std::string(argv[1]) != "call")
        die("usage: devicesim call HOST:PORT [options] STEP...");
    takeTarget(argv[2]);
    std::vector<std::string> steps;
    ArgReader args(argc, argv, 3, die);
    // Options and steps may be mixed, since no step runs before all words are read. A word that is
    // no known option becomes a step, so a mistyped option is refused only when its turn comes,
    // after the connection is made.
    while (args.next()) {
        const std::string &a = args.word();
        if (a == "--port")
            opt.port = uint32_t(std::stoul(args.value()));
        else if (a == "--split")
            opt.split = size_t(std::stoul(args.value()));
        else if (!takeCallerOption(args))
            steps.push_back(a);
    }
    ignoreSigPipe();
    connectTo();
    for (const std::string &s : steps) {
        // Only close and cut reset sock, so one of them has to be the last step of a call.
        if (sock < 0)
            die("step after close: " + s);
        step(s);
    }
    if (sock >= 0)
        ::close(sock);
    // The exit code is 0 even if a step printed a refusal or "closed"; a caller has to read the
    // output lines to judge the run.
    return 0;
}
