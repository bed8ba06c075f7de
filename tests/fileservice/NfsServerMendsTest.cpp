// The NFS server against hostile names, files changed on the host behind it,
// one status per failure over both backends (a host folder and a repository),
// times with nanoseconds, the checkpoint closed at the client's UMNT, and a
// withdrawn device's connections.
#include "../fs/SyncFSFixture.h"
#include "GenericRpcSession.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "NFSClientFS.h"
#include "NfsTestKit.h"
#include "TestUtil.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace nfstest;
using testutil::TempDir;

namespace {

uint32_t mendsStatusOf(Reader &r)
{
    if (r.b.size() < 28 || acceptStatus(r) != 0)
        return 0xFFFFFFFFu;
    return r.u32();
}

std::string mendsRead(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Xdr mendsNoSattr3()
{
    return Xdr().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
}

Xdr mendsNoSattr2()
{
    Xdr x;
    for (int i = 0; i < 8; i++)
        x.u32(0xFFFFFFFFu);
    return x;
}

class NfsServerMends : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_ + "/d/sub");
        testutil::writeFile(root_ + "/d/f", "hello");
        fs_ = std::make_unique<LocalClientFS>(root_.c_str());
        server_ = std::make_unique<ServerThread>(fs_.get());
        client_ = std::make_unique<RpcClient>(server_->port);
        ASSERT_TRUE(client_->connected());
        rootId_ = mountRoot(*client_);
        ASSERT_NE(rootId_, 0u);
        d_ = lookup3(*client_, rootId_, "d");
        ASSERT_NE(d_, 0u);
    }

    TempDir dir_;
    std::string root_ = dir_.file("srv");
    std::unique_ptr<LocalClientFS> fs_;
    std::unique_ptr<ServerThread> server_;
    std::unique_ptr<RpcClient> client_;
    uint32_t rootId_ = 0, d_ = 0;
};

} // namespace

// "/" once led REMOVE, RMDIR and RENAME to the directory itself, whose
// descriptor was dropped and then read for the reply.
TEST_F(NfsServerMends, NamesThatDoNotLeadBelowTheDirectoryAreRefusedEverywhere)
{
    uint32_t f = lookup3(*client_, d_, "f");
    ASSERT_NE(f, 0u);
    const std::string kNames[] = {"", "/", "//", ".", "..", "a/..", "./x", "sub/../..", std::string("x\0y", 3)};
    struct Proc {
        const char *name;
        uint32_t version, procedure;
        std::function<Xdr(uint32_t dir, const std::string &name)> args;
    };
    const Proc kProcs[] = {
        {"v3 CREATE", 3, 8, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n).u32(0).append(mendsNoSattr3()); }},
        {"v3 MKDIR", 3, 9, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n).append(mendsNoSattr3()); }},
        {"v3 SYMLINK", 3, 10,
         [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n).append(mendsNoSattr3()).str("t"); }},
        {"v3 REMOVE", 3, 12, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n); }},
        {"v3 RMDIR", 3, 13, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n); }},
        {"v3 RENAME from", 3, 14, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n).fh3(d).str("y"); }},
        {"v3 RENAME both", 3, 14, [](uint32_t d, const std::string &n) { return Xdr().fh3(d).str(n).fh3(d).str(n); }},
        {"v3 LINK", 3, 15, [f](uint32_t d, const std::string &n) { return Xdr().fh3(f).fh3(d).str(n); }},
        {"v2 CREATE", 2, 9, [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n).append(mendsNoSattr2()); }},
        {"v2 REMOVE", 2, 10, [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n); }},
        {"v2 RENAME", 2, 11, [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n).fh2(d).str(n); }},
        {"v2 LINK", 2, 12, [f](uint32_t d, const std::string &n) { return Xdr().fh2(f).fh2(d).str(n); }},
        {"v2 SYMLINK", 2, 13,
         [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n).str("t").append(mendsNoSattr2()); }},
        {"v2 MKDIR", 2, 14, [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n).append(mendsNoSattr2()); }},
        {"v2 RMDIR", 2, 15, [](uint32_t d, const std::string &n) { return Xdr().fh2(d).str(n); }},
    };
    for (const Proc &p : kProcs) {
        for (const std::string &name : kNames) {
            Reader r = client_->call(kNfs, p.version, p.procedure, p.args(d_, name));
            EXPECT_EQ(mendsStatusOf(r), p.version == 3 ? 22u : 13u) << p.name << " of \"" << name << "\"";
        }
    }
    // Nothing was changed and the server still answers with the same handles.
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/d/sub"));
    EXPECT_EQ(mendsRead(root_ + "/d/f"), "hello");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/d"), {}), 2);
    Reader r = client_->call(kNfs, 3, 1, Xdr().fh3(d_));
    EXPECT_EQ(mendsStatusOf(r), 0u);
    // LOOKUP alone takes ".", ".." and "/".
    EXPECT_EQ(lookup3(*client_, d_, "."), d_);
    EXPECT_EQ(lookup3(*client_, d_, "/"), d_);
    EXPECT_EQ(lookup3(*client_, d_, ".."), rootId_);
    // A name of several real components still leads below.
    EXPECT_NE(lookup3(*client_, rootId_, "d/f"), 0u);
}

