// vorreld: the program's core without a window. Answers the device protocol,
// checks the account password against the device (or the local copy),
// mirrors the device's newer revisions, mounts the account's volume at its
// mount point in DIR (FUSE, or the program's NFS server on loopback) and
// hands this computer's copy back when the device asks.
//
//   vorreld --data DIR [--port N] [--listen ADDR] [--password-file FILE]
//           [--answer yes|no] [--no-dnssd] [--nfs] [--management PORT]
//
// DIR is the application data folder (its last component must be the
// program's own folder name, "org.vorrel.Vorrel"). Prints "port P" and
// "id ID", then "advertised P" once devices on the network can find it by
// DNS-SD (unless --no-dnssd; without a running zero-configuration daemon it
// says so and exits 1), then one line per event ("login A ok", "mounted A PATH",
// "progress F", "unmounted A", ...). Yes/no questions get --answer (default
// yes). --nfs serves the volume as without FUSE. A second vorreld on the
// same DIR, or a settings file in DIR that cannot be read, ends the start
// with an error line and status 1. SIGINT, SIGTERM and SIGHUP
// end the session (unmount, revision closed) and the program with status 0.
// Diagnostics go to DIR/debug.log (the previous run's to debug.log.old), and
// so does what the commands it runs (mount, umount) say on standard error.
// A --password-file that is missing, not a regular file, or readable by
// group or others is refused at start with status 2.
// --management PORT answers the management channel on 127.0.0.1 (0: any free
// port; see ManagementChannel.h) for programs of this user and prints
// "management port P".
#include "AppPaths.h"
#include "AppSettings.h"
#include "DataFolderLock.h"
#include "Log.h"
#include "ManagementService.h"
#include "SessionCore.h"
#include "StopSignals.h"
#include "Uuid.h"
#include "ZeroConf.h"
#include "SocketUtils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::mutex gPrint;

void printLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gPrint);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "error: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string data, listen, passwordFile;
    int port = 32896;
    SessionCore::Options options;
    bool answer = true;
    bool dnssd = true;
    int managementPort = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if ((a == "--data" || a == "--port" || a == "--listen" || a == "--password-file" || a == "--answer" || a == "--management") &&
            !(v = value()))
            return fail(a + " needs a value");
        if (a == "--data")
            data = v;
        else if (a == "--listen")
            listen = v;
        else if (a == "--password-file")
            passwordFile = v;
        else if (a == "--no-dnssd")
            dnssd = false;
        else if (a == "--port") {
            char *end = nullptr;
            long p = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || p < 0 || p > 65535)
                return fail(std::string("not a port: ") + v);
            port = int(p);
        } else if (a == "--management") {
            char *end = nullptr;
            long p = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || p < 0 || p > 65535)
                return fail(std::string("not a port: ") + v);
            managementPort = int(p);
        } else if (a == "--answer") {
            if (std::string(v) != "yes" && std::string(v) != "no")
                return fail("--answer takes yes or no");
            answer = std::string(v) == "yes";
        } else if (a == "--nfs")
            options.nfs = true;
        else
            return fail("usage: vorreld --data DIR [--port N] [--listen ADDR] [--password-file FILE] "
                        "[--answer yes|no] [--no-dnssd] [--nfs] [--management PORT]");
    }
    if (data.empty())
        return fail("--data DIR is required");
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    size_t slash = data.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : data.substr(0, slash));
    if (data.substr(slash == std::string::npos ? 0 : slash + 1) != kAppIdentifier)
        return fail(std::string("the data folder must be named ") + kAppIdentifier + ": " + data);
    struct stat st;
    if (stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("no such folder: " + data);
    if (parent[0] != '/') {
        char *cwd = realpath(parent.c_str(), nullptr);
        if (cwd == nullptr)
            return fail("cannot resolve " + parent);
        parent = cwd;
        free(cwd);
    }
    if (!passwordFile.empty()) {
        // The file holds the account password: it must be there, and be the
        // user's alone.
        struct stat pw;
        if (::stat(passwordFile.c_str(), &pw) != 0) {
            fail("cannot read the password file " + passwordFile + ": " + std::strerror(errno));
            return 2;
        }
        if (!S_ISREG(pw.st_mode)) {
            fail("the password file " + passwordFile + " is not a regular file");
            return 2;
        }
        if ((pw.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(pw.st_mode & 07777));
            fail("the password file " + passwordFile + " may be read by others (mode " + mode + "); make it 0600");
            return 2;
        }
        if (::access(passwordFile.c_str(), R_OK) != 0) {
            fail("cannot read the password file " + passwordFile + ": " + std::strerror(errno));
            return 2;
        }
    }
    // One program per data folder, for its whole life: two would tear each
    // other's settings and logs.
    DataFolderLock folderLock;
    std::string lockError;
    if (folderLock.acquire(data, lockError) != 0)
        return fail(lockError);
    openLogFile(data.c_str());
    setenv("XDG_DATA_HOME", parent.c_str(), 1);
    // Before any thread runs: the DNS-SD library reads it on first use.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    ignoreSigPipe();
    // The stop signals (SIGHUP and SIGABRT from another process too) are
    // taken by sigwait below, not by whichever thread they hit: every thread
    // started from here on has them blocked, libfuse's loop included.
    StopSignals::block();
    sigset_t stopSignals = StopSignals::signalSet();

    AppSettings settings;
    // A settings file that exists but cannot be read stops the start: running
    // on would write it over with what little was read.
    std::string settingsError = settings.loadError();
    if (!settingsError.empty())
        return fail(settingsError);
    auto password = [passwordFile](const std::string &) -> std::optional<std::string> {
        if (passwordFile.empty())
            return std::nullopt;
        std::ifstream in(passwordFile);
        std::string line;
        if (!in || !std::getline(in, line))
            return std::nullopt;
        return line;
    };
    std::string id = settings.getComputerId();
    if (id.empty()) {
        id = createUUIDString();
        settings.setPreference(5, id);
    }
    FixedAsker asker(answer, password, [](int code, const std::string &caption) {
        VLOG("notice %d%s%s", code, caption.empty() ? "" : ": ", caption.c_str());
    });
    SessionCore core(settings, printLine, asker, options);
    std::string error;
    int bound = core.bind(listen, port, error);
    if (bound < 0)
        return fail(error);
    printLine("port " + std::to_string(bound));
    printLine("id " + id);
    if (dnssd) {
        int err = devlink::launchZeroConfThread(bound, id);
        if (err != 0)
            return fail("dns-sd: cannot advertise this computer (error " + std::to_string(err) +
                        "): a running zero-configuration service (avahi-daemon) is needed");
        printLine("advertised " + std::to_string(bound));
    }
    std::unique_ptr<ManagementService> management;
    if (managementPort >= 0) {
        management = std::make_unique<ManagementService>(core, getAppDataPath());
        int bound = management->start(managementPort, error);
        if (bound == 0)
            return fail(error);
        printLine("management port " + std::to_string(bound));
    }
    core.startUp();

    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (management)
        management->stop();
    if (!core.shutdown()) {
        // A session operation that did not give way: its volume was taken
        // off by force; the program ends without waiting for it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
