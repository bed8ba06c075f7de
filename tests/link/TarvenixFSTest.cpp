// The account controller over a real repository: its mounts (a real FUSE
// mount through the system-call thread, or its NFS server on loopback), the
// store its device-link server offers at each step, the local password check,
// and the repair of a repository whose writer was killed.
#include "TarvenixFixture.h"

#include "FuseBridge.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "SessionStatus.h"
#include "SyncFS.h"
#include "SysCallThread.h"
#include "TarvenixFS.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace ctltest;
using devlink::RecordInfo;

namespace {

#define FUSE_MOUNT_OR_SKIP()                                                                                   \
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || !isFuseAvailable())                   \
    GTEST_SKIP() << "needs root, /dev/fuse and libfuse.so.2"

template <class F>
bool waitFor(F done, int ms = 5000)
{
    for (int i = 0; i < ms; i += 5) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        notices().take();
        host_ = testHost();
        ctl_ = std::make_unique<TarvenixFS>(&host_, "computer-1", 0, 0, 0);
        ctl_->setListenAddress("127.0.0.1");
        ASSERT_EQ(0, ctl_->startSyncIfServer()) << ctl_->serverError();
        mountPoint_ = repo_.dir("mnt");
        ::mkdir(mountPoint_.c_str(), 0700);
    }
    void TearDown() override
    {
        if (sysCallStarted_) {
            unMountNFSTarvenix(mountPoint_, true);
            stopSysCallThread(10000);
        }
        ctl_.reset();
    }

    // Opens the repository and checks the password against it.
    void login(const std::string &password = "secret")
    {
        ASSERT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
        ASSERT_EQ(0u, ctl_->authenticate("alice", password));
    }
    void startSysCalls()
    {
        ASSERT_EQ(0, startSysCallThread());
        sysCallStarted_ = true;
    }
    // The host unmount, unforced: the kernel releases the files a test
    // closed a moment later (on a loaded machine, many moments later: the
    // limit only guards against a hang).
    bool hostUnmount()
    {
        int result = -1;
        waitFor([&] { return (result = unMountNFSTarvenix(mountPoint_, false)) != 256; }, 120000);
        return result == 0;
    }
    // True when a read-write open of the repository gets its lock: no store
    // object of the controller is left on it.
    bool repositoryFree()
    {
        LocalClientFS fs(repo_.path().c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
        return store.isUsable();
    }
    // A restore request from `from`, checked with the password.
    std::unique_ptr<Peer> restoreClient(const std::string &from)
    {
        auto peer = std::make_unique<Peer>(from, ctl_->getSyncIfServerPort());
        peer->session(devlink::RPC_RESTORE_ACC);
        EXPECT_EQ(89u, peer->reply().at(2));
        return peer;
    }

    Repo repo_;
    HostAccessUtils host_{};
    EncryptionDomain domain_{};
    std::unique_ptr<TarvenixFS> ctl_;
    std::string mountPoint_;
    bool sysCallStarted_ = false;
};

TEST_F(Controller, FuseMountServesTheRepositoryAndUnmountCommitsIt)
{
    FUSE_MOUNT_OR_SKIP();
    login();
    startSysCalls();
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_TRUE(ctl_->usesFuse());
    EXPECT_EQ(-1, ctl_->nfsPort()) << "no NFS server beside FUSE";
    ASSERT_EQ(0, mountNFSTarvenix("127.0.0.1", 0, "", mountPoint_));
    std::string onMount = testutil::readFile(mountPoint_ + "/a");
    EXPECT_TRUE(onMount == std::string(repo_.content().begin(), repo_.content().end()));
    auto written = testutil::randomBytes(300000, 5);
    testutil::writeFile(mountPoint_ + "/b", std::string(written.begin(), written.end()));
    ASSERT_TRUE(hostUnmount());
    ASSERT_TRUE(ctl_->unmountFS(true));
    EXPECT_FALSE(ctl_->isOpen());
    EXPECT_FALSE(ctl_->isMounted());
    EXPECT_TRUE(repositoryFree());
    EXPECT_TRUE(repo_.get("/b") == std::string(written.begin(), written.end()));
}

