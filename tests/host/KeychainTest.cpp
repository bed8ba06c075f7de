// The secret store without a Secret Service: no session bus at all, and a
// private session bus on which no Secret Service answers. Get and delete
// answer not found, set fails, and no secret lands in any file.
#include "HostTestEnv.h"
#include "Keychain.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace hosttest;

namespace {

const char *kKeyGuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
const char *kSecret = "s3cr3t-Pa55-marker-7f1e";

// No file under `root` holds the secret.
bool secretWrittenUnder(const std::string &root)
{
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file() && testutil::readFile(e.path()).find(kSecret) != std::string::npos)
            return true;
    return false;
}

void expectNothingKept(const char *what, const std::string &root)
{
    std::string out = "untouched";
    EXPECT_FALSE(getKeychainPassword(kKeyGuid, out)) << what;
    EXPECT_EQ(out, "untouched") << what;
    EXPECT_FALSE(setKeychainPassword(kKeyGuid, kSecret)) << what;
    EXPECT_FALSE(getKeychainPassword(kKeyGuid, out)) << what;
    EXPECT_EQ(out, "untouched") << what;
    EXPECT_FALSE(deleteKeychainPassword(kKeyGuid)) << what;
    EXPECT_FALSE(secretWrittenUnder(root)) << what;
}

TEST(Keychain, WithoutASessionBusNothingIsKept)
{
    HostDirs dirs;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dirs.root().c_str());
    EXPECT_FALSE(hasSessionBus());
    expectNothingKept("no bus", dirs.root());
}

// A private session bus of the test's own, stopped at the end.
class PrivateBus {
public:
    explicit PrivateBus(const std::string &dir)
    {
        auto r = testutil::runCommand({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                                       "--address=unix:path=" + dir + "/bus"});
        std::istringstream in(r.out);
        in >> address_ >> pid_;
    }
    ~PrivateBus()
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    const std::string &address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

TEST(Keychain, WithABusButNoSecretServiceNothingIsKept)
{
    HostDirs dirs;
    PrivateBus bus(dirs.root());
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not start";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    EXPECT_TRUE(hasSessionBus());
    expectNothingKept("bus without a Secret Service", dirs.root());
}

TEST(Keychain, OnlyGuidsNameEntries)
{
    HostDirs dirs;
    std::string out = "untouched";
    for (const char *guid : {"", "..", "alice", "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5\n"}) {
        EXPECT_FALSE(setKeychainPassword(guid, kSecret)) << guid;
        EXPECT_FALSE(getKeychainPassword(guid, out)) << guid;
        EXPECT_FALSE(deleteKeychainPassword(guid)) << guid;
    }
    EXPECT_EQ(out, "untouched");
}

} // namespace
