#include "SecretServiceBus.h"

#include "TestUtil.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

SecretServiceBus::SecretServiceBus(const std::string &home) : home_(home)
{
    // A bus that starts no service on demand: a Secret Service started by
    // activation, before the daemon below took its name, would have no
    // unlocked login collection.
    const std::string config = home_ + "/bus.conf";
    writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                      "<auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                      "<allow own=\"*\"/></policy></busconfig>\n");
    auto bus = runCommand({"dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(bus.out);
    std::getline(lines, address_);
    lines >> pid_;
    if (bus.exitCode != 0 || address_.empty() || pid_ <= 0) {
        error_ = "dbus-daemon: " + bus.err;
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // A runtime folder of its own: with the shared one, a daemon another test
    // started is found through its control socket and unlocked in place of a
    // new one on this bus.
    const std::string runtime = home_ + "/run";
    ::mkdir(runtime.c_str(), 0700);
    auto keyring = runCommand({"env", "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime, "gnome-keyring-daemon",
                               "--unlock", "--components=secrets"},
                              "unlock");
    if (keyring.exitCode != 0)
        error_ = "gnome-keyring-daemon: " + keyring.err;
}

SecretServiceBus::~SecretServiceBus()
{
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
}

// The daemon makes its login collection after it answered the unlock: on a
// loaded machine the first stores can come before it exists.
bool SecretServiceBus::store(const std::string &guid, const std::string &password)
{
    return eventually(
        [&] {
            auto r = runCommand({"env", "HOME=" + home_, "secret-tool", "store", "--label=Vorrel", "service",
                                 "Vorrel", "account", guid},
                                password);
            error_ = r.err;
            return r.exitCode == 0;
        },
        std::chrono::seconds(60));
}

bool SecretServiceBus::available()
{
    for (const char *tool : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/bin/dbus-daemon"})
        if (::access(tool, X_OK) != 0)
            return false;
    return true;
}

} // namespace testutil
