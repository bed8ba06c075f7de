// repotool mirror: brings a local repository up to the device's, as the
// account controller does once the password was checked: it attaches to the
// device's server (waits until it is ready, tells it the outcome 0), makes the
// folder with the device's salt and figures when it does not exist yet, and
// syncs with the engine the program uses. One line per event:
//   progress F   each progress report (0.01 revisions agreed, 0.02 lists
//                loaded, then a share per fetched item, -1 when idle)
//   done         both copies are equal (exit 0)
//   error N      the sync failed with error state N (exit 1)
#include "RepoCommand.h"

#include "BRemoteSyncIF.h"
#include "ConnectionSettings.h"
#include "DuoSyncIF.h"
#include "FsCommands.h"
#include "HostAccessUtils.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "RepositoryStruct.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

std::atomic<int> reportedError{0};

void printProgress(float fraction)
{
    printf("progress %g\n", double(fraction));
    fflush(stdout);
}

void noteSyncError(int code)
{
    reportedError = code;
    printf("sync error %d\n", code);
    fflush(stdout);
}

void ignoreKeyValue(int, const char *) {}

void splitHostPort(const std::string &text, std::string *host, int *port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("expected HOST:PORT, got " + text);
    *host = text.substr(0, colon);
    unsigned long p = parseNumber(text.substr(colon + 1));
    if (p == 0 || p > 65535)
        throw UsageError("not a port: " + text.substr(colon + 1));
    *port = int(p);
}

// A new folder takes the device's salt and figures, so that the account's key
// opens both copies. A folder whose making was cut short (no salt yet) is
// finished the same way.
void adoptDeviceHeader(LocalSyncIF &store, const std::string &path, devlink::BRemoteSyncIF &device)
{
    uint8_t salt[16];
    if (store.getSalt(salt))
        return;
    if (!device.getSalt(salt))
        throw CommandError("the device did not send its salt");
    RepositoryStruct theirs{};
    device.getRepositoryProperties(&theirs);
    RepositoryStruct props;
    store.getRepositoryProperties(&props);
    props.dataFlags = theirs.dataFlags;
    props.usedFlags = theirs.usedFlags;
    props.capacity = theirs.capacity;
    props.reserved = theirs.reserved;
    if (!store.setRepositoryProperties(props) || !store.setSalt(salt) || !store.flush())
        throw CommandError("cannot write the header of " + path);
}

int runMirror(const RepoArgs &args)
{
    if (args.positional.size() != 2)
        throw UsageError("mirror takes a folder and HOST:PORT");
    if (!args.has("--computer-id"))
        throw UsageError("--computer-id ID is required");
    const std::string &path = args.positional[0];

    devlink::ConnectionSettings settings;
    settings.computerID = args.get("--computer-id");
    settings.deviceGUID = args.get("--guid", settings.computerID);
    splitHostPort(args.positional[1], &settings.address, &settings.port);

    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kComputer;
    host.progressFnPtr = printProgress;
    host.syncErrorFnPtr = noteSyncError;
    host.writeKeyValNVFnPtr = ignoreKeyValue;

    auto *device = new devlink::BRemoteSyncIF(settings.computerID, &host);
    int ready = device->connectToServer(&settings, true);
    if (ready != 0) {
        delete device;
        throw CommandError("the device at " + args.positional[1] + " is not ready (" + std::to_string(ready) + ")");
    }
    device->sendAuthOutcome(0);

    struct stat st;
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0) {
        delete device;
        throw CommandError("cannot create " + path + ": " + strerror(errno));
    }
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs);
    try {
        if (!store.isUsable()) {
            throwIfInUse(store);
            throw CommandError("cannot open the repository stores in " + path);
        }
        adoptDeviceHeader(store, path, *device);
    } catch (...) {
        delete device;
        throw;
    }
    int error = 0;
    {
        devlink::DuoSyncIF duo(&store, &host);
        // The engine owns the client from here on.
        bool started = duo.connectSlave(device, settings.deviceGUID, nullptr, true);
        duo.waitForTransfer();
        switch (duo.syncState()) {
        case devlink::DuoSyncIF::SyncState::Complete:
        case devlink::DuoSyncIF::SyncState::Idle:
            error = started ? 0 : 1;
            break;
        case devlink::DuoSyncIF::SyncState::Failed:
            error = duo.lastError() != 0 ? duo.lastError() : 1;
            break;
        default:
            // The second connection could not be opened: nothing was fetched.
            error = HostAccessUtils::kConnectionLost;
            break;
        }
    }
    if (error != 0) {
        printf("error %d\n", error);
        fflush(stdout);
        return 1;
    }
    printf("done\n");
    fflush(stdout);
    return 0;
}

RegisterCommand mirrorCommand({"mirror", "mirror REPO HOST:PORT --computer-id ID [--guid G]",
                               "bring REPO up to the repository of the device serving at HOST:PORT (made with "
                               "the device's salt when missing); prints 'progress F' lines, then 'done' or "
                               "'error N'",
                               {"--computer-id", "--guid"},
                               runMirror});

} // namespace