TEST_F(Controller, UnmountRefusedWhileTheFuseMountStillServes)
{
    FUSE_MOUNT_OR_SKIP();
    login();
    startSysCalls();
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    ASSERT_EQ(0, mountNFSTarvenix("127.0.0.1", 0, "", mountPoint_));
    // While the host keeps the volume mounted the FUSE loop cannot end, so
    // the refusal does not depend on how long the controller waits for it.
    ctl_->setFuseUnmountWaitMs(200);
    EXPECT_FALSE(ctl_->unmountFS(true));
    // The stack stands and the volume still reads.
    EXPECT_TRUE(ctl_->isMounted());
    EXPECT_FALSE(repositoryFree());
    testutil::writeFile(mountPoint_ + "/late", "still here");
    EXPECT_EQ("still here", testutil::readFile(mountPoint_ + "/late"));
    ASSERT_TRUE(hostUnmount());
    // Once the host let go, the loop still answers the kernel's queued
    // closes (which write the files out) before it ends: however slow the
    // machine, the controller waits for that end, not for 200 ms.
    ctl_->setFuseUnmountWaitMs(120000);
    EXPECT_TRUE(ctl_->unmountFS(true));
    EXPECT_EQ("still here", repo_.get("/late"));
}

// The NFS server runs when FUSE is not used, serves loopback, and admits the
// device only once the checked device of the session asked for its port.
TEST_F(Controller, NfsServerWithoutFuseAdmitsOnlyTheCheckedDevice)
{
    ctl_->setUseNfs(true);
    ASSERT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
    auto device = restoreClient("127.0.0.2");
    ASSERT_EQ(0u, ctl_->authenticate("alice", "secret"));
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    const int port = ctl_->nfsPort();
    ASSERT_GT(port, 0);

    auto nfsCat = [&](const std::string &path) {
        std::string p = std::to_string(port);
        return testutil::runCommand(
            {"nfs-cat", "nfs://127.0.0.1//" + path + "?version=3&nfsport=" + p + "&mountport=" + p});
    };
    auto cat = nfsCat("a");
    ASSERT_EQ(0, cat.exitCode) << cat.err;
    EXPECT_TRUE(cat.out == std::string(repo_.content().begin(), repo_.content().end()));

    // An RPC NULL call from the device's address: closed unless admitted.
    auto nullCall = [&] {
        Peer nfs("127.0.0.2", port);
        if (!nfs.connected())
            return false;
        std::vector<uint8_t> call(44);
        storeBE32(call.data(), 0x80000000u | 40);
        uint32_t words[] = {7, 0, 2, 100003, 3, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; i++)
            storeBE32(call.data() + 4 + 4 * i, words[i]);
        nfs.send(call);
        return nfs.read(4).size() == 4;
    };
    EXPECT_FALSE(nullCall()) << "the device's address before it asked for the port";
    const std::string wrongGuid = "00000000-0000-0000-0000-000000000001";
    Peer stranger("127.0.0.3", ctl_->getSyncIfServerPort());
    stranger.call(devlink::RPC_GET_NFS_PORT, Peer::stringBody(kGuid));
    auto refused = stranger.reply();
    ASSERT_EQ(5u, refused.size());
    EXPECT_EQ(uint32_t(-1), refused[4]) << "no port for an address without the session";
    device->call(devlink::RPC_GET_NFS_PORT, Peer::stringBody(kGuid));
    auto given = device->reply();
    ASSERT_EQ(5u, given.size());
    EXPECT_EQ(0u, given[3]);
    EXPECT_EQ(uint32_t(port), given[4]);
    EXPECT_TRUE(nullCall()) << "the checked device after it asked for the port";

    // The device's NFS access ends with its session: a connection it holds
    // is closed, and a new one is refused.
    {
        Peer held("127.0.0.2", port);
        std::vector<uint8_t> call(44);
        storeBE32(call.data(), 0x80000000u | 40);
        uint32_t words[] = {8, 0, 2, 100003, 3, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; i++)
            storeBE32(call.data() + 4 + 4 * i, words[i]);
        held.send(call);
        ASSERT_EQ(held.read(4).size(), 4u);
        held.read(24);
        ctl_->disconnectDevice();
        EXPECT_TRUE(held.read(1).empty()) << "the server closes it";
    }
    EXPECT_FALSE(nullCall()) << "the device after its session ended";

    ASSERT_TRUE(ctl_->unmountFS(true));
    EXPECT_EQ(-1, ctl_->nfsPort());
    EXPECT_NE(0, nfsCat("a").exitCode) << "the NFS server stopped";
    EXPECT_TRUE(repositoryFree());
}

