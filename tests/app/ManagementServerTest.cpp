// The management server on loopback with a raw client (Python's standard
// library) that sends literal records and compares the replies to the byte,
// and the owner check of the peer's socket.
#include "LogCapture.h"
#include "ManagementAccount.h"
#include "ManagementChannel.h"
#include "ManagementFakeState.h"
#include "ManagementServer.h"
#include "TestUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using mgmttest::FakeManagementState;

namespace {

// The server is declared last, so it is built after the channel it serves and destroyed before it.
class ManagementServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state.set(SessionState{true, "alice", "g", "/m", "/r", 3, false, false, -1.0f, 0.0});
        // Port 0 lets the system pick a free port, so parallel runs do not collide; start returns
        // the port chosen.
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
    // The raw client, run as python3 -c so that another user needs no access
    // to the checkout.
    testutil::CommandResult client(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {})
    {
        // The prefix comes first so that a command such as setpriv can start the interpreter as
        // another user. The script's text, the port and the arguments follow.
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", testutil::readFile(testutil::sourcePath(
                                                                 "tests/app/management_client.py")),
                                 std::to_string(port)});
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::runCommand(argv);
    }

    testutil::LogCapture log;
    testutil::TempDir dir;
    FakeManagementState state;
    ManagementAccount account{dir.path()};
    ManagementChannel channel{state, account};
    ManagementServer server{channel};
    int port = 0;
};

TEST_F(ManagementServerTest, RawClientRecordsAndRepliesToTheByte)
{
    // The client compares the replies itself and prints ok at the end, so its output and exit code
    // carry the whole verdict.
    auto r = client({"protocol"});
    EXPECT_EQ(0, r.exitCode) << r.out << r.err << log.text();
    EXPECT_EQ("ok\n", r.out);
    EXPECT_TRUE(log.contains("a record of more than 65536 bytes announced")) << log.text();
}

TEST_F(ManagementServerTest, ServesOnlyThisUsersSockets)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    auto mine = client({"probe"});
    // Four words in hex: the id 12344321, code 0x11 (17), status 0 and 1 for the active session.
    EXPECT_EQ("12344321000000110000000000000001\n", mine.out) << mine.err;
    // Changing uid and gid and dropping the extra groups needs root, hence the skip above.
    auto other = client({"probe"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ("closed\n", other.out) << other.err;
    EXPECT_TRUE(log.contains("its socket belongs to uid 65534, not 0")) << log.text();
    // This user's client is still served after the refusal.
    EXPECT_EQ(mine.out, client({"probe"}).out);
}

TEST_F(ManagementServerTest, TheOwnerOfALoopbackSocketIsFoundInTheKernelsTable)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to));
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    // connect chose the local port, so it has to be asked for; both ends together identify the
    // connection to look up.
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &length));
    EXPECT_EQ(long(::geteuid()), ManagementServer::socketOwner(mine, to));
    // Only the port differs from the real socket, so a lookup that ignored it would wrongly find
    // an owner.
    sockaddr_in nobody = mine;
    nobody.sin_port = htons(1);
    EXPECT_EQ(-1, ManagementServer::socketOwner(nobody, to)) << "no such socket";
    ::close(fd);
}

} // namespace
