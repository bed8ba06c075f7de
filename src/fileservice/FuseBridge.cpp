#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#define FUSE_USE_VERSION 26

#include "FuseBridge.h"

#include "ClientFS.h"
#include "ClientFile.h"
#include "Log.h"
#include "NFSEntry.h"
#include "NFSFileAttrib.h"
#include "NFSSetAttrib.h"

#include <fuse/fuse.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// libfuse 2.9's table of API version 26 ends with bmap: 38 pointers. The
// whole table is passed, so that the flag word behind them reaches the
// library (flag_utime_omit_ok); the later members (ioctl, poll, ...) stay null.
static_assert(offsetof(fuse_operations, bmap) + sizeof(void *) == 304,
              "the operations table of API version 26 is 38 pointers");
constexpr size_t kOperationsSize = sizeof(fuse_operations);

// The longest name the kernel hands a FUSE file system (its FUSE_NAME_MAX).
constexpr unsigned long kKernelNameMax = 1024;

// ---- the library, loaded at run time ----

struct FuseLibrary {
    using MainReal = int (*)(int, char **, const fuse_operations *, size_t, void *);
    using OptAddArg = int (*)(fuse_args *, const char *);
    void *handle = nullptr;
    MainReal mainReal = nullptr;
    OptAddArg optAddArg = nullptr;
    void *interrupted = nullptr; // only its presence is looked at
};

const FuseLibrary &library()
{
    static FuseLibrary lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void *h = dlopen("libfuse.so.2", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            return;
        lib.handle = h;
        lib.mainReal = reinterpret_cast<FuseLibrary::MainReal>(dlsym(h, "fuse_main_real"));
        lib.optAddArg = reinterpret_cast<FuseLibrary::OptAddArg>(dlsym(h, "fuse_opt_add_arg"));
        lib.interrupted = dlsym(h, "fuse_interrupted");
    });
    return lib;
}

// ---- process-wide state ----

ClientFS *gFS = nullptr;
char *gMountPoint = nullptr;
bool gReadOnly = false;
// Touched only by the FUSE thread while mounted.
std::map<uint64_t, ClientFile *> gFiles;
std::map<uint64_t, std::string> gDirs;
uint64_t gNextHandle = 1;
// Read from other threads.
std::atomic<bool> gMounted{false};
std::atomic<size_t> gFileCount{0};
std::atomic<size_t> gDirCount{0};
std::atomic<size_t> gNonRootDirCount{0};
// For startFuseMount / unmountFuse.
std::atomic<bool> gLoopDone{true};
pthread_t gThread;
bool gThreadStarted = false;

void countMaps()
{
    gFileCount = gFiles.size();
    gDirCount = gDirs.size();
    size_t nonRoot = 0;
    for (const auto &[handle, path] : gDirs)
        nonRoot += path != "/";
    gNonRootDirCount = nonRoot;
}

int negErrno()
{
    return errno != 0 ? -errno : -EIO;
}

ClientFile *fileOf(const fuse_file_info *fi)
{
    auto it = gFiles.find(fi->fh);
    return it == gFiles.end() ? nullptr : it->second;
}

void deleteEntries(std::list<NFSEntry *> &entries)
{
    for (NFSEntry *e : entries)
        delete e;
    entries.clear();
}

// ---- callbacks ----

int wrap_getattr(const char *path, struct stat *st)
{
    NFSFileAttrib *a = gFS->getAttr(path);
    if (a == nullptr)
        return -ENOENT;
    fuseStatFromAttributes(*a, st);
    delete a;
    return 0;
}

int wrap_readlink(const char *path, char *buffer, size_t size)
{
    errno = 0;
    const std::string target = gFS->readLink(path);
    // An empty target is a failure: no symbolic link may point at "".
    if (target.empty())
        return negErrno();
    if (target.size() >= size)
        return -ENAMETOOLONG;
    memcpy(buffer, target.c_str(), target.size() + 1);
    return 0;
}

int wrap_create(const char *path, mode_t, fuse_file_info *fi);
int wrap_release(const char *path, fuse_file_info *fi);

int wrap_mknod(const char *path, mode_t mode, dev_t)
{
    // Every node made here is a regular file, whatever kind was asked.
    fuse_file_info fi{};
    int r = wrap_create(path, mode, &fi);
    if (r != 0)
        return r;
    wrap_release(path, &fi);
    return 0;
}

int wrap_mkdir(const char *path, mode_t mode)
{
    return gFS->mkdir(path, mode) != 0 ? negErrno() : 0;
}

int wrap_unlink(const char *path)
{
    return gFS->rm(path) != 0 ? negErrno() : 0;
}