TEST_F(Controller, NfsPortIsMinusOneWithFuse)
{
    FUSE_MOUNT_OR_SKIP();
    ASSERT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
    auto device = restoreClient("127.0.0.2");
    ASSERT_EQ(0u, ctl_->authenticate("alice", "secret"));
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    device->call(devlink::RPC_GET_NFS_PORT, Peer::stringBody(kGuid));
    auto reply = device->reply();
    ASSERT_EQ(5u, reply.size());
    EXPECT_EQ(0u, reply[3]);
    EXPECT_EQ(uint32_t(-1), reply[4]);
    EXPECT_TRUE(ctl_->unmountFS(true));
}

// The store the server offers: the local store after the open, the file
// system after the mount, none after unmountFS (RPC_ERR 63).
TEST_F(Controller, ServerOffersNoStoreAfterUnmount)
{
    ctl_->setUseNfs(true);
    ASSERT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
    auto device = restoreClient("127.0.0.2");
    ASSERT_EQ(0u, ctl_->authenticate("alice", "secret"));
    device->call(devlink::RPC_GETCURREVID);
    auto open = device->reply();
    ASSERT_EQ(4u, open.size());
    EXPECT_EQ(41u, open[2]);
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    device->call(devlink::RPC_GETCURREVID);
    auto mounted = device->reply();
    ASSERT_EQ(4u, mounted.size());
    EXPECT_EQ(41u, mounted[2]);
    EXPECT_EQ(open[3] + 1, mounted[3]) << "the session's new revision";
    ASSERT_TRUE(ctl_->unmountFS(true));
    device->call(devlink::RPC_GETCURREVID);
    auto after = device->reply();
    ASSERT_EQ(4u, after.size());
    EXPECT_EQ(devlink::kMagic, after[0]);
    EXPECT_EQ(0u, after[2]) << "RPC_ERR";
    EXPECT_EQ(63u, after[3]);
    EXPECT_TRUE(repositoryFree());
}

// The local check: five wrong passwords, then the sixth call gives up; a
// restore client's status moves only with the right password.
TEST_F(Controller, LocalPasswordCheckAndRestoreClient)
{
    ASSERT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(161u, ctl_->authenticate("alice", "guess")) << "attempt " << i;
    EXPECT_EQ(160u, ctl_->authenticate("alice", "guess"));
    EXPECT_EQ(0u, ctl_->authenticate("alice", "secret")) << "the count starts again after giving up";

    auto device = restoreClient("127.0.0.2");
    RecordInfo before;
    ASSERT_TRUE(ctl_->getConnectedClient(before));
    EXPECT_EQ(161u, ctl_->authenticate("alice", "guess"));
    RecordInfo after;
    ASSERT_TRUE(ctl_->getConnectedClient(after));
    EXPECT_EQ(before.status, after.status) << "a wrong password leaves the restore client as it was";
    EXPECT_EQ(devlink::SYNCIF_AUTH_PENDING, after.status);
    EXPECT_EQ(0u, ctl_->authenticate("alice", "secret"));
    ASSERT_TRUE(ctl_->getConnectedClient(after));
    EXPECT_EQ(devlink::SYNCIF_AUTH_SUCCESS, after.status);
    device->call(devlink::RPC_SRV_READY);
    auto ready = device->reply();
    ASSERT_EQ(4u, ready.size());
    EXPECT_EQ(0u, ready[3]);
}

// A sync interval open: the mount is refused unless the device's connect
// (whose sync opened it) is the connected client.
TEST_F(Controller, MountRefusedWhileASyncIntervalIsOpenWithoutItsDevice)
{
    ctl_->setUseNfs(true);
    login();
    LocalSyncIF *store = ctl_->localStore();
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(store->openSyncInterval(store->getCurRevID(), store->getCurRevID() + 2));
    EXPECT_FALSE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_EQ(std::vector<std::string>{"error 5"}, notices().take());
    EXPECT_FALSE(ctl_->isMounted());

    Peer device("127.0.0.2", ctl_->getSyncIfServerPort());
    device.session(devlink::RPC_CONNECT_CALL);
    EXPECT_EQ(81u, device.reply().at(2));
    EXPECT_TRUE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_TRUE(notices().take().empty());
    ASSERT_TRUE(store->closeSyncInterval(false));
    EXPECT_TRUE(ctl_->unmountFS(true));
}

