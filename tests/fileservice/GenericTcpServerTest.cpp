// The TCP server's port choice, who it admits and where it listens, its
// survival of signals, and start and stop from two threads.
#include "LocalClientFS.h"
#include "NfsTestKit.h"
#include "SocketUtils.h"
#include "TestUtil.h"

#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>

using namespace nfstest;

namespace {

// Checks the NFS TCP server from the client's side: which port init binds, which source addresses
// and ports get an answer, which local addresses listen, and whether the loop survives signals and
// ends on stop. Two probes do the work: connectsFrom needs a complete RPC answer to count a client
// as served, while canConnectTo needs only a completed connect. The fixture gives the servers a
// file system over a temporary folder; tests run them through ServerThread or call init, start and
// stop directly.
bool connectsFrom(int port, const std::string &from, bool reserved, const std::string &to = "127.0.0.1")
{
    RpcClient client(port, from, reserved);
    if (!client.connected())
        return false;
    (void)to;
    Reader r = client.call(kNfs, 3, 0, Xdr(), 2000);
    // An accepted reply without results is six 4-byte words: xid, message type, reply status,
    // verifier flavour, verifier length and accept status.
    return r.b.size() == 24;
}

bool canConnectTo(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    close(fd);
    return ok;
}

class TcpServerTest : public ::testing::Test {
protected:
    // Declared before fs_, which is constructed from its path and destroyed before it.
    testutil::TempDir dir_;
    LocalClientFS fs_{dir_.path().c_str()};
};

} // namespace

TEST_F(TcpServerTest, PortZeroReportsThePortBoundAndATakenPortMovesUp)
{
    NFSFileServer a(&fs_);
    int port = a.init(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(a.port(), port);
    // The taken port moves the bind up to the next free one.
    NFSFileServer b(&fs_);
    int next = b.init(port);
    EXPECT_GT(next, port);
    // No loop runs here: the kernel completes a connect as soon as the socket listens, before an
    // accept.
    EXPECT_TRUE(canConnectTo("127.0.0.1", next));
}

TEST_F(TcpServerTest, LoopbackFromAReservedPortIsServedOthersOnlyWhenAdmitted)
{
    ServerThread s(&fs_);
    struct Case {
        const char *name;
        std::string from;
        bool reserved;
        bool served;
    };
    const Case before[] = {
        {"127.0.0.1 reserved port", "127.0.0.1", true, true},
        {"127.0.0.1 unprivileged port", "127.0.0.1", false, false},
        {"127.0.0.2 reserved port", "127.0.0.2", true, false},
        {"127.0.0.2 unprivileged port", "127.0.0.2", false, false},
    };
    for (const Case &c : before)
        EXPECT_EQ(connectsFrom(s.port, c.from, c.reserved), c.served) << c.name;
    s.server.admitClient("127.0.0.2");
    EXPECT_TRUE(connectsFrom(s.port, "127.0.0.2", false)) << "admitted device, any port";
    EXPECT_FALSE(connectsFrom(s.port, "127.0.0.3", true)) << "another address";
    s.server.withdrawClient();
    EXPECT_FALSE(connectsFrom(s.port, "127.0.0.2", false)) << "withdrawn";
}

TEST_F(TcpServerTest, ListensOnLoopbackAndOnTheAdmittedLinkOnly)
{
    ServerThread s(&fs_);
    EXPECT_TRUE(canConnectTo("127.0.0.1", s.port));
    EXPECT_FALSE(canConnectTo("127.0.0.5", s.port)) << "not every address";
    s.server.admitClient("127.0.0.6", "127.0.0.5");
    bool listening = false;
    // The listener may appear a little after admitClient returns, so this tries for about a
    // second: 100 times with 10 ms pauses.
    for (int i = 0; i < 100 && !listening; i++) {
        listening = canConnectTo("127.0.0.5", s.port);
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listening) << "the admitted link's local address";
    s.server.withdrawClient();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
        closed = !canConnectTo("127.0.0.5", s.port);
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
}

namespace {
// Has to be a real handler: an ignored signal would not interrupt poll, and the default action
// would end the process.
void ignoreSignal(int) {}
} // namespace

TEST_F(TcpServerTest, ASignalDoesNotEndTheLoop)
{
    struct sigaction action{};
    action.sa_handler = ignoreSignal; // no SA_RESTART: poll returns EINTR
    sigaction(SIGUSR1, &action, nullptr);
    ServerThread s(&fs_);
    for (int i = 0; i < 5; i++) {
        // Aimed at the loop's thread; a signal to the whole process could land on another one.
        pthread_kill(s.loop.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(s.server.isRunning());
    EXPECT_TRUE(connectsFrom(s.port, "127.0.0.1", true));
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(TcpServerTest, StartAndStopFromTwoThreads)
{
    NFSFileServer server(&fs_);
    for (int round = 0; round < 20; round++) {
        ASSERT_GT(server.init(0), 0) << round;
        std::thread loop([&] { server.start(); });
        // Even rounds stop a server that a client has called; odd rounds may reach stop before
        // start has run in its thread.
        if (round % 2 == 0) {
            RpcClient client(server.port());
            client.call(kNfs, 3, 0, Xdr(), 2000);
        }
        server.stop(); // at once or while serving: either way the loop ends
        loop.join();
        EXPECT_FALSE(server.isRunning()) << round;
    }
    // A stop before start makes the start return at once.
    ASSERT_GT(server.init(0), 0);
    server.stop();
    server.start();
    EXPECT_FALSE(server.isRunning());
}
