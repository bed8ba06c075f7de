// The DNS-SD advertisement against a real avahi-daemon: the program re-runs
// itself inside tests/link/dnssd-netns (its own network, mount and pid
// namespace with only loopback, a system D-Bus of its own), each test starts
// and stops the daemon there and looks at what `avahi-browse` lists.
#include "LogCapture.h"
#include "Spawn.h"
#include "TestUtil.h"
#include "ZeroConf.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dns_sd.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using devlink::ZeroConf;

const char *kNetnsVar = "VORREL_DNSSD_NETNS";

std::string netnsScript() { return testutil::sourcePath("tests/link/dnssd-netns"); }

// One resolved line of `avahi-browse -rpt`.
struct Listed {
    std::string iface, protocol, name, type, domain, host, address, port, txt;
};

std::vector<Listed> browse()
{
    auto r = testutil::runCommand({"avahi-browse", "-rpt", "_kvrl._tcp"});
    std::vector<Listed> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("=;", 0) != 0)
            continue;
        std::vector<std::string> f;
        size_t at = 2;
        while (f.size() < 8) {
            size_t semi = line.find(';', at);
            if (semi == std::string::npos)
                break;
            f.push_back(line.substr(at, semi - at));
            at = semi + 1;
        }
        if (f.size() == 8) {
            f.push_back(line.substr(at));
            out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
        }
    }
    return out;
}

std::string describe(const std::vector<Listed> &listed)
{
    std::string s = std::to_string(listed.size()) + " listed";
    for (const Listed &l : listed)
        s += "\n  " + l.iface + ";" + l.protocol + ";" + l.name + ";" + l.type + ";" + l.domain + ";" + l.host + ";" +
             l.address + ";" + l.port + ";" + l.txt;
    return s;
}

// Browses until `done` holds or `seconds` passed; the last listing.
std::vector<Listed> browseUntil(const std::function<bool(const std::vector<Listed> &)> &done, double seconds)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    std::vector<Listed> listed = browse();
    while (!done(listed) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listed = browse();
    }
    return listed;
}

bool one(const std::vector<Listed> &l) { return l.size() == 1; }
bool none(const std::vector<Listed> &l) { return l.empty(); }

// What a device sees of one advertisement: loopback only (the namespace's
// one interface), our type in the default domain, the test-made host name,
// the port and exactly one TXT string, the id.
void expectService(const std::vector<Listed> &listed, int port, const std::string &id, const std::string &what)
{
    ASSERT_EQ(1u, listed.size()) << what << ": " << describe(listed);
    const Listed &l = listed[0];
    EXPECT_EQ("lo", l.iface) << what;
    EXPECT_EQ("IPv4", l.protocol) << what;
    EXPECT_EQ("_kvrl._tcp", l.type) << what;
    EXPECT_EQ("local", l.domain) << what;
    EXPECT_EQ("vorrel-dnssd-test.local", l.host) << what;
    EXPECT_EQ("127.0.0.1", l.address) << what;
    EXPECT_EQ(std::to_string(port), l.port) << what;
    EXPECT_EQ("\"id=" + id + "\"", l.txt) << what;
}

class ZeroConfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv(kNetnsVar) == nullptr)
            GTEST_SKIP() << "needs root to run inside dnssd-netns";
        startDaemon();
    }

    void TearDown() override
    {
        if (std::getenv(kNetnsVar) != nullptr)
            stopDaemon();
    }

    void startDaemon()
    {
        auto r = testutil::runCommand({"bash", netnsScript(), "avahi-start"});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    void stopDaemon()
    {
        auto r = testutil::runCommand({"bash", netnsScript(), "avahi-stop"});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    // The daemon stops for `outage` and starts again: the service must be
    // listed again within 10 s of the start.
    void restartDaemon(std::chrono::milliseconds outage)
    {
        testutil::LogCapture log;
        ZeroConf zc;
        ASSERT_EQ(0, zc.start(40001, "restart"));
        expectService(browseUntil(one, 10), 40001, "restart", "before the restart");

        stopDaemon();
        std::this_thread::sleep_for(outage);
        EXPECT_TRUE(zc.advertising());
        // The daemon's departure reached the callback.
        EXPECT_TRUE(log.contains("ERROR: callback returned")) << log.text();
        EXPECT_EQ(1, zc.registrations());

        startDaemon();
        auto started = Clock::now();
        auto listed = browseUntil(one, 10);
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        expectService(listed, 40001, "restart", "after the restart");
        EXPECT_LE(seconds, 10.0) << describe(listed);
        EXPECT_EQ(2, zc.registrations());
    }
};

TEST_F(ZeroConfTest, AdvertisesPortAndIdUntilStopped)
{
    struct Case {
        const char *name;
        int port;
        std::string id;
    } cases[] = {
        {"a computer id", 32896, "43EF5567-30D9-454B-BCFF-BC74DB77E291"},
        {"the longest id", 65535, std::string(ZeroConf::kMaxIdBytes, 'x')},
    };
    for (const Case &c : cases) {
        ZeroConf zc;
        ASSERT_EQ(0, zc.start(c.port, c.id)) << c.name;
        EXPECT_TRUE(zc.advertising()) << c.name;
        expectService(browseUntil(one, 10), c.port, c.id, c.name);
        zc.stop();
        EXPECT_FALSE(zc.advertising()) << c.name;
        auto gone = browseUntil(none, 5);
        EXPECT_TRUE(gone.empty()) << c.name << ": " << describe(gone);
    }
}

TEST_F(ZeroConfTest, RefusesWhatCannotBeAdvertised)
{
    struct Case {
        const char *name;
        int port;
        std::string id;
    } cases[] = {
        {"an id one byte too long", 32896, std::string(ZeroConf::kMaxIdBytes + 1, 'x')},
        {"port 0", 0, "id"},
        {"port 65536", 65536, "id"},
    };
    for (const Case &c : cases) {
        ZeroConf zc;
        EXPECT_EQ(kDNSServiceErr_BadParam, zc.start(c.port, c.id)) << c.name;
        EXPECT_FALSE(zc.advertising()) << c.name;
        EXPECT_EQ(0, zc.registrations()) << c.name;
    }
}

TEST_F(ZeroConfTest, SecondLaunchRegistersNothingMore)
{
    // The process-wide advertisement cannot be stopped, so it runs in a
    // child of its own; the child's exit withdraws it.
    EXPECT_EXIT(
        {
            int first = devlink::launchZeroConfThread(32900, "first");
            int second = devlink::launchZeroConfThread(32901, "second");
            auto listed = browseUntil(one, 10);
            // Long enough for a second registration to finish probing.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            listed = browse();
            bool ok = first == 0 && second == 0 && listed.size() == 1 && listed[0].port == "32900" &&
                      listed[0].txt == "\"id=first\"";
            fprintf(stderr, "results %d %d, %s\n", first, second, describe(listed).c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ZeroConfTest, NoDaemonAtStartIsReported)
{
    stopDaemon();
    testutil::LogCapture log;
    ZeroConf zc;
    EXPECT_EQ(kDNSServiceErr_Unknown, zc.start(32896, "id-1"));
    EXPECT_FALSE(zc.advertising());
    EXPECT_EQ(0, zc.registrations());
    EXPECT_TRUE(log.contains("DNSServiceRegister returned -65537")) << log.text();

    // Nothing was left running: once the daemon is there a start succeeds.
    startDaemon();
    ASSERT_EQ(0, zc.start(32896, "id-1"));
    expectService(browseUntil(one, 10), 32896, "id-1", "after the daemon started");
}

TEST_F(ZeroConfTest, ListedAgainAfterDaemonRestart)
{
    restartDaemon(std::chrono::milliseconds(1000));
}

// An outage longer than the retry interval: the registrations tried while
// the daemon is absent fail, and the next one after it is back succeeds.
TEST_F(ZeroConfTest, ListedAgainAfterLongOutageHeavy)
{
    restartDaemon(std::chrono::milliseconds(ZeroConf::kRetrySeconds * 1000 + 2000));
}

// vorreld as a process in the namespace.
class VorreldDnssdTest : public ZeroConfTest {
protected:
    void SetUp() override
    {
        ZeroConfTest::SetUp();
        if (IsSkipped())
            return;
        data_ = dir_.file("org.vorrel.Vorrel");
        ASSERT_EQ(0, ::mkdir(data_.c_str(), 0700));
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ZeroConfTest::TearDown();
    }

    void start(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {testutil::builtProgram("tools/vorreld/vorreld"), "--data", data_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out = dir_.file("out"), err = dir_.file("err");
        // Emptied here, not in the child: the previous run's lines must not
        // be read as this one's.
        pid_ = testutil::spawnToFiles(args, out, err);
        ASSERT_GE(pid_, 0);
    }

    std::string out() const { return testutil::readFile(dir_.file("out")); }
    std::string err() const { return testutil::readFile(dir_.file("err")); }

    // The value of vorreld's line "KEY VALUE", waiting up to 10 s for it;
    // empty when it never came.
    std::string waitLine(const std::string &key)
    {
        for (int i = 0; i < 1000; i++) {
            std::istringstream in(out());
            for (std::string line; std::getline(in, line);)
                if (line.rfind(key + " ", 0) == 0 && !in.eof())
                    return line.substr(key.size() + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // Waits up to 10 s for vorreld to exit (SIGTERM first when `terminate`);
    // its status, -1 when it did not exit by itself (then it is killed).
    int finish(bool terminate)
    {
        if (terminate)
            ::kill(pid_, SIGTERM);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1000 && done == 0; i++) {
            done = ::waitpid(pid_, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testutil::TempDir dir_;
    std::string data_;
    pid_t pid_ = -1;
};

TEST_F(VorreldDnssdTest, AdvertisesTheBoundPort)
{
    struct Case {
        const char *name;
        bool taken;
        int port;
    } cases[] = {{"32896 free", false, 32896}, {"32896 taken", true, 32897}};
    for (const Case &c : cases) {
        int blocker = -1;
        if (c.taken) {
            blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(32896);
            ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << c.name;
            ASSERT_EQ(0, ::listen(blocker, 1)) << c.name;
        }
        start({});
        std::string advertised = waitLine("advertised");
        EXPECT_EQ(std::to_string(c.port), advertised) << c.name << "\n" << out() << err();
        EXPECT_EQ(std::to_string(c.port), waitLine("port")) << c.name;
        std::string id = waitLine("id");
        EXPECT_FALSE(id.empty()) << c.name;
        expectService(browseUntil(one, 10), c.port, id, c.name);

        EXPECT_EQ(0, finish(true)) << c.name;
        // The library was told not to warn about itself.
        EXPECT_EQ("", err()) << c.name;
        auto gone = browseUntil(none, 5);
        EXPECT_TRUE(gone.empty()) << c.name << ": " << describe(gone);
        if (blocker >= 0)
            ::close(blocker);
    }
}

TEST_F(VorreldDnssdTest, WithoutDaemon)
{
    stopDaemon();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {"advertising", {}, 1, "error: dns-sd: "},
        {"--no-dnssd", {"--no-dnssd"}, 0, ""},
    };
    for (const Case &c : cases) {
        start(c.args);
        // Ends by itself when the advertisement fails; else it runs.
        bool ran = !waitLine("id").empty();
        EXPECT_TRUE(ran) << c.name << out() << err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = c.status == 0 ? finish(true) : finish(false);
        EXPECT_EQ(c.status, status) << c.name << "\n" << err();
        std::string e = err();
        if (*c.err == '\0')
            EXPECT_EQ("", e) << c.name;
        else
            EXPECT_TRUE(e.rfind(c.err, 0) == 0 && e.find('\n') == e.size() - 1) << c.name << "\n" << e;
        EXPECT_EQ(std::string::npos, out().find("advertised")) << c.name << "\n" << out();
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; i++)
        listing |= std::string(argv[i]) == "--gtest_list_tests";
    // Everything runs inside the namespace, where the tests own the daemon;
    // without root the tests skip.
    if (!listing && std::getenv(kNetnsVar) == nullptr && ::geteuid() == 0) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            std::string script = netnsScript();
            std::vector<char *> args = {const_cast<char *>("bash"), script.data(), const_cast<char *>("run"),
                                        const_cast<char *>("--no-avahi"), self};
            for (int i = 1; i < argc; i++)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execvp("bash", args.data());
            std::perror("bash");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