// A child process mounts the repository, writes through the file system and
// is killed with SIGKILL; the checkpoint stays open on disk.
void killWhileMounted(Repo &repo, bool openInterval)
{
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        HostAccessUtils host = testHost();
        EncryptionDomain domain{};
        TarvenixFS ctl(&host, "computer-1", -1, -1, -1);
        ctl.setUseNfs(true);
        bool ok = ctl.openRepository(repo.path(), &domain, "alice", -1) && ctl.authenticate("alice", "secret") == 0;
        // The NFS port is not positive: the mount fails at the file service,
        // after its revision was opened, which is all this child needs.
        ctl.mountSyncFS(repo.dir("mnt"));
        ok = ok && ctl.syncFS() != nullptr && ctl.localStore()->isDBCheckpointOpen();
        if (ok) {
            SyncFS *fs = ctl.syncFS();
            ClientFile *f = fs->create("/crashed", O_RDWR, 0644);
            ok = f != nullptr;
            if (f != nullptr) {
                std::vector<uint8_t> data = testutil::randomBytes(100000, 3);
                ok = f->write(data.data(), data.size()) == int(data.size());
                f->close();
                delete f;
            }
            ok = ok && fs->flush();
            if (openInterval) {
                LocalSyncIF *store = ctl.localStore();
                ok = ok && store->openSyncInterval(store->getCurRevID() + 1, store->getCurRevID() + 3);
            }
        }
        char c = ok ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ('y', c) << "the child could not prepare the repository";
}

TEST_F(Controller, KilledWhileMountedIsRepairedAtTheNextMount)
{
    killWhileMounted(repo_, false);
    ctl_->setUseNfs(true);
    login();
    EXPECT_FALSE(ctl_->wasClosedCleanly());
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_EQ((std::vector<std::string>{"status 1", "status 2"}), notices().take());
    EXPECT_FALSE(ctl_->isRepairPending());
    ASSERT_TRUE(ctl_->unmountFS(true));
    auto check = repo_.tool({"check", repo_.path(), "--level", "2", "--password-file", repo_.dir("pw")}, false);
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
    EXPECT_TRUE(repo_.get("/a") == std::string(repo_.content().begin(), repo_.content().end()));

    // A clean end leaves nothing to repair.
    login();
    EXPECT_TRUE(ctl_->wasClosedCleanly());
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_TRUE(notices().take().empty());
    EXPECT_TRUE(ctl_->unmountFS(true));
}

// While the device's sync interval is open the repair cannot run: nothing is
// announced at the mount; the repair runs, announced, once it has closed.
TEST_F(Controller, RepairHeldBackUntilTheSyncIntervalCloses)
{
    killWhileMounted(repo_, true);
    ctl_->setUseNfs(true);
    login();
    Peer device("127.0.0.2", ctl_->getSyncIfServerPort());
    device.session(devlink::RPC_CONNECT_CALL);
    EXPECT_EQ(81u, device.reply().at(2));
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    EXPECT_TRUE(notices().take().empty()) << "a repair that did not run is not announced";
    EXPECT_TRUE(ctl_->isRepairPending());
    EXPECT_FALSE(ctl_->repairIfPending()) << "the interval is still open";
    EXPECT_TRUE(notices().take().empty());

    // The sync completes (an interval closed as failed stays recorded, to be
    // fetched again, and keeps the repair waiting).
    ASSERT_TRUE(ctl_->localStore()->closeSyncInterval(true));
    EXPECT_TRUE(ctl_->repairIfPending());
    EXPECT_EQ((std::vector<std::string>{"status 1", "status 2"}), notices().take());
    EXPECT_FALSE(ctl_->isRepairPending());
    ASSERT_TRUE(ctl_->unmountFS(true));
    auto check = repo_.tool({"check", repo_.path(), "--level", "2", "--password-file", repo_.dir("pw")}, false);
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
}

