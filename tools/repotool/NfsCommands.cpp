// repotool nfs-serve and nfs-serve-folder: the NFS server over a repository's
// file system or over a host folder, on 127.0.0.1, until SIGINT or SIGTERM.
// Prints "port N" once it listens. With --rev N an older revision is served
// read-only and nothing is written.
#include "FsCommands.h"
#include "RepoCommand.h"

#include "LocalClientFS.h"
#include "NFSFileServer.h"
#include "RevisionView.h"
#include "SyncFS.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kDefaultPort = 32897;

// The options are checked before anything is opened: exit 2 on a bad one.
void checkServeOptions(const RepoArgs &args)
{
    if (args.has("--port")) {
        unsigned long wanted = parseNumber(args.get("--port"));
        if (wanted > 65535)
            throw UsageError("--port must be 0 to 65535");
    }
    if (args.has("--allow")) {
        in_addr address;
        if (inet_pton(AF_INET, args.get("--allow").c_str(), &address) != 1)
            throw UsageError("--allow must be an IPv4 address, not \"" + args.get("--allow") + "\"");
    }
}

int serve(ClientFS &fs, const RepoArgs &args)
{
    // The signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int wanted = args.has("--port") ? int(parseNumber(args.get("--port"))) : kDefaultPort;
    if (wanted < 0 || wanted > 65535)
        throw UsageError("--port must be 0 to 65535");
    NFSFileServer server(&fs);
    int port = server.init(wanted);
    if (port == 0)
        throw CommandError("cannot listen on 127.0.0.1 port " + std::to_string(wanted) + ": " + strerror(errno));
    if (args.has("--allow"))
        server.admitClient(args.get("--allow"));
    printf("port %d\n", port);
    fflush(stdout);
    std::thread loop([&server] { server.start(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    loop.join();
    return 0;
}

int runNfsServe(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected REPO");
    checkServeOptions(args);
    // An older revision (--rev) is served read-only and makes no revision.
    return withFsSession(args.positional[0], args, [&](SyncFS &fs) {
        if (!args.has("--rev"))
            return serve(fs, args);
        RevisionView view(&fs);
        return serve(view, args);
    });
}

int runNfsServeFolder(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("expected DIR");
    checkServeOptions(args);
    struct stat st;
    if (stat(args.positional[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError(args.positional[0] + " is not a folder");
    // Served by its absolute path: absolute link targets made through NFS
    // are stored under it and must stay inside it whatever the working folder.
    char *absolute = realpath(args.positional[0].c_str(), nullptr);
    if (!absolute)
        throw CommandError(args.positional[0] + ": " + strerror(errno));
    std::string root(absolute);
    free(absolute);
    LocalClientFS fs(root.c_str());
    return serve(fs, args);
}

RegisterCommand nfsServeCommand({"nfs-serve", "nfs-serve REPO --password-file F [--rev N] [--port P] [--allow ADDR]",
                                 "serve a repository over NFS on 127.0.0.1 until SIGINT or SIGTERM; "
                                 "--rev N serves that revision read-only",
                                 {"--password-file", "--rev", "--port", "--allow"}, runNfsServe});
RegisterCommand nfsServeFolderCommand({"nfs-serve-folder", "nfs-serve-folder DIR [--port P] [--allow ADDR]",
                                       "serve a host folder over NFS on 127.0.0.1 until SIGINT or SIGTERM",
                                       {"--port", "--allow"}, runNfsServeFolder});

} // namespace