TEST_F(NfsServerMends, FilesReplacedOrRemovedOnTheHostAreNotServedFromTheOldFile)
{
    uint32_t f = lookup3(*client_, d_, "f");
    ASSERT_NE(f, 0u);
    auto read3 = [&](std::string &data) {
        Reader r = client_->call(kNfs, 3, 6, Xdr().fh3(f).u64(0).u32(100));
        uint32_t status = mendsStatusOf(r);
        if (status == 0) {
            r.postOp();
            r.u32();
            r.u32();
            data = r.str();
        }
        return status;
    };
    auto write3 = [&](const std::string &data, uint32_t &committed) {
        Reader r = client_->call(kNfs, 3, 7, Xdr().fh3(f).u64(0).u32(uint32_t(data.size())).u32(2).str(data));
        uint32_t status = mendsStatusOf(r);
        if (status == 0) {
            r.u32() ? r.skip(24) : void();
            r.postOp();
            r.u32();
            committed = r.u32();
        }
        return status;
    };
    std::string data;
    ASSERT_EQ(read3(data), 0u); // the server now holds the file open
    EXPECT_EQ(data, "hello");
    // A host program writes a new version beside it and renames it over.
    testutil::writeFile(root_ + "/d/f.tmp", "second");
    ASSERT_EQ(rename((root_ + "/d/f.tmp").c_str(), (root_ + "/d/f").c_str()), 0);
    ASSERT_EQ(read3(data), 0u);
    EXPECT_EQ(data, "second");
    uint32_t committed = 0;
    ASSERT_EQ(write3("THIRD!", committed), 0u);
    EXPECT_EQ(committed, 2u);
    EXPECT_EQ(mendsRead(root_ + "/d/f"), "THIRD!") << "a stable write lands in the file the name holds";
    // Removed on the host: neither read nor written through the old file.
    ASSERT_EQ(unlink((root_ + "/d/f").c_str()), 0);
    EXPECT_EQ(read3(data), 70u);
    EXPECT_EQ(write3("lost", committed), 70u);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/d/f"));
}

