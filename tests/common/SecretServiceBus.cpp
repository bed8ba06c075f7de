#include "SecretServiceBus.h"

#include "TestUtil.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace testutil {

SecretServiceBus::SecretServiceBus(const std::string &home) : home_(home)
{
    auto bus = runCommand({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(bus.out);
    std::getline(lines, address_);
    lines >> pid_;
    if (bus.exitCode != 0 || address_.empty() || pid_ <= 0) {
        error_ = "dbus-daemon: " + bus.err;
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    auto keyring =
        runCommand({"env", "HOME=" + home_, "gnome-keyring-daemon", "--unlock", "--components=secrets"}, "unlock");
    if (keyring.exitCode != 0)
        error_ = "gnome-keyring-daemon: " + keyring.err;
}

SecretServiceBus::~SecretServiceBus()
{
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
}

bool SecretServiceBus::store(const std::string &guid, const std::string &password)
{
    auto r = runCommand(
        {"env", "HOME=" + home_, "secret-tool", "store", "--label=Vorrel", "service", "Vorrel", "account", guid},
        password);
    error_ = r.err;
    return r.exitCode == 0;
}

bool SecretServiceBus::available()
{
    for (const char *tool : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/bin/dbus-daemon"})
        if (::access(tool, X_OK) != 0)
            return false;
    return true;
}

} // namespace testutil
