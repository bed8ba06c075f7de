// The account password checked against a device: the controller's blocking
// client reaches a `devicesim serve` process (the device's own server over a
// real repository) at the address of the device's session record.
#include "TarvenixFixture.h"

#include "DeviceSimServer.h"
#include "DuoSyncIF.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "RepositoryStruct.h"
#include "SessionStatus.h"
#include "SyncFS.h"
#include "TarvenixFS.h"

#include <fcntl.h>
#include <filesystem>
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
    // The bytes of a file of `fs`'s head ("<missing>" when it cannot be opened).
    static std::string readThrough(SyncFS &fs, const std::string &name)
    {
        ClientFile *f = fs.open(name.c_str(), O_RDONLY, 0);
        if (f == nullptr)
            return "<missing>";
        std::string got;
        std::vector<char> buf(65536);
        int n;
        while ((n = f->read(buf.data(), buf.size())) > 0)
            got.append(buf.data(), size_t(n));
        f->close();
        delete f;
        return got;
    }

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

// A copy killed with its session's revision open (many files written in it)
// meets a device that went on meanwhile: the login starts the transfer, and
// the mount rebuilds the copy's indexes while that transfer writes the same
// store. The rebuild goes through the engine, under its master lock (under
// ThreadSanitizer a rebuild beside it is a reported race). The transfer is
// held after its first replies until the mount is done.
TEST_F(DeviceAuth, MountRebuildsBesideTheRunningTransfer)
{
    const std::string killed = device_.dir("killed");
    std::filesystem::copy(device_.path(), killed, std::filesystem::copy_options::recursive);
    {
        LocalClientFS fs(killed.c_str());
        LocalSyncIF store(&fs);
        ASSERT_TRUE(store.isUsable());
        uint8_t copySalt[16];
        ASSERT_TRUE(store.getSalt(copySalt));
        RepositoryStruct props;
        store.getRepositoryProperties(&props);
        EncryptionDomain domain;
        ASSERT_TRUE(domain.generateFromPassword("secret", copySalt, uint8_t(props.dataFlags), 0));
        SyncFS files(&store, &domain);
        ASSERT_TRUE(files.isValid());
        ASSERT_EQ(0, files.openNewCheckpoint());
        for (int i = 0; i < 100; i++) {
            ClientFile *f = files.create(("/session-" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_NE(nullptr, f);
            const std::string text = "written in the killed session " + std::to_string(i);
            EXPECT_EQ(int(text.size()), f->write(text.data(), text.size()));
            f->close();
            delete f;
        }
        ASSERT_TRUE(files.flush());
        ASSERT_TRUE(store.isDBCheckpointOpen());
        // What a kill at this point leaves on disk: the files as written.
        ASSERT_EQ(0, ::rmdir(local_.c_str()));
        std::filesystem::copy(killed, local_, std::filesystem::copy_options::recursive);
    }
    // The device's three newer revisions.
    std::vector<std::string> newer;
    for (int i = 0; i < 3; i++) {
        auto bytes = testutil::randomBytes(400000, 40 + i);
        newer.emplace_back(bytes.begin(), bytes.end());
        const std::string src = device_.dir("newer-" + std::to_string(i));
        testutil::writeFile(src, newer.back());
        device_.tool({"put", device_.path(), "/newer-" + std::to_string(i), src, "--password-file",
                      device_.dir("pw")});
    }

    connectDevice({"--conn", "2", "--stall-after", "3"});
    ASSERT_TRUE(ctl_->openRepository(local_, &domain_, "alice", -1));
    EXPECT_FALSE(ctl_->wasClosedCleanly());
    ASSERT_EQ(0u, ctl_->authenticate("alice", "secret"));
    ASSERT_NE(nullptr, ctl_->syncEngine());
    EXPECT_EQ(devlink::DuoSyncIF::SyncState::Running, ctl_->syncEngine()->syncState()) << "the transfer is held";
    ASSERT_TRUE(ctl_->mountSyncFS(device_.dir("mnt")));
    EXPECT_EQ(std::string::npos, server_.output().find("complete ")) << server_.output();
    server_.releaseStalls();
    ASSERT_TRUE(server_.waitForLine("complete 0", 120000)) << server_.output();
    ctl_->syncEngine()->waitForTransfer();
    EXPECT_EQ(devlink::DuoSyncIF::SyncState::Complete, ctl_->syncEngine()->syncState());
    ASSERT_NE(nullptr, ctl_->syncFS());
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(readThrough(*ctl_->syncFS(), "/newer-" + std::to_string(i)) == newer[size_t(i)]) << i;
    EXPECT_TRUE(readThrough(*ctl_->syncFS(), "/a") ==
                std::string(device_.content().begin(), device_.content().end()));
    ASSERT_TRUE(ctl_->unmountFS(true));

    auto check = device_.tool({"check", local_, "--level", "2", "--password-file", device_.dir("pw")}, false);
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
    EXPECT_TRUE(device_.tool({"get", local_, "/newer-2", "--password-file", device_.dir("pw")}).out == newer[2]);
}

} // namespace