int wrap_rmdir(const char *path)
{
    return gFS->rmdir(path) != 0 ? negErrno() : 0;
}

int wrap_symlink(const char *target, const char *path)
{
    return gFS->symlink(target, path) ? 0 : -EIO;
}

int wrap_rename(const char *from, const char *to)
{
    return gFS->rename(from, to) != 0 ? negErrno() : 0;
}

int wrap_link(const char *from, const char *to)
{
    return gFS->link(from, to) ? 0 : -EIO;
}

// Each change names only what it changes: sending the other attributes back
// as they were read would undo what happened in between (a write growing the
// file) and asks the file system for changes it may refuse (a size for a
// folder).

int wrap_chmod(const char *path, mode_t mode)
{
    NFSSetAttrib set;
    set.mode = uint32_t(mode & 07777);
    errno = 0;
    return gFS->setAttr(path, set) ? 0 : negErrno();
}

// Every file shows owner and group 0: a change to exactly that (or to "keep",
// -1) changes nothing and succeeds, so that copies keeping owners (cp -a,
// tar, rsync -a as root) work; any other owner cannot be kept.
int wrap_chown(const char *path, uid_t uid, gid_t gid)
{
    const bool shownOwner = uid == uid_t(-1) || uid == 0;
    const bool shownGroup = gid == gid_t(-1) || gid == 0;
    if (!shownOwner || !shownGroup)
        return -EPERM;
    NFSFileAttrib *a = gFS->getAttr(path);
    if (a == nullptr)
        return -ENOENT;
    delete a;
    return 0;
}

int wrap_truncate(const char *path, off_t length)
{
    if (length < 0)
        return -EINVAL;
    NFSSetAttrib set;
    set.size = uint64_t(length);
    const uint32_t now = uint32_t(time(nullptr));
    set.atime.seconds = now;
    set.mtime.seconds = now;
    errno = 0;
    return gFS->setAttr(path, set) ? 0 : negErrno();
}

// The record keeps whole seconds since 1970 in 32 bits (all ones meaning
// "unset"): times outside are held at the nearest end.
uint32_t recordSeconds(time_t seconds)
{
    if (seconds < 0)
        return 0;
    if (uint64_t(seconds) >= NFSSetAttrib::kUnset32)
        return NFSSetAttrib::kUnset32 - 1;
    return uint32_t(seconds);
}

int wrap_utimens(const char *path, const struct timespec ts[2])
{
    // A time left out (touch -a / -m) keeps its value: the file system
    // changes both at once, so the kept one is read first.
    NFSSetAttrib set;
    if (ts[0].tv_nsec == UTIME_OMIT || ts[1].tv_nsec == UTIME_OMIT) {
        if (ts[0].tv_nsec == UTIME_OMIT && ts[1].tv_nsec == UTIME_OMIT)
            return 0;
        errno = 0;
        NFSFileAttrib *a = gFS->getAttr(path);
        if (a == nullptr)
            return negErrno();
        set.atime = a->atime;
        set.mtime = a->mtime;
        delete a;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto pick = [&](const struct timespec &t, NFSTime *out) {
        if (t.tv_nsec == UTIME_OMIT)
            return;
        const struct timespec &v = t.tv_nsec == UTIME_NOW ? now : t;
        out->seconds = recordSeconds(v.tv_sec);
        out->nseconds = uint32_t(v.tv_nsec);
    };
    pick(ts[0], &set.atime);
    pick(ts[1], &set.mtime);
    errno = 0;
    return gFS->setAttr(path, set) ? 0 : negErrno();
}

uint64_t addFile(ClientFile *file)
{
    uint64_t handle = gNextHandle++;
    gFiles[handle] = file;
    countMaps();
    return handle;
}

int wrap_open(const char *path, fuse_file_info *fi)
{
    const int flags = fi->flags & (O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC | O_EXCL);
    ClientFile *file = gFS->open(path, flags, 0777);
    if (file == nullptr)
        return negErrno();
    fi->fh = addFile(file);
    return 0;
}

int wrap_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    ClientFile *file = fileOf(fi);
    if (file == nullptr)
        return -EBADF;
    errno = 0;
    if (file->lseek(uint64_t(offset), SEEK_SET) != uint64_t(offset))
        return negErrno();
    int n = file->read(buffer, size);
    return n < 0 ? negErrno() : n;
}

int wrap_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    ClientFile *file = fileOf(fi);
    if (file == nullptr)
        return -EBADF;
    errno = 0;
    if (file->lseek(uint64_t(offset), SEEK_SET) != uint64_t(offset))
        return negErrno();
    int n = file->write(buffer, size);
    return n < 0 ? negErrno() : n;
}