TEST_F(NfsServerMends, TimesKeepTheirNanoseconds)
{
    uint32_t f = lookup3(*client_, d_, "f");
    ASSERT_NE(f, 0u);
    struct timespec times[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/d/f").c_str(), times, 0), 0);
    // SETATTR of the mtime alone, with nanoseconds.
    Reader r = client_->call(kNfs, 3, 2,
                             Xdr().fh3(f).u32(0).u32(0).u32(0).u32(0).u32(0).u32(2).u32(1600000000).u32(111222333).u32(0));
    ASSERT_EQ(mendsStatusOf(r), 0u);
    struct stat st;
    ASSERT_EQ(stat((root_ + "/d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << "the time not named stays whole";
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 111222333);
    // GETATTR hands the nanoseconds back: atime is 60 bytes into fattr3.
    r = client_->call(kNfs, 3, 1, Xdr().fh3(f));
    ASSERT_EQ(mendsStatusOf(r), 0u);
    r.skip(60);
    EXPECT_EQ(r.u32(), 1500000000u);
    EXPECT_EQ(r.u32(), 123456789u);
    EXPECT_EQ(r.u32(), 1600000000u);
    EXPECT_EQ(r.u32(), 111222333u);
}

// Each failure answers one status whatever serves the files.
TEST(NfsServerStatuses, BothBackendsAnswerEachFailureWithOneStatus)
{
    TempDir dir;
    std::string folder = dir.file("folder");
    std::filesystem::create_directories(folder + "/dir");
    testutil::writeFile(folder + "/file", "x");
    ASSERT_EQ(symlink("file", (folder + "/link").c_str()), 0);
    LocalClientFS host(folder.c_str());
    std::filesystem::create_directories(dir.file("repo"));
    fstest::Repo repo(dir.file("repo"));
    ASSERT_TRUE(fstest::putFile(repo.fs(), "/file", "x"));
    ASSERT_EQ(repo.fs().mkdir("/dir", 0755), 0);
    ASSERT_TRUE(repo.fs().symlink("file", "/link"));
    struct Backend {
        const char *name;
        ClientFS *fs;
    };
    for (const Backend &b : {Backend{"host folder", &host}, Backend{"repository", &repo.fs()}}) {
        ServerThread server(b.fs);
        RpcClient client(server.port);
        uint32_t root = mountRoot(client);
        ASSERT_NE(root, 0u) << b.name;
        uint32_t link = lookup3(client, root, "link");
        uint32_t dirId = lookup3(client, root, "dir");
        ASSERT_NE(link, 0u) << b.name;
        ASSERT_NE(dirId, 0u) << b.name;
        struct Row {
            const char *what;
            uint32_t version, procedure;
            Xdr args;
            uint32_t status;
        };
        const Row rows[] = {
            {"v3 CREATE in a missing folder", 3, 8, Xdr().fh3(root).str("nodir/x").u32(0).append(mendsNoSattr3()), 2},
            {"v3 CREATE under a file", 3, 8, Xdr().fh3(root).str("file/x").u32(0).append(mendsNoSattr3()), 20},
            {"v3 MKDIR in a missing folder", 3, 9, Xdr().fh3(root).str("nodir/x").append(mendsNoSattr3()), 2},
            {"v3 MKDIR under a file", 3, 9, Xdr().fh3(root).str("file/x").append(mendsNoSattr3()), 20},
            {"v2 CREATE in a missing folder", 2, 9, Xdr().fh2(root).str("nodir/x").append(mendsNoSattr2()), 2},
            {"v2 CREATE under a file", 2, 9, Xdr().fh2(root).str("file/x").append(mendsNoSattr2()), 20},
            {"v3 READ of a link", 3, 6, Xdr().fh3(link).u64(0).u32(10), 22},
            {"v3 WRITE of a link", 3, 7, Xdr().fh3(link).u64(0).u32(1).u32(2).str("y"), 22},
            {"v2 READ of a link", 2, 6, Xdr().fh2(link).u32(0).u32(10).u32(0), 22},
            {"v3 READ of a folder", 3, 6, Xdr().fh3(dirId).u64(0).u32(10), 21},
            {"v3 WRITE of a folder", 3, 7, Xdr().fh3(dirId).u64(0).u32(1).u32(2).str("y"), 21},
            {"v3 SYMLINK over a folder", 3, 10, Xdr().fh3(root).str("sl").append(mendsNoSattr3()).str("/dir"), 0},
            {"v3 SYMLINK taken", 3, 10, Xdr().fh3(root).str("sl").append(mendsNoSattr3()).str("/dir"), 17},
        };
        for (const Row &row : rows) {
            Reader r = client.call(kNfs, row.version, row.procedure, row.args);
            EXPECT_EQ(mendsStatusOf(r), row.status) << b.name << ": " << row.what;
        }
    }
}

// The client's UMNT names its path; the server closes the revision it opened.
TEST(NfsServerUmount, DestroyingTheClientClosesTheServersRevision)
{
    fstest::Repo repo;
    ServerThread server(&repo.fs());
    if (repo.fs().isCheckpointOpen())
        ASSERT_EQ(repo.fs().closeCheckpoint(), 0);
    {
        NFSClientFS client(server.port, "127.0.0.1", "/");
        ASSERT_TRUE(repo.fs().isCheckpointOpen()) << "MNT opens a revision";
        std::unique_ptr<ClientFile> f(client.create("a", O_RDWR, 0644));
        ASSERT_TRUE(f);
        f->close();
    }
    // The server answered the UMNT before the destructor returned.
    EXPECT_FALSE(repo.fs().isCheckpointOpen());
}

// A device's access ends with its session: its open connections are closed.
TEST(NfsServerWithdraw, AWithdrawnDeviceLosesItsOpenConnections)
{
    TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    ServerThread server(&fs);
    server.server.admitClient("127.0.0.2");
    RpcClient device(server.port, "127.0.0.2", false);
    ASSERT_TRUE(device.connected());
    Reader r = device.call(kNfs, 3, 0);
    ASSERT_EQ(r.b.size(), 24u) << "the admitted device is served";
    RpcClient local(server.port);
    ASSERT_TRUE(local.connected());
    server.server.withdrawClient();
    EXPECT_TRUE(device.closedByPeer(30000));
    r = local.call(kNfs, 3, 0);
    EXPECT_EQ(r.b.size(), 24u) << "loopback stays";
}

namespace {

// A session on one end of a socket pair; every record is answered empty.
class LimitsEchoSession : public GenericRpcSession {
public:
    using GenericRpcSession::GenericRpcSession;
    int records = 0;

protected:
    void processRPC(const uint8_t *, uint32_t, PktSender *sender) override
    {
        records++;
        uint8_t reply[4] = {0, 0, 0, 0};
        sender->sendPkt(reply, 4);
    }
};

// An NFS server with limits of its own, taking any address.
class LimitedServer {
public:
    LimitedServer(ClientFS *fs, const GenericTcpServer::Limits &limits) : server(fs)
    {
        server.tcp().setLimits(limits);
        server.tcp().setAllowAnyIp(true);
        port = server.init(0);
        loop = std::thread([this] { server.start(); });
        while (!server.isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LimitedServer()
    {
        server.stop();
        loop.join();
    }
    NFSFileServer server;
    int port = 0;
    std::thread loop;
};

bool limitsServed(RpcClient &c)
{
    Reader r = c.call(kNfs, 3, 0, Xdr(), 30000);
    return r.b.size() == 24;
}

} // namespace

// A partial record header once kept the loop polling without waiting.
TEST(RpcSessionWork, BytesOfARecordNotYetWholeAreNoWork)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    LimitsEchoSession session(pair[0], "peer");
    // One record of 16 bytes, cut: one byte of its header, two more, the last
    // one and 3 bytes of the body.
    const std::vector<std::vector<uint8_t>> kPartial = {{0x80}, {0x00, 0x00}, {0x10, 1, 2, 3}};
    for (const auto &bytes : kPartial) {
        ASSERT_EQ(send(pair[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        EXPECT_EQ(session.process(POLLIN), HANDLER_OK);
        EXPECT_FALSE(session.hasWork()) << bytes.size() << " bytes";
        EXPECT_GT(session.pendingBytes(), 0u);
    }
    // The rest of the record makes it whole: it is answered.
    std::vector<uint8_t> rest(13, 0);
    ASSERT_EQ(send(pair[1], rest.data(), rest.size(), 0), 13);
    session.process(POLLIN);
    EXPECT_EQ(session.records, 1);
    EXPECT_EQ(session.pendingBytes(), 0u);
    EXPECT_TRUE(session.servedAny());
    session.close();
    close(pair[1]);
}

TEST(RpcLimits, ConnectionCapsCloseTheOldestNeverServedPeerFirst)
{
    TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    GenericTcpServer::Limits limits;
    limits.maxConnections = 4;
    limits.maxPerAddress = 3;
    LimitedServer server(&fs, limits);
    RpcClient served(server.port, "127.0.0.1", false);
    ASSERT_TRUE(limitsServed(served));
    RpcClient idle1(server.port, "127.0.0.1", false);
    RpcClient idle2(server.port, "127.0.0.1", false);
    ASSERT_TRUE(idle1.connected() && idle2.connected());
    // A fourth from the same address pushes out the oldest idle one of it.
    RpcClient idle3(server.port, "127.0.0.1", false);
    EXPECT_TRUE(idle1.closedByPeer(30000));
    // Five in all: the oldest idle one of any address goes.
    RpcClient other1(server.port, "127.0.0.2", false);
    RpcClient other2(server.port, "127.0.0.2", false);
    EXPECT_TRUE(idle2.closedByPeer(30000));
    EXPECT_TRUE(limitsServed(served)) << "a served client stays";
    EXPECT_TRUE(limitsServed(other2));
    EXPECT_GE(server.server.tcp().shedCount(), 2u);
}

TEST(RpcLimits, IncompleteRecordsAreCappedOldestHolderFirst)
{
    TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    GenericTcpServer::Limits limits;
    limits.maxPendingBytes = 300 << 10;
    LimitedServer server(&fs, limits);
    RpcClient served(server.port, "127.0.0.1", false);
    ASSERT_TRUE(limitsServed(served));
    // Two peers each announce a 200 KiB NULL call and send 160 KiB of it.
    std::vector<uint8_t> body = RpcClient::callBody(7, kNfs, 3, 0, Xdr());
    body.resize(200 << 10, 0);
    std::vector<uint8_t> whole = RpcClient::record(body);
    std::vector<uint8_t> first(whole.begin(), whole.begin() + (160 << 10));
    std::vector<uint8_t> rest(whole.begin() + (160 << 10), whole.end());
    RpcClient older(server.port, "127.0.0.1", false);
    ASSERT_TRUE(older.sendRaw(first));
    RpcClient newer(server.port, "127.0.0.1", false);
    ASSERT_TRUE(newer.sendRaw(first));
    EXPECT_TRUE(older.closedByPeer(30000));
    // The newer one keeps its bytes and is answered once its record is whole.
    ASSERT_TRUE(newer.sendRaw(rest));
    auto reply = newer.receive(30000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 24u);
    EXPECT_TRUE(limitsServed(served));
}

namespace {

// Waits until each client either has its reply or is closed by the server;
// counts both (a guard of 30 s against hanging).
void limitsTally(std::vector<std::unique_ptr<RpcClient>> &clients, int &answered, int &closed)
{
    answered = closed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<bool> done(clients.size(), false);
    size_t left = clients.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (auto &c : clients)
            fds.push_back({c->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < clients.size(); i++) {
            if (done[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto reply = clients[i]->receive(30000);
            (reply ? answered : closed)++;
            done[i] = true;
            left--;
        }
    }
}

} // namespace

// Out of descriptors, the listener once stayed readable and the loop spun,
// logging the same failure each turn.
TEST(RpcLimits, OutOfDescriptorsWaitingPeersAreShed)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        openLogFile(dir.path().c_str());
        LocalClientFS fs(dir.path().c_str());
        NFSFileServer server(&fs);
        server.tcp().setAllowAnyIp(true);
        int port = server.init(0);
        // Room for the reserved descriptor and a few connections: the limit
        // leaves six free numbers below it.
        int free = 0, top = 0;
        for (top = 0; free < 6; top++)
            free += fcntl(top, F_GETFD) < 0 ? 1 : 0;
        rlimit limit{rlim_t(top), rlim_t(top)};
        setrlimit(RLIMIT_NOFILE, &limit);
        (void)!write(ready[1], &port, sizeof(port));
        server.start();
        _exit(0);
    }
    close(ready[1]);
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), ssize_t(sizeof(port)));
    close(ready[0]);
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (int i = 0; i < 30; i++) {
        clients.push_back(std::make_unique<RpcClient>(port, "127.0.0.1", false));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->sendRaw(RpcClient::record(RpcClient::callBody(uint32_t(i + 1), kNfs, 3, 0, Xdr())));
    }
    int answered = 0, closed = 0;
    limitsTally(clients, answered, closed);
    EXPECT_GT(answered, 0);
    EXPECT_GT(closed, 0) << "peers past the limit are closed, not left waiting";
    EXPECT_EQ(answered + closed, 30);
    // Once the others are gone, a new peer is served again.
    clients.clear();
    bool servedLater = false;
    for (int i = 0; i < 30 && !servedLater; i++) {
        // A peer shed while descriptors were still being freed comes back.
        RpcClient later(port, "127.0.0.1", false);
        ASSERT_TRUE(later.connected());
        Reader r = later.call(kNfs, 3, 0, Xdr(), 30000);
        servedLater = r.b.size() == 24;
    }
    EXPECT_TRUE(servedLater);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string log = testutil::readFile(dir.path() + "/debug.log");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Error in accepting", at)) != std::string::npos; at++)
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 6u) << "a repeated error is logged once per interval";
}

// An established client keeps being served while hostile peers flood the
// server with records they never finish.
TEST(RpcLimits, AnEstablishedClientIsServedDuringAFloodOfHostilePeersHeavy)
{
    TempDir dir;
    testutil::writeFile(dir.path() + "/f", "steady");
    LocalClientFS fs(dir.path().c_str());
    GenericTcpServer::Limits limits;
    LimitedServer server(&fs, limits);
    RpcClient steady(server.port, "127.0.0.1", false);
    uint32_t root = mountRoot(steady);
    ASSERT_NE(root, 0u);
    uint32_t f = lookup3(steady, root, "f");
    ASSERT_NE(f, 0u);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        std::vector<uint8_t> start = {0x80, 0x10, 0x00, 0x00}; // a last fragment of 1 MiB
        start.resize(4 + (1 << 20) - 1, 0);
        std::vector<std::unique_ptr<RpcClient>> hostile;
        for (int i = 0; i < 600; i++) {
            hostile.push_back(std::make_unique<RpcClient>(server.port, "127.0.0.2", false));
            int fd = hostile.back()->fd();
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        }
        flooding = false;
    });
    int reads = 0;
    while (flooding || reads < 3) {
        Reader r = steady.call(kNfs, 3, 6, Xdr().fh3(f).u64(0).u32(100), 30000);
        uint32_t status = mendsStatusOf(r);
        EXPECT_EQ(status, 0u) << "read " << reads;
        if (status != 0)
            break;
        reads++;
    }
    flood.join();
    EXPECT_GT(server.server.tcp().shedCount(), 0u);
}
