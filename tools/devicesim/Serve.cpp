// devicesim serve: the device's side of a sync, serving a repository made
// with repotool to the computer's device clients.
//
//   devicesim serve REPO --computer-id ID [--port P] [--conn K] [faults]
//   devicesim serve REPO --computer-id ID [--port P] --direct
//
// The project's own device-link server runs as a mobile host (device type 1)
// over REPO opened read-only, on a port of its own on 127.0.0.1; the
// computer reaches it through the fault layer (FaultProxy.h) listening on
// 127.0.0.1:P (0 or none: a free port). The device keeps a record for the
// computer ID (status 0, made again whenever it is removed), so the
// computer's RPC_AUTH_OUTCOME 0 admits it.
//
// --direct leaves the fault layer out (no faults, no counts): the server
// itself listens on P (0 or none: a free port), as a device would;
// only "port P" is printed. For measuring the link without the test layer.
//
// Output, one line per event: "port P" once serving, "complete N" for each
// RPC_SYNC_TRANSFER_COMPLETE with its outcome, "outcome N" for each
// RPC_AUTH_OUTCOME (N unsigned); on SIGTERM or SIGINT
// "received N frames" and "served N replies, max in flight M", exit 0.
// SIGUSR1 ends every stall (a test ends one on its own event, not a timer).
#include "ArgReader.h"
#include "DeviceStore.h"
#include "FaultProxy.h"
#include "LinkServer.h"
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ServedStore.h"
#include "SessionStatus.h"
#include "SocketUtils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace devlink;

namespace {

[[noreturn]] void usage(const std::string &what)
{
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::fprintf(stderr,
                 "usage: devicesim serve REPO --computer-id ID [--port P] [--conn K] [--delay MS]\n"
                 "         [--fail-every N] [--corrupt-every N] [--err-every N] [--cut-after K]\n"
                 "         [--stall-after K[,S]] [--split N] [--ready-pending]\n"
                 "       devicesim serve REPO --computer-id ID [--port P] --direct\n");
    std::exit(2);
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
}

void out(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void badNumber(const std::string &option, const std::string &text)
{
    usage(option + " wants a number, not '" + text + "'");
}

void doNothingWithKey(int, const char *) {}

} // namespace

int serveMain(int argc, char **argv)
{
    std::string repo, computerID;
    int port = 0;
    bool direct = false, faulted = false;
    ServeFaults faults;
    ArgReader args(argc, argv, 2, usage);
    while (args.next()) {
        const std::string &a = args.word();
        if (a == "--computer-id")
            computerID = args.value();
        else if (a == "--port")
            port = int(ArgReader::number(a, args.value(), badNumber));
        else if (args.takeFault(faults, badNumber))
            faulted = true;
        else if (a == "--direct")
            direct = true;
        else if (!a.empty() && a[0] == '-')
            usage("unknown option " + a);
        else if (repo.empty())
            repo = a;
        else
            usage("one repository only");
    }
    if (repo.empty())
        usage("no repository");
    if (!isGuidShape(computerID))
        usage("--computer-id wants a GUID (8-4-4-4-12 hex digits)");
    if (port > 65535)
        usage("--port above 65535");
    if (direct && faulted)
        usage("--direct takes no fault options");

    // Only the waiting thread below takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ignoreSigPipe();

    LocalClientFS fs(repo.c_str());
    DeviceStore store(&fs);
    if (!store.isUsable())
        fail("not a repository: " + repo);

    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kMobileDevice;
    host.writeKeyValNVFnPtr = doNothingWithKey;
    ServedStore served;
    served.set(&store);
    LinkServer server(&host, &served);
    int inner = server.bind("127.0.0.1", direct ? port : 0);
    if (inner < 0 || (direct && port != 0 && inner != port))
        fail("device server: " + server.bindError());
    RecordInfo record;
    record.guid = computerID;
    record.address = "127.0.0.1"; // the fault layer's end
    record.status = SYNCIF_AUTH_NONE;
    record.connectionType = SYNCIF_CONN_CONNECT;
    server.keepRecord(record);
    std::thread serverThread([&] { server.run(); });

    int signal = 0;
    if (direct) {
        out("port " + std::to_string(inner));
        sigwait(&stopSignals, &signal);
        server.stop();
        serverThread.join();
        served.set(nullptr);
        return 0;
    }

    int listener = listenTcp("127.0.0.1", uint16_t(port), 16);
    if (listener < 0) {
        server.stop();
        serverThread.join();
        fail("listen on port " + std::to_string(port) + ": " + strerror(errno));
    }
    // SIGUSR1 ends the stalls.
    struct sigaction release {};
    release.sa_handler = [](int) { FaultProxy::releaseStalls(); };
    sigemptyset(&release.sa_mask);
    release.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &release, nullptr);
    FaultProxy proxy(faults, listener, uint16_t(inner));
    proxy.onLine = out;
    proxy.start();
    out("port " + std::to_string(localPort(listener)));

    sigwait(&stopSignals, &signal);
    proxy.stop();
    server.stop();
    serverThread.join();
    served.set(nullptr);
    out("received " + std::to_string(proxy.framesReceived()) + " frames");
    out("served " + std::to_string(proxy.repliesServed()) + " replies, max in flight " +
        std::to_string(proxy.maxInFlight()));
    return 0;
}