int wrap_statfs(const char *, struct statvfs *out)
{
    struct statfs in;
    memset(&in, 0, sizeof(in));
    if (gFS->statFS(&in) != 0)
        return negErrno();
    fuseStatvfsFromStatfs(in, out);
    return 0;
}

int wrap_flush(const char *, fuse_file_info *fi)
{
    ClientFile *file = fileOf(fi);
    if (file == nullptr)
        return -EBADF;
    return file->flush() != 0 ? negErrno() : 0;
}

int wrap_release(const char *, fuse_file_info *fi)
{
    auto it = gFiles.find(fi->fh);
    if (it == gFiles.end())
        return -EBADF;
    if (it->second->close() != 0)
        return negErrno(); // kept: a later release may try again
    delete it->second;
    gFiles.erase(it);
    countMaps();
    return 0;
}

// Answered only once the file's data and the store's files are durable.
int wrap_fsync(const char *, int, fuse_file_info *fi)
{
    ClientFile *file = fileOf(fi);
    if (file == nullptr)
        return -EBADF;
    errno = 0;
    if (file->flush() != 0)
        return negErrno();
    errno = 0;
    if (!gFS->flush())
        return negErrno();
    return 0;
}

int wrap_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    ClientFile *file = gFS->create(path, 0, mode & 07777);
    if (file == nullptr)
        return negErrno();
    // A file system may make a new file readable and writable by its owner
    // whatever was asked; tar and others make a read-only file with the mode
    // it keeps and write it through the descriptor of the create. The mode
    // asked is then set on the made file; the descriptor stays writable. When
    // that fails, the made file goes again.
    if ((mode & 0600) != 0600) {
        NFSSetAttrib set;
        set.mode = uint32_t(mode & 07777);
        errno = 0;
        if (!gFS->setAttr(path, set)) {
            const int r = negErrno();
            file->close();
            delete file;
            gFS->rm(path);
            return r;
        }
    }
    fi->fh = addFile(file);
    return 0;
}

int wrap_opendir(const char *path, fuse_file_info *fi)
{
    std::list<NFSEntry *> entries;
    int r = gFS->readDir(path, &entries);
    deleteEntries(entries);
    if (r != 0)
        return negErrno();
    fi->fh = gNextHandle++;
    gDirs[fi->fh] = path;
    countMaps();
    return 0;
}

// Every call lists the whole directory with offset 0 for each name, so the
// library's offset argument is not used.
int wrap_readdir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t, fuse_file_info *fi)
{
    if (gDirs.find(fi->fh) == gDirs.end())
        return -EBADF;
    std::list<NFSEntry *> entries;
    if (gFS->readDir(path, &entries) != 0) {
        int r = negErrno();
        deleteEntries(entries);
        return r;
    }
    int result = 0;
    for (NFSEntry *e : entries) {
        // The inode number stat shows (the mount uses use_ino).
        struct stat st;
        memset(&st, 0, sizeof(st));
        st.st_ino = ino_t(e->fileid + 1);
        if (filler(buffer, e->name.c_str(), &st, 0) != 0) {
            result = -ENOMEM;
            break;
        }
    }
    deleteEntries(entries);
    return result;
}

int wrap_releasedir(const char *, fuse_file_info *fi)
{
    if (gDirs.erase(fi->fh) == 0)
        return -EBADF;
    countMaps();
    return 0;
}

int wrap_fsyncdir(const char *, int, fuse_file_info *fi)
{
    return gDirs.count(fi->fh) != 0 ? 0 : -EBADF;
}

void *wrap_init(fuse_conn_info *)
{
    if (gFS == nullptr)
        return nullptr;
    if (!gFS->isCheckpointOpen())
        gFS->openNewCheckpoint();
    gMounted = true;
    return nullptr;
}

void wrap_destroy(void *)
{
    if (!gDirs.empty()) {
        VLOG("WARN: wrap_destroy - Number of open directories %lu", (unsigned long)gDirs.size());
        for (const auto &[handle, path] : gDirs)
            VLOG("WARN: wrap_destroy - Directory open %s", path.c_str());
        gDirs.clear();
    }
    if (!gFiles.empty()) {
        VLOG("WARN: wrap_destroy - Attempting to close %lu open file(s)", (unsigned long)gFiles.size());
        for (auto &[handle, file] : gFiles) {
            errno = 0;
            if (file == nullptr || file->close() != 0) {
                int err = errno != 0 ? errno : EIO;
                VLOG("WARN: wrap_destroy - Could not close file with handle %llu: %s", (unsigned long long)handle,
                     strerror(err));
            }
            delete file;
        }
        gFiles.clear();
    }
    countMaps();
}

