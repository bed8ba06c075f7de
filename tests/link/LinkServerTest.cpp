// The device link server in this process over real loopback sockets, with a
// host table of the test's own and a clock the test moves: the rules that
// need a minute to pass, the connection limits and the per-connection error.
#include "BigEndian.h"
#include "HostAccessUtils.h"
#include "LinkCalls.h"
#include "LinkPeer.h"
#include "LinkServer.h"
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ServedStore.h"
#include "SessionStatus.h"
#include "TestUtil.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devlink;
using namespace linktest;

namespace {

std::mutex gMutex;
std::vector<std::string> gCalls; // host calls seen, in order

void noteCall(const std::string &s)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(s);
}

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gCalls;
}

// A look-up that holds the server's thread until the test opens the gate
// (account "hold"), and one that notes how many bytes of replies a watched
// peer had received when it ran (account "probe").
std::condition_variable gGateChanged;
bool gHolding = false, gGateOpen = false;
int gWatchedFd = -1;
int gWatchedBytes = -1;

bool guidFor(const char *account, char *out, int size)
{
    const std::string name = account;
    if (name == "hold") {
        std::unique_lock<std::mutex> lock(gMutex);
        gHolding = true;
        gGateChanged.notify_all();
        gGateChanged.wait_for(lock, std::chrono::seconds(20), [] { return gGateOpen; });
        return false;
    }
    if (name == "probe") {
        std::lock_guard<std::mutex> lock(gMutex);
        int n = -1;
        if (gWatchedFd >= 0 && ::ioctl(gWatchedFd, FIONREAD, &n) != 0)
            n = -1;
        gWatchedBytes = n;
        return false;
    }
    if (name != "alice" || size <= int(kGuid.size()))
        return false;
    std::strcpy(out, kGuid.c_str());
    return true;
}

void writeKeyVal(int key, const char *value)
{
    noteCall("key " + std::to_string(key) + (value ? std::string(" ") + value : " erased"));
}

void connectIsComplete(int status) { noteCall("complete " + std::to_string(status)); }

long rssKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class LinkServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gCalls.clear();
            gHolding = gGateOpen = false;
            gWatchedFd = gWatchedBytes = -1;
        }
        host_.deviceType = HostAccessUtils::kComputer;
        host_.getGuidForUsrFnPtr = guidFor;
        host_.writeKeyValNVFnPtr = writeKeyVal;
        host_.connectIsCompleteFnPtr = connectIsComplete;
        server_.clock = [this] { return now_.load(); };
        port_ = server_.bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.run(); });
    }
    void TearDown() override
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
        served_.set(nullptr);
    }
    // Lets the loop run a few passes at the current time.
    void passes() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

    HostAccessUtils host_{};
    ServedStore served_;
    LinkServer server_{&host_, &served_};
    std::atomic<int64_t> now_{1000};
    int port_ = 0;
    std::thread thread_;
};

TEST_F(LinkServerTest, RecordLeftWithoutConnectionsGoesAfterAMinute)
{
    struct Case {
        const char *name;
        uint32_t code;
    } cases[] = {{"pending connect", RPC_CONNECT_CALL}, {"pending restore", RPC_RESTORE_ACC}};
    for (const Case &c : cases) {
        {
            Peer p("127.0.0.2", port_);
            p.sendSession(c.code);
            ASSERT_EQ(0u, p.reply().at(1)) << c.name;
        }
        passes(); // the close is seen at the current time
        now_ += 30;
        passes();
        {
            // From elsewhere: a connection from the record's own address would keep it.
            Peer p("127.0.0.3", port_);
            p.sendSession(RPC_CONNECT_CALL);
            EXPECT_EQ((std::vector<uint32_t>{81, SYNCIF_RES_REFUSED}), p.reply()) << c.name << ": kept for 30 s";
        }
        now_ += 31;
        passes();
        RecordInfo info;
        EXPECT_FALSE(server_.recordInfo(info)) << c.name;
        Peer p("127.0.0.2", port_);
        p.sendSession(RPC_CONNECT_CALL);
        EXPECT_EQ((std::vector<uint32_t>{81, 0}), p.reply()) << c.name << ": dropped after 60 s";
        p.close();
        server_.removeRecord();
    }
}

