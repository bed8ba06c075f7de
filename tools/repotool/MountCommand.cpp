// repotool mount: the repository as a mounted volume through the FUSE bridge,
// in the foreground. The head is mounted read-write inside a revision of its
// own, which is closed (a new revision) after the volume is unmounted; with
// --rev N an older revision is mounted read-only and nothing is written.
//
// Prints "mounted MOUNTPOINT" once the volume serves and "unmounted" when it
// is gone. SIGINT and SIGTERM unmount (lazily when files are still open); an
// unmount from outside (umount, fusermount -u) ends the command as well.
#include "RepoCommand.h"

#include "FuseBridge.h"
#include "LocalClientFS.h"
#include "RepositoryAccess.h"
#include "RevisionView.h"
#include "SyncFS.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// Mounts `fs` and serves it until it is unmounted from outside or SIGINT /
// SIGTERM arrive (then it unmounts: unforced first, else lazily).
void serveUntilUnmounted(ClientFS *fs, const std::string &mountPoint, bool readOnly)
{
    // The signals are taken here with sigtimedwait; every thread (the FUSE
    // thread included) inherits the block.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    if (!startFuseMount(fs, mountPoint, readOnly))
        throw CommandError("cannot mount " + mountPoint + ": " + strerror(errno != 0 ? errno : EIO));
    printf("mounted %s\n", mountPoint.c_str());
    fflush(stdout);

    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (isFuseMounted()) {
        int sig = sigtimedwait(&stops, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            if (!unmountFuse(false))
                unmountFuse(true);
            break;
        }
    }
    unmountFuse(true); // the loop has ended: joins the thread
    setFuseClientFS(nullptr);
}

int runMount(const RepoArgs &args)
{
    if (args.positional.size() != 2)
        throw UsageError("expected REPO MOUNTPOINT");
    const std::string &repo = args.positional[0], &mountPoint = args.positional[1];
    const bool atRev = args.has("--rev");
    const uint32_t rev = atRev ? parseRevision(args.get("--rev")) : 0;
    const std::string password = readPasswordFile(args);

    requireRepository(repo);
    struct stat st;
    if (stat(mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError("the mount point " + mountPoint + " is not a folder");
    if (!isFuseAvailable())
        throw CommandError("FUSE is not available (libfuse.so.2 could not be loaded)");

    // Opened as every writer opens it: the password is checked and a revision
    // left open by a writer that did not end cleanly is repaired before
    // anything is served; the head then gets a revision of its own.
    RepositoryAccess::Options options;
    if (atRev)
        options.revision = rev;
    RepositoryAccess access;
    std::string error;
    if (!access.open(repo, password, options, &error))
        throw CommandError(atRev && error.find("is not kept") != std::string::npos
                               ? "no revision " + std::to_string(rev) + ": " + error
                               : error);

    RevisionView view(&access.fs());
    serveUntilUnmounted(atRev ? static_cast<ClientFS *>(&view) : &access.fs(), mountPoint, atRev);
    const bool ok = access.close();
    printf("unmounted\n");
    fflush(stdout);
    if (!ok)
        throw CommandError("the repository could not be written completely");
    return 0;
}

// A host folder through the same bridge: sets the bridge's own cost apart
// from the repository's in comparisons.
int runMountFolder(const RepoArgs &args)
{
    if (args.positional.size() != 2)
        throw UsageError("expected FOLDER MOUNTPOINT");
    struct stat st;
    for (const std::string &p : args.positional)
        if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw CommandError(p + " is not a folder");
    if (!isFuseAvailable())
        throw CommandError("FUSE is not available (libfuse.so.2 could not be loaded)");
    LocalClientFS folder(args.positional[0].c_str());
    serveUntilUnmounted(&folder, args.positional[1], false);
    printf("unmounted\n");
    fflush(stdout);
    return 0;
}

RegisterCommand mountFolderCommand({"mount-folder", "mount-folder FOLDER MOUNTPOINT",
                                    "serve a host folder through the FUSE bridge until unmounted (for comparisons)",
                                    {}, runMountFolder});
RegisterCommand mountCommand({"mount", "mount REPO MOUNTPOINT [--rev N] --password-file F",
                              "serve the repository as a mounted volume until unmounted (SIGINT/SIGTERM unmount); "
                              "--rev N mounts that revision read-only",
                              {"--password-file", "--rev"}, runMount});

} // namespace