fuse_operations buildOperations()
{
    fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = wrap_getattr;
    ops.readlink = wrap_readlink;
    ops.mknod = wrap_mknod;
    ops.mkdir = wrap_mkdir;
    ops.unlink = wrap_unlink;
    ops.rmdir = wrap_rmdir;
    ops.symlink = wrap_symlink;
    ops.rename = wrap_rename;
    ops.link = wrap_link;
    ops.chmod = wrap_chmod;
    ops.chown = wrap_chown;
    ops.truncate = wrap_truncate;
    ops.open = wrap_open;
    ops.read = wrap_read;
    ops.write = wrap_write;
    ops.statfs = wrap_statfs;
    ops.flush = wrap_flush;
    ops.release = wrap_release;
    ops.fsync = wrap_fsync;
    ops.opendir = wrap_opendir;
    ops.readdir = wrap_readdir;
    ops.releasedir = wrap_releasedir;
    ops.fsyncdir = wrap_fsyncdir;
    ops.init = wrap_init;
    ops.destroy = wrap_destroy;
    ops.create = wrap_create;
    ops.utimens = wrap_utimens;
    // utimens is told of a time left out (UTIME_OMIT) instead of the library
    // dropping a change of one time only.
    ops.flag_utime_omit_ok = 1;
    return ops;
}

fuse_operations gOperations = buildOperations();

} // namespace

// ---------------------------------------------------------------------------

int runFusermount(const std::string &path, bool lazy, int limitMs)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A group of its own, so a kill past the limit takes whatever it
        // started too, and none of the program's descriptors (the FUSE
        // device, repository files) held by the child.
        setpgid(0, 0);
        close_range(3, ~0U, 0);
        if (lazy)
            execlp("fusermount", "fusermount", "-u", "-z", "--", path.c_str(), (char *)nullptr);
        else
            execlp("fusermount", "fusermount", "-u", "--", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= limitMs) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            VLOG("ERROR: fusermount -u %s did not end within %d ms; killed\n", path.c_str(), limitMs);
            errno = ETIMEDOUT;
            return -1;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isFuseAvailable()
{
    const FuseLibrary &lib = library();
    return lib.interrupted != nullptr && lib.mainReal != nullptr && lib.optAddArg != nullptr;
}

void setFuseClientFS(ClientFS *fs)
{
    gFS = fs;
}

void setFuseMountPoint(const char *path)
{
    free(gMountPoint);
    gMountPoint = path != nullptr ? strdup(path) : nullptr;
}

void setFuseReadOnly(bool readOnly)
{
    gReadOnly = readOnly;
}

const fuse_operations *fuseOperations()
{
    return &gOperations;
}

std::vector<std::string> fuseMountArguments(const std::string &mountPoint, bool readOnly)
{
    // "-s": one thread serves every callback, so the maps need no lock.
    // "-obig_writes": writes arrive in pieces of up to 128 KiB, not 4 KiB.
    // "-ouse_ino": st_ino is the file system's own number, so every name of a
    // file shows the same inode (cp -a, tar and rsync -H keep hard links).
    std::vector<std::string> args = {"Vorrel", "-f", "-s", "-ofsname=Vorrel", "-obig_writes", "-ouse_ino"};
    if (readOnly)
        args.push_back("-oro");
    args.push_back(mountPoint);
    return args;
}

void *fuseServerMain(void *)
{
    gFiles.clear();
    gDirs.clear();
    countMaps();
    const FuseLibrary &lib = library();
    if (lib.mainReal != nullptr && lib.optAddArg != nullptr && gMountPoint != nullptr) {
        fuse_args args = FUSE_ARGS_INIT(0, nullptr);
        for (const std::string &a : fuseMountArguments(gMountPoint, gReadOnly))
            lib.optAddArg(&args, a.c_str());
        lib.mainReal(args.argc, args.argv, &gOperations, kOperationsSize, nullptr);
        // The list was built with the library's malloc and strdup.
        for (int i = 0; i < args.argc; i++)
            free(args.argv[i]);
        free(args.argv);
    }
    gMounted = false;
    gLoopDone = true;
    return nullptr;
}

bool isFuseMounted()
{
    return gMounted;
}

bool waitFuseUnmount(int limit)
{
    if (!gMounted)
        return limit > 0;
    for (int step = 0; step < limit; step++) {
        usleep(1000);
        if (!gMounted)
            return step + 1 < limit;
    }
    return false;
}