TEST_F(LinkServerTest, EightConnectionsPerAddress)
{
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < LinkServer::kPerAddress; i++) {
        peers.push_back(std::make_unique<Peer>("127.0.0.4", port_));
        peers.back()->sendCall(RPC_SRV_READY);
        EXPECT_EQ((std::vector<uint32_t>{64, 0}), peers.back()->reply()) << "connection " << i;
    }
    Peer ninth("127.0.0.4", port_);
    EXPECT_TRUE(ninth.closedByServer());
    Peer elsewhere("127.0.0.5", port_);
    elsewhere.sendCall(RPC_SRV_READY);
    EXPECT_EQ((std::vector<uint32_t>{64, 0}), elsewhere.reply());
}

// Every place taken, most by peers that never sent a whole frame: a new
// device still gets in, in the place of the oldest silent connection; peers
// that talk keep theirs.
TEST_F(LinkServerTest, FullServerGivesTheOldestSilentPlaceToANewDevice)
{
    std::vector<std::unique_ptr<Peer>> talking, silent;
    for (int i = 0; i < LinkServer::kPerAddress; i++) {
        talking.push_back(std::make_unique<Peer>("127.0.6.1", port_));
        talking.back()->sendCall(RPC_SRV_READY);
        ASSERT_EQ((std::vector<uint32_t>{64, 0}), talking.back()->reply()) << "talking " << i;
    }
    for (int a = 1; int(talking.size() + silent.size()) < LinkServer::kTotal; a++)
        for (int i = 0; i < LinkServer::kPerAddress && int(talking.size() + silent.size()) < LinkServer::kTotal; i++)
            silent.push_back(std::make_unique<Peer>("127.0.7." + std::to_string(a), port_));
    // One more round trip: the server has taken every connection by now.
    talking.front()->sendCall(RPC_SRV_READY);
    ASSERT_EQ((std::vector<uint32_t>{64, 0}), talking.front()->reply());

    Peer device("127.0.8.1", port_);
    device.sendCall(RPC_SRV_READY);
    EXPECT_EQ((std::vector<uint32_t>{64, 0}), device.reply());
    EXPECT_TRUE(silent.front()->closedByServer()) << "the oldest silent connection gave its place";
    for (auto &p : talking) {
        p->sendCall(RPC_SRV_READY);
        EXPECT_EQ((std::vector<uint32_t>{64, 0}), p->reply());
    }
}

