// The account password checked against a device: the controller's blocking
// client reaches a `devicesim serve` process (the device's own server over a
// real repository) at the address of the device's session record.
#include "TarvenixFixture.h"

#include "DeviceSimServer.h"
#include "DuoSyncIF.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "SessionStatus.h"
#include "TarvenixFS.h"

#include <sys/stat.h>

using namespace ctltest;

namespace {

const std::string kComputerId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

class DeviceAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = testHost();
        host_.writeKeyValNVFnPtr = [](int, const char *) {};
        local_ = device_.dir("local");
        ASSERT_EQ(0, ::mkdir(local_.c_str(), 0700));
        ctl_ = std::make_unique<TarvenixFS>(&host_, kComputerId, 0, 0, 0);
        ctl_->setListenAddress("127.0.0.1");
        ctl_->setUseNfs(true);
        ctl_->setDeviceReadyWait(2);
        ASSERT_EQ(0, ctl_->startSyncIfServer());
    }
    void TearDown() override
    {
        ctl_.reset();
        server_.stop();
    }
    // The device serves its repository; a connect record names its port.
    void connectDevice(const std::vector<std::string> &options = {})
    {
        ASSERT_TRUE(server_.start(device_.path(), kComputerId, options, logs_.path()))
            << server_.output();
        connectRecord(server_.port());
    }
    void connectRecord(int port)
    {
        peer_ = std::make_unique<Peer>("127.0.0.1", ctl_->getSyncIfServerPort());
        peer_->session(devlink::RPC_CONNECT_CALL, "alice", uint32_t(port));
        ASSERT_EQ(81u, peer_->reply().at(2));
    }
    std::string salt(const std::string &repo) { return testutil::readFile(repo + "/.salt"); }

    Repo device_;
    testutil::TempDir logs_;
    std::string local_;
    HostAccessUtils host_{};
    EncryptionDomain domain_{};
    std::unique_ptr<TarvenixFS> ctl_;
    testutil::DeviceSimServer server_;
    std::unique_ptr<Peer> peer_;
};

TEST_F(DeviceAuth, RightPasswordAndAnEmptyLocalCopyTakesTheDevicesSalt)
{
    connectDevice();
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    EXPECT_EQ(0u, ctl_->authenticate("alice", "secret"));
    EXPECT_TRUE(server_.waitForLine("outcome 0")) << server_.output();
    EXPECT_EQ(salt(device_.path()), salt(local_));
    // The engine writes fetched items into the local store under its master
    // lock; the server must not reach that store beside it.
    ASSERT_NE(nullptr, ctl_->syncEngine());
    EXPECT_EQ(static_cast<SyncIF *>(ctl_->syncEngine()), ctl_->servedStore());
}

TEST_F(DeviceAuth, FiveWrongPasswordsThenTheSixthGivesUp)
{
    connectDevice();
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(161u, ctl_->authenticate("alice", "guess")) << "attempt " << i;
    EXPECT_EQ(std::string::npos, server_.output().find("outcome ")) << server_.output();
    EXPECT_EQ(160u, ctl_->authenticate("alice", "guess"));
    EXPECT_TRUE(server_.waitForLine("outcome 4294967295")) << server_.output();
    EXPECT_EQ(std::string::npos, server_.output().find("outcome 0")) << server_.output();
}

TEST_F(DeviceAuth, UnreachableDevice)
{
    struct Case {
        const char *name;
        bool serve;
        std::vector<std::string> options;
    } cases[] = {{"refusing connections", false, {}}, {"ready stays pending", true, {"--ready-pending"}}};
    for (const Case &c : cases) {
        if (c.serve) {
            connectDevice(c.options);
        } else {
            // A port nobody listens on.
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
            socklen_t len = sizeof a;
            ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
            ::close(s);
            connectRecord(ntohs(a.sin_port));
        }
        ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1)) << c.name;
        EXPECT_EQ(162u, ctl_->authenticate("alice", "secret")) << c.name;
        ctl_->cancelAuthentication();
        server_.stop();
        peer_.reset();
        ctl_->removeConnectedClient();
    }
}

// A first sync that ended before the root record came: the local copy has
// the device's salt and no root. The device's check stands.
TEST_F(DeviceAuth, SaltWithoutRootTakesTheDevicesCheck)
{
    {
        LocalClientFS fs(local_.c_str());
        LocalSyncIF store(&fs);
        ASSERT_TRUE(store.isUsable());
        std::string deviceSalt = salt(device_.path());
        ASSERT_EQ(16u, deviceSalt.size());
        ASSERT_TRUE(store.setSalt(reinterpret_cast<const uint8_t *>(deviceSalt.data())));
    }
    connectDevice();
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    EXPECT_EQ(161u, ctl_->authenticate("alice", "guess")) << "a wrong password is still wrong";
    EXPECT_EQ(0u, ctl_->authenticate("alice", "secret"));
    EXPECT_TRUE(server_.waitForLine("outcome 0")) << server_.output();
}

// A device checked first and then authenticated on the same connection; a
// connect whose record went away in between is refused, never let in by the
// local password check.
TEST_F(DeviceAuth, DeviceCheckedFirstAndARecordGoneIsRefused)
{
    EXPECT_EQ(TarvenixFS::kAuthRecordGone, ctl_->checkDevice("secret", ""));
    connectDevice();
    EXPECT_EQ(TarvenixFS::kAuthWrongPassword, ctl_->checkDevice("guess", local_));
    EXPECT_TRUE(server_.waitForLine("outcome 4294967295")) << server_.output();

    connectRecord(server_.port());
    ASSERT_EQ(0u, ctl_->checkDevice("secret", local_));
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    EXPECT_EQ(0u, ctl_->authenticate("alice", "secret"));
    EXPECT_TRUE(server_.waitForLine("outcome 0")) << server_.output();
    EXPECT_EQ(salt(device_.path()), salt(local_));
    ctl_->unmountFS(true);

    connectRecord(server_.port());
    ASSERT_EQ(0u, ctl_->checkDevice("secret", local_));
    ctl_->dropConnectedClient();
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    EXPECT_EQ(TarvenixFS::kAuthRecordGone, ctl_->authenticate("alice", "secret"));
}

} // namespace