bool canUnmountFuse()
{
    if (gFileCount != 0)
        return false;
    return gDirCount == 0 || (gDirCount == 1 && gNonRootDirCount == 0);
}

size_t fuseOpenFileCount()
{
    return gFileCount;
}

size_t fuseOpenDirectoryCount()
{
    return gDirCount;
}

bool startFuseMount(ClientFS *fs, const std::string &mountPoint, bool readOnly)
{
    if (!isFuseAvailable()) {
        errno = ENOSYS;
        return false;
    }
    if (gThreadStarted) {
        errno = EBUSY;
        return false;
    }
    setFuseClientFS(fs);
    setFuseMountPoint(mountPoint.c_str());
    setFuseReadOnly(readOnly);
    gLoopDone = false;
    if (pthread_create(&gThread, nullptr, fuseServerMain, nullptr) != 0) {
        gLoopDone = true;
        return false;
    }
    gThreadStarted = true;
    for (int i = 0; i < 50000 && !gMounted && !gLoopDone; i++)
        usleep(100);
    if (gMounted)
        return true;
    if (!gLoopDone)
        unmountFuse(true);
    pthread_join(gThread, nullptr);
    gThreadStarted = false;
    errno = EIO;
    return false;
}

bool unmountFuse(bool force)
{
    if (!gThreadStarted)
        return true;
    if (!force && !canUnmountFuse()) {
        errno = EBUSY;
        return false;
    }
    if (!gLoopDone) {
        const std::string path = gMountPoint != nullptr ? gMountPoint : "";
        bool ok;
        if (geteuid() == 0)
            ok = umount2(path.c_str(), force ? MNT_DETACH : 0) == 0;
        else
            ok = runFusermount(path, force, kFusermountLimitMs) == 0;
        if (!ok && !force) {
            if (errno == 0)
                errno = EBUSY;
            return false;
        }
        for (int i = 0; i < 10000 && !gLoopDone; i++)
            usleep(1000);
        if (!gLoopDone) {
            errno = EBUSY;
            return false;
        }
    }
    pthread_join(gThread, nullptr);
    gThreadStarted = false;
    return true;
}

void fuseStatFromAttributes(const NFSFileAttrib &a, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    mode_t mode = 0;
    switch (a.type) {
    case 1: mode = S_IFREG; break;
    case 2: mode = S_IFDIR; break;
    case 3: mode = S_IFBLK; break;
    case 4: mode = S_IFCHR; break;
    case 5: mode = S_IFLNK; break;
    default: break;
    }
    mode_t perm = mode_t(a.mode) & (0777 | S_ISUID | S_ISGID); // never the sticky bit
    perm |= ((perm >> 3) & 070) | ((perm >> 6) & 07);
    st->st_mode = mode | perm;
    st->st_nlink = a.nlink & 0xFFFF;
    // The root's handle is 0, and no file may show inode 0.
    st->st_ino = ino_t(a.fileid + 1);
    st->st_dev = a.rdev;
    st->st_rdev = 0;
    st->st_size = off_t(a.size);
    // 512-byte units, so that du adds up the bytes the files hold.
    st->st_blocks = blkcnt_t((a.size + 511) / 512);
    st->st_blksize = blksize_t(a.blocksize);
    st->st_atim.tv_sec = a.atime.seconds;
    st->st_mtim.tv_sec = a.mtime.seconds;
    st->st_ctim.tv_sec = a.ctime.seconds;
    st->st_uid = 0;
    st->st_gid = 0;
}

void fuseStatvfsFromStatfs(const struct statfs &in, struct statvfs *out)
{
    memset(out, 0, sizeof(*out));
    out->f_bsize = in.f_bsize;
    out->f_frsize = in.f_bsize;
    out->f_blocks = in.f_blocks;
    out->f_bfree = in.f_bfree;
    out->f_bavail = in.f_bavail;
    out->f_files = in.f_files;
    out->f_ffree = in.f_ffree;
    out->f_favail = in.f_ffree;
    int words[2];
    memcpy(words, &in.f_fsid, sizeof(words));
    out->f_fsid = (unsigned long)(long)(words[0] ^ words[1]);
    out->f_flag = (unsigned long)in.f_flags;
    // What the file system takes, but no more than the kernel passes on; a
    // file system that names no limit gets the kernel's.
    const unsigned long namelen = in.f_namelen > 0 ? (unsigned long)in.f_namelen : kKernelNameMax;
    out->f_namemax = namelen < kKernelNameMax ? namelen : kKernelNameMax;
}
