// repotool mount: the repository as a mounted volume through the FUSE bridge,
// in the foreground. The head is mounted read-write inside a revision of its
// own, which is closed (a new revision) after the volume is unmounted; with
// --rev N an older revision is mounted read-only and nothing is written.
//
// Prints "mounted MOUNTPOINT" once the volume serves and "unmounted" when it
// is gone. SIGINT and SIGTERM unmount (lazily when files are still open); an
// unmount from outside (umount, fusermount -u) ends the command as well.
#include "RepoCommand.h"

#include "EncryptionDomain.h"
#include "FuseBridge.h"
#include "HandleEntry.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "RepositoryStruct.h"
#include "SyncFS.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// An older revision as served: every call goes to the file system, which
// refuses changes there; it claims an open checkpoint so that mounting opens
// no new revision.
class RevisionView : public ClientFS {
public:
    explicit RevisionView(ClientFS *fs) : fs_(fs) {}
    int rm(const char *path) override { return fs_->rm(path); }
    int mkdir(const char *path, mode_t mode) override { return fs_->mkdir(path, mode); }
    int rmdir(const char *path) override { return fs_->rmdir(path); }
    int rename(const char *from, const char *to) override { return fs_->rename(from, to); }
    ClientFile *open(const char *path, int flags, mode_t mode) override { return fs_->open(path, flags, mode); }
    int readDir(const char *path, std::list<NFSEntry *> *entries) override { return fs_->readDir(path, entries); }
    ClientFile *create(const char *path, int flags, mode_t mode) override { return fs_->create(path, flags, mode); }
    NFSFileAttrib *getAttr(const char *path) override { return fs_->getAttr(path); }
    bool setAttr(const char *path, const NFSSetAttrib &a) override { return fs_->setAttr(path, a); }
    std::string readLink(const char *path) override { return fs_->readLink(path); }
    bool link(const char *from, const char *to) override { return fs_->link(from, to); }
    bool symlink(const char *target, const char *path) override { return fs_->symlink(target, path); }
    int statFS(struct statfs *out) override { return fs_->statFS(out); }
    int openNewCheckpoint() override { return 0; }
    int closeCheckpoint() override { return 0; }
    bool isCheckpointOpen() override { return true; }
    bool flush() override { return fs_->flush(); }

private:
    ClientFS *fs_;
};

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
    const uint32_t rev = atRev ? uint32_t(parseNumber(args.get("--rev"))) : 0;
    const std::string password = readPasswordFile(args);

    struct stat st;
    if (stat((repo + "/.repository").c_str(), &st) != 0)
        throw CommandError(repo + " is not a repository (no .repository)");
    if (stat(mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError("the mount point " + mountPoint + " is not a folder");
    if (!isFuseAvailable())
        throw CommandError("FUSE is not available (libfuse.so.2 could not be loaded)");

    LocalClientFS folder(repo.c_str());
    LocalSyncIF store(&folder);
    if (!store.isUsable())
        throw CommandError("cannot open the stores of " + repo);

    uint8_t salt[16];
    if (!store.getSalt(salt))
        throw CommandError("the repository has no salt (.salt)");
    RepositoryStruct props;
    store.getRepositoryProperties(&props);
    EncryptionDomain domain;
    if (!domain.generateFromPassword(password, salt, uint8_t(props.dataFlags), 0))
        throw CommandError("cannot derive the key from the password");

    // The root record must decrypt with the key before anything is served.
    std::vector<uint8_t> stored(SyncFS::kRootBufferSize);
    uint32_t length = 0;
    if (!store.readHandle(SyncFS::kRootHandle, stored.data(), uint32_t(stored.size()), &length,
                          SyncIF::kCurrentRev, nullptr, 0))
        throw CommandError("the repository has no readable root directory record");
    EncryptionDomain meta = domain;
    meta.flags = HandleEntry::kRecordFlags;
    uint8_t plain[HandleEntry::kPlainRecordSize];
    if (length != uint32_t(HandleEntry::kStoredRecordSize) || !HandleEntry::unpackHandle(stored.data(), plain, &meta))
        throw CommandError("wrong password: the root directory record does not decrypt with this key");

    if (atRev && (rev < store.getOldestRevID() || rev > store.getClosedRevID()))
        throw CommandError("no revision " + std::to_string(rev) + " (kept: " + std::to_string(store.getOldestRevID()) +
                           " to " + std::to_string(store.getClosedRevID()) + ")");

    SyncFS fs(&store, &domain, false, atRev ? int(rev) : -1);
    if (!fs.isValid())
        throw CommandError(std::string("cannot open the file system: ") + SyncFS::describe(fs.openState()));
    if (!atRev && fs.openNewCheckpoint() != 0)
        throw CommandError("cannot open a new revision");

    RevisionView view(&fs);
    serveUntilUnmounted(atRev ? static_cast<ClientFS *>(&view) : &fs, mountPoint, atRev);
    bool ok = true;
    if (!atRev) {
        ok = fs.flushAllTlbHandles();
        fs.closeCheckpoint();
        ok = store.getCurRevID() == store.getClosedRevID() && ok;
    }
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
