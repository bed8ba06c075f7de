// vorreld: a headless host of the device link. Answers the device protocol
// and serves an account's copy once the account password confirmed the
// request.
//
//   vorreld --data DIR [--port N] [--listen ADDR] [--password-file FILE] [--no-dnssd]
//
// DIR is the application data folder (its last component must be the
// program's own folder name, "org.vorrel.Vorrel"). Prints "port P" and
// "id ID", then "advertised P" once devices on the network can find it by
// DNS-SD (unless --no-dnssd; without a running zero-configuration daemon it
// says so and exits 1), then one line per event. SIGINT/SIGTERM end it with
// status 0.
#include "AppPaths.h"
#include "AppSettings.h"
#include "SessionCore.h"
#include "Uuid.h"
#include "ZeroConf.h"
#include "SocketUtils.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

SessionCore *gCore = nullptr;
std::mutex gPrint;

void onSignal(int)
{
    if (gCore != nullptr)
        gCore->stop();
}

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
    bool dnssd = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if ((a == "--data" || a == "--port" || a == "--listen" || a == "--password-file") && !(v = value()))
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
        } else
            return fail("usage: vorreld --data DIR [--port N] [--listen ADDR] [--password-file FILE] [--no-dnssd]");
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
    setenv("XDG_DATA_HOME", parent.c_str(), 1);
    // Before any thread runs: the DNS-SD library reads it on first use.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    ignoreSigPipe();

    AppSettings settings;
    auto password = [passwordFile](const std::string &) -> std::optional<std::string> {
        if (passwordFile.empty())
            return std::nullopt;
        std::ifstream in(passwordFile);
        std::string line;
        if (!in || !std::getline(in, line))
            return std::nullopt;
        return line;
    };
    SessionCore core(settings, printLine, password);
    std::string error;
    int bound = core.bind(listen, port, error);
    if (bound < 0)
        return fail(error);
    printLine("port " + std::to_string(bound));
    std::string id = settings.getComputerId();
    if (id.empty()) {
        id = createUUIDString();
        settings.setPreference(5, id);
    }
    printLine("id " + id);
    if (dnssd) {
        int err = devlink::launchZeroConfThread(bound, id);
        if (err != 0)
            return fail("dns-sd: cannot advertise this computer (error " + std::to_string(err) +
                        "): a running zero-configuration service (avahi-daemon) is needed");
        printLine("advertised " + std::to_string(bound));
    }

    gCore = &core;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    core.run();
    gCore = nullptr;
    return 0;
}