// Flips one byte in the middle of the stored bytes of the largest chunk of
// the repository at `path` that the one at `lacking` does not hold.
void damageChunkTheOtherLacks(const std::string &path, const std::string &lacking)
{
    ExtStoreDescID victim;
    std::string stored;
    {
        LocalClientFS fs(path.c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
        LocalClientFS otherFs(lacking.c_str());
        LocalSyncIF other(&otherFs, LocalSyncIF::Mode::ReadOnly);
        std::list<ExtStoreDescID> chunks;
        ASSERT_TRUE(store.getChunkInfo(0, &chunks));
        for (const ExtStoreDescID &c : chunks)
            if (!other.isChunkPresent(c.id) && c.size > victim.size)
                victim = c;
        ASSERT_GE(victim.size, 64u);
        stored.resize(victim.size);
        uint32_t length = 0;
        ASSERT_TRUE(
            store.readChunk(victim.id, reinterpret_cast<uint8_t *>(stored.data()), victim.size, &length, false));
    }
    int found = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
        if (!entry.is_regular_file())
            continue;
        std::string bytes = testutil::readFile(entry.path());
        const size_t at = bytes.find(stored);
        if (at == std::string::npos)
            continue;
        bytes[at + stored.size() / 2] ^= 0x20;
        testutil::writeFile(entry.path(), bytes);
        found++;
        break;
    }
    ASSERT_EQ(1, found) << "the chunk's stored bytes were not found";
}

// The device takes this computer's copy back with `devicesim sync-back`, and
// its pull fails (a chunk of the copy is damaged on this computer's disk): the
// device says so in its transfer-complete call, so this computer keeps the
// key token and reports the failed transfer.
TEST_F(Controller, FailedSyncBackKeepsTheKeyTokenHere)
{
    const std::string device = repo_.dir("device");
    std::filesystem::copy(repo_.path(), device, std::filesystem::copy_options::recursive);
    const auto newer = testutil::randomBytes(300000, 77);
    testutil::writeFile(repo_.dir("b"), std::string(newer.begin(), newer.end()));
    repo_.tool({"put", repo_.path(), "/b", repo_.dir("b"), "--password-file", repo_.dir("pw")});
    damageChunkTheOtherLacks(repo_.path(), device);

    host_.writeKeyValNVFnPtr = [](int key, const char *value) {
        notices().add("key " + std::to_string(key) + " " + (value ? value : "cleared"));
    };
    host_.connectIsCompleteFnPtr = [](int status) { notices().add("transfer " + std::to_string(status)); };
    notices().take();
    testutil::CommandResult back;
    std::thread syncBack([&] {
        back = testutil::runCommand({testutil::builtProgram("tools/devicesim/devicesim"), "sync-back", device,
                                     "127.0.0.1:" + std::to_string(ctl_->getSyncIfServerPort()), "--from",
                                     "127.0.0.2", "--account", "alice", "--guid", kGuid, "--device", "phone",
                                     "--password-file", repo_.dir("pw")});
    });
    // The device's connect-back asks for the copy; the copy's password is
    // checked here, and the device may read it.
    const bool asked = waitFor([&] { return ctl_->isConnectBackClient(); }, 60000);
    if (asked) {
        ctl_->setUseNfs(true);
        login();
    }
    syncBack.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(1, back.exitCode) << back.out << back.err;
    EXPECT_NE(std::string::npos, back.out.find("auth ok\npulled failed\n")) << back.out << back.err;
    // The server ends the transfer once the device said how it went: a
    // failure reported, the key token kept (a completed pull clears it here).
    std::string seen;
    const std::string failed = "transfer " + std::to_string(HostAccessUtils::kConnectionLost) + "\n";
    const std::string tokenGiven = "key " + std::to_string(KEY_TOKEN) + " ";
    waitFor(
        [&] {
            for (const std::string &n : notices().take())
                seen += n + "\n";
            return seen.find("transfer ") != std::string::npos || seen.find(tokenGiven) != std::string::npos;
        },
        60000);
    EXPECT_NE(std::string::npos, seen.find(failed)) << seen;
    EXPECT_EQ(std::string::npos, seen.find(tokenGiven)) << seen;
    RecordInfo left;
    EXPECT_FALSE(ctl_->getConnectedClient(left)) << "the connect-back's record ends with its transfer";
    EXPECT_TRUE(ctl_->unmountFS(true));
}

} // namespace

namespace {

// A session ended with close() (the stack kept), then the repository opened
// again for the device to read: the same lock holder lets go first.
TEST_F(Controller, ReopenAfterClose)
{
    ctl_->setUseNfs(true);
    login();
    ASSERT_TRUE(ctl_->mountSyncFS(mountPoint_));
    ASSERT_TRUE(ctl_->close());
    EXPECT_TRUE(ctl_->openRepository(repo_.path(), &domain_, "alice", -1));
    EXPECT_TRUE(ctl_->wasClosedCleanly());
    EXPECT_TRUE(ctl_->unmountFS(true));
}

} // namespace