TEST_F(LinkServerTest, AnotherThreadsErrorDoesNotFailTheTransfer)
{
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    LocalSyncIF store(&fs);
    ASSERT_TRUE(store.isUsable());
    served_.set(&store);
    {
        Peer p("127.0.0.2", port_);
        p.sendSession(RPC_RESTORE_ACC);
        ASSERT_EQ(0u, p.reply().at(1));
        ASSERT_TRUE(server_.passwordChecked(kGuid));
        p.sendCall(RPC_SRV_READY);
        ASSERT_EQ((std::vector<uint32_t>{64, 0}), p.reply());
        // The sync clients report an error of their own meanwhile.
        host_.error = HostAccessUtils::kConnectionLost;
        p.sendCall(RPC_SYNC_TRANSFER_COMPLETE, {0});
        ASSERT_EQ((std::vector<uint32_t>{93, 0}), p.reply());
    }
    for (int i = 0; i < 50 && calls().size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((std::vector<std::string>{"key 256 erased", "key 257 erased"}), calls());
    EXPECT_EQ(HostAccessUtils::kConnectionLost, host_.error) << "the server does not reset another's error";
}

TEST_F(LinkServerTest, BrokenConnectionFailsTheTransferOnce)
{
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    LocalSyncIF store(&fs);
    served_.set(&store);
    {
        Peer p("127.0.0.2", port_);
        p.sendSession(RPC_RESTORE_ACC);
        ASSERT_EQ(0u, p.reply().at(1));
        ASSERT_TRUE(server_.passwordChecked(kGuid));
        // A bad header: one error frame, then the connection closes.
        p.send({0x12, 0x34, 0x56, 0x78, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ((std::vector<uint32_t>{0, 0}), p.reply());
        EXPECT_TRUE(p.closedByServer());
    }
    for (int i = 0; i < 50 && calls().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((std::vector<std::string>{"complete 2"}), calls());
    server_.stop(); // the field is read without a lock: after the server thread ends
    thread_.join();
    // The failed transfer's error stays readable (the next sync clears it).
    EXPECT_EQ(2, host_.error);
}

TEST_F(LinkServerTest, APeerWithABacklogOfCallsWaitsItsTurn)
{
    Peer flood("127.0.0.6", port_), device("127.0.0.7", port_), holder("127.0.0.8", port_);
    for (Peer *p : {&flood, &device}) {
        p->sendCall(RPC_SRV_READY);
        ASSERT_EQ((std::vector<uint32_t>{64, 0}), p->reply());
    }
    // Hold the server's thread in a look-up while the backlog and the
    // device's call arrive, so both wait for the same pass of the loop.
    holder.sendSession(RPC_CONNECT_CALL, "hold");
    {
        std::unique_lock<std::mutex> lock(gMutex);
        ASSERT_TRUE(gGateChanged.wait_for(lock, std::chrono::seconds(10), [] { return gHolding; }));
        gWatchedFd = flood.fd();
    }
    std::vector<uint8_t> backlog;
    for (int i = 0; i < 4000; i++) {
        auto f = Peer::callFrame(RPC_SRV_READY);
        backlog.insert(backlog.end(), f.begin(), f.end());
    }
    flood.send(backlog);
    device.sendSession(RPC_CONNECT_CALL, "probe");
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gGateOpen = true;
        gGateChanged.notify_all();
    }
    EXPECT_EQ((std::vector<uint32_t>{81, 0}), holder.reply());
    EXPECT_EQ((std::vector<uint32_t>{81, SYNCIF_RES_REFUSED}), device.reply());
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // The device's call came in the pass that answered the backlog's
        // first share: 32 replies of 16 bytes, not the whole backlog.
        EXPECT_GE(gWatchedBytes, 0);
        EXPECT_LE(gWatchedBytes, 32 * 16);
        gWatchedFd = -1;
    }
    // The backlog is answered all the same.
    std::vector<uint8_t> replies = flood.read(4000 * 16);
    ASSERT_EQ(4000u * 16, replies.size());
    for (size_t at = 0; at < replies.size(); at += 16)
        ASSERT_EQ("02e5ff02000000100000004000000000", testutil::toHex(replies.data() + at, 16)) << "reply " << at / 16;
}

TEST_F(LinkServerTest, HostilePeersStallNoOneAndGrowNothing)
{
    // 200,000 readiness polls whose replies are never read.
    Peer flood("127.0.0.6", port_);
    std::vector<uint8_t> calls;
    for (int i = 0; i < 200000; i++) {
        uint8_t f[12];
        storeBE32(f, kMagic);
        storeBE32(f + 4, 12);
        storeBE32(f + 8, RPC_SRV_READY);
        calls.insert(calls.end(), f, f + 12);
    }
    size_t sent = 0;
    std::atomic<bool> stopFlood{false};
    std::thread flooder([&] {
        while (sent < calls.size() && !stopFlood) {
            ssize_t n = ::send(flood.fd(), calls.data() + sent, calls.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (n < 0 && errno != EAGAIN)
                    return;
                continue;
            }
            sent += size_t(n);
        }
    });
    // Ten peers that trickle a byte now and then, one frame never finished.
    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < 10; i++)
        slow.push_back(std::make_unique<Peer>("127.0.1." + std::to_string(10 + i), port_));
    // A frame longer than the largest: RPC_ERR 0, then closed.
    Peer oversize("127.0.0.8", port_);
    oversize.send({0x02, 0xE5, 0xFF, 0x02, 0x00, 0x04, 0x93, 0xE0, 0, 0, 0, 1});
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), oversize.reply());
    EXPECT_TRUE(oversize.closedByServer());

    Peer device("127.0.0.9", port_);
    const uint8_t frameStart[4] = {0x02, 0xE5, 0xFF, 0x02};
    for (int round = 0; round < 4; round++) {
        for (auto &p : slow)
            ASSERT_EQ(1, ::send(p->fd(), frameStart + round, 1, MSG_NOSIGNAL));
        device.sendCall(RPC_SRV_READY);
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ((std::vector<uint32_t>{64, 0}), device.reply()) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_LT(rssKiB(), 100 * 1024);
    stopFlood = true;
    flooder.join();
    flood.close();
}

} // namespace
