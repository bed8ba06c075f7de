// NFS version 3 of NFSFileServer. Every failure, a stale handle included,
// carries the body its procedure has in the protocol (post_op_attr or
// wcc_data, FALSE where unknown). After a change that took place, attributes
// that cannot be read are sent as FALSE.
#include "Log.h"
#include "NFSFileServer.h"
#include "NFSFileServerWire.h"

#include <cerrno>
#include <ctime>
#include <sys/vfs.h>

namespace {

constexpr uint32_t kProcUnavail = 3;
constexpr uint32_t kAcceptStatusOffset = 20;
constexpr uint32_t kStale = 70;
constexpr uint32_t kNotSupported = 10004;
constexpr uint32_t kTooSmall = 10005;
constexpr uint32_t kNotSync = 10002;
constexpr uint32_t kUnstable = 0;

enum Proc3 : uint32_t {
    NULLPROC,
    GETATTR,
    SETATTR,
    LOOKUP,
    ACCESS,
    READLINK,
    READ,
    WRITE,
    CREATE,
    MKDIR,
    SYMLINK,
    MKNOD,
    REMOVE,
    RMDIR,
    RENAME,
    LINK,
    READDIR,
    READDIRPLUS,
    FSSTAT,
    FSINFO,
    PATHCONF,
    COMMIT,
};

} // namespace

void NFSFileServer::nfsV3Call(uint32_t procedure, Args &in, Reply &out)
{
    using Attr = std::unique_ptr<NFSFileAttrib>;
    // The status and the failure body of the procedure; `object` is the
    // post-operation attributes where the body has a place for them.
    auto fail = [&](uint32_t status, const NFSFileAttrib *object = nullptr) {
        out.u32(status);
        switch (procedure) {
        case GETATTR:
            break;
        case LOOKUP:
        case ACCESS:
        case READLINK:
        case READ:
        case READDIR:
        case READDIRPLUS:
        case FSSTAT:
        case FSINFO:
        case PATHCONF:
            out.postOp(object);
            break;
        case RENAME:
            out.wcc(nullptr, nullptr);
            out.wcc(nullptr, object);
            break;
        case LINK:
            out.postOp(nullptr);
            out.wcc(nullptr, object);
            break;
        default: // SETATTR, WRITE, CREATE, MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR, COMMIT
            out.wcc(nullptr, object);
            break;
        }
    };
    auto failErrno = [&](int err, const NFSFileAttrib *object = nullptr) { fail(nfsStatus(err), object); };
    // A sattr3 with the two "set to the server's time" choices.
    struct SetAttr3 {
        NFSSetAttrib set;
        bool atimeNow = false, mtimeNow = false;
    };
    auto readSattr = [&]() {
        SetAttr3 s;
        if (in.u32())
            s.set.mode = in.u32();
        if (in.u32())
            s.set.uid = in.u32();
        if (in.u32())
            s.set.gid = in.u32();
        if (in.u32())
            s.set.size = in.u64();
        uint32_t how = in.u32();
        if (how == 1)
            s.atimeNow = true;
        else if (how == 2)
            s.set.atime = {in.u32(), in.u32()};
        how = in.u32();
        if (how == 1)
            s.mtimeNow = true;
        else if (how == 2)
            s.set.mtime = {in.u32(), in.u32()};
        return s;
    };
    auto dirAttr = [&](const NFSFileDesc *dir) { return Attr(attributesOf(dir)); };

    switch (procedure) {
    case NULLPROC:
        return;
    case GETATTR: {
        uint32_t id = in.handleV3();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.fattr3(*a);
        return;
    }
    case SETATTR: {
        uint32_t id = in.handleV3();
        SetAttr3 s = readSattr();
        bool guarded = in.u32() != 0;
        NFSTime guard;
        if (guarded)
            guard = {in.u32(), in.u32()};
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        Attr before(attributesOf(desc));
        if (!before)
            return failErrno(errno);
        if (guarded && (guard.seconds != before->ctime.seconds || guard.nseconds != before->ctime.nseconds)) {
            out.u32(kNotSync);
            out.wcc(before.get(), before.get());
            return;
        }
        bool ok = applySetAttr(desc->path, s.set, s.atimeNow, s.mtimeNow);
        int err = errno;
        Attr after(attributesOf(desc));
        out.u32(ok ? 0 : nfsStatus(err));
        out.wcc(before.get(), after.get());
        return;
    }
    case LOOKUP: {
        uint32_t id = in.handleV3();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        if (!in.good())
            return;
        NFSFileDesc *dir = handles_.findByHandle(id);
        if (!dir)
            return fail(kStale);
        Attr dirA = dirAttr(dir);
        uint32_t bad = (name == "." || name == "..") ? 0 : checkName(name, tooLong);
        if (bad)
            return fail(bad, dirA.get());
        if (dirA && dirA->type != 2)
            return fail(20, dirA.get());
        std::string path = lookupPath(dir, name);
        Attr a(fs_->getAttr(path.c_str()));
        if (!a)
            return failErrno(errno, dirA.get());
        NFSFileDesc *desc = handles_.addFilehandle(path, name == "." ? dir->exportPath : childExportPath(dir, name));
        if (a->fileid == 0)
            a->fileid = desc->id;
        out.u32(0);
        out.handleV3(desc->id);
        out.postOp(a.get());
        out.postOp(dirA.get());
        return;
    }
    case ACCESS: {
        uint32_t id = in.handleV3();
        uint32_t mask = in.u32();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.postOp(a.get());
        out.u32(mask & ~0x20u);
        return;
    }
    case READLINK: {
        uint32_t id = in.handleV3();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        errno = 0;
        std::string target = fs_->readLink(desc->path.c_str());
        if (target.empty())
            return failErrno(errno != 0 ? errno : EINVAL);
        out.u32(0);
        out.boolean(false);
        out.string(target);
        return;
    }
    case READ: {
        uint32_t id = in.handleV3();
        uint64_t offset = in.u64();
        uint32_t count = in.u32();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        ClientFile *file = nullptr;
        if (int err = handles_.getOpenFile(fs_, desc, file))
            return failErrno(err);
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.postOp(a.get());
        uint32_t budget = 16372 > out.size() ? 16372 - out.size() : 0;
        uint32_t n = std::min(count, budget);
        uint32_t wordsAt = out.size();
        out.u32(0);
        out.u32(0);
        out.u32(0);
        uint8_t *data = out.reserve((n + 3) & ~3u);
        errno = 0;
        int64_t got = 0;
        if (data && file->lseek(offset, SEEK_SET) != uint64_t(-1)) {
            while (uint64_t(got) < n) {
                int r = file->read(data + got, n - uint32_t(got));
                if (r < 0) {
                    got = -1;
                    break;
                }
                if (r == 0)
                    break;
                got += r;
            }
        } else {
            got = -1;
        }
        if (got < 0) {
            int err = errno;
            out.truncate(24);
            return failErrno(err, a.get());
        }
        bool eof = offset + uint64_t(got) >= a->size;
        storeBE32(out.at(wordsAt), uint32_t(got));
        storeBE32(out.at(wordsAt + 4), eof ? 1 : 0);
        storeBE32(out.at(wordsAt + 8), uint32_t(got));
        uint32_t padded = (uint32_t(got) + 3) & ~3u;
        memset(out.at(wordsAt + 12 + uint32_t(got)), 0, padded - uint32_t(got));
        out.truncate(wordsAt + 12 + padded);
        return;
    }
    case WRITE: {
        uint32_t id = in.handleV3();
        uint64_t offset = in.u64();
        uint32_t count = in.u32();
        uint32_t stable = in.u32();
        uint32_t n = 0;
        const uint8_t *data = in.opaque(n);
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        if (count > n)
            return fail(22); // more bytes asked for than were sent
        ClientFile *file = nullptr;
        if (int err = handles_.getOpenFile(fs_, desc, file))
            return failErrno(err);
        if (int err = writeAll(file, offset, data, count)) {
            Attr after(attributesOf(desc));
            return failErrno(err, after.get());
        }
        uint32_t committed = kUnstable;
        if (stable != kUnstable) {
            if (file->flush() != 0) {
                int err = errno;
                Attr after(attributesOf(desc));
                return failErrno(err != 0 ? err : EIO, after.get());
            }
            committed = stable > 2 ? 2 : stable;
        }
        Attr after(attributesOf(desc));
        out.u32(0);
        out.wcc(nullptr, after.get());
        out.u32(count);
        out.u32(committed);
        out.u64(writeVerifier());
        return;
    }
    case CREATE:
    case MKDIR:
    case SYMLINK: {
        uint32_t id = in.handleV3();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        uint32_t mode = 0;
        SetAttr3 s;
        std::string target;
        bool targetTooLong = false;
        if (procedure == CREATE) {
            mode = in.u32();
            if (mode == 2)
                in.fixed(8); // exclusive-create verifier
            else
                s = readSattr();
        } else {
            s = readSattr();
            if (procedure == SYMLINK)
                target = in.string(kMaxName, targetTooLong);
        }
        if (!in.good())
            return;
        NFSFileDesc *dir = handles_.findByHandle(id);
        if (!dir)
            return fail(kStale);
        if (uint32_t bad = checkName(name, tooLong || targetTooLong)) {
            Attr dirA = dirAttr(dir);
            return fail(bad, dirA.get());
        }
        std::string path = childPath(dir, name);
        int err = 0;
        if (procedure == CREATE) {
            Attr existing(fs_->getAttr(path.c_str()));
            if (existing && (mode != 0 || existing->type != 1))
                err = EEXIST;
            else if (!existing)
                err = createFile(path);
        } else if (procedure == MKDIR) {
            mode_t m = s.set.mode == NFSSetAttrib::kUnset32 ? 0755 : mode_t(s.set.mode & 0xFFFF);
            if (fs_->mkdir(path.c_str(), m) != 0)
                err = errno != 0 ? errno : EIO;
            s.set.mode = NFSSetAttrib::kUnset32;
        } else {
            errno = 0;
            if (!fs_->symlink(target.c_str(), path.c_str()))
                err = errno != 0 ? errno : EIO;
            s = SetAttr3();
        }
        if (err == 0 && !applySetAttr(path, s.set, s.atimeNow, s.mtimeNow))
            err = errno != 0 ? errno : EIO;
        Attr dirA = dirAttr(dir);
        if (err != 0)
            return failErrno(err, dirA.get());
        NFSFileDesc *desc = handles_.addFilehandle(path, childExportPath(dir, name));
        Attr a(attributesOf(desc));
        out.u32(0);
        out.boolean(true);
        out.handleV3(desc->id);
        out.postOp(a.get());
        out.wcc(nullptr, dirA.get());
        return;
    }
    case MKNOD:
        return fail(kNotSupported);
    case REMOVE:
    case RMDIR: {
        uint32_t id = in.handleV3();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        if (!in.good())
            return;
        NFSFileDesc *dir = handles_.findByHandle(id);
        if (!dir)
            return fail(kStale);
        uint32_t status = checkName(name, tooLong);
        if (status == 0) {
            std::string path = childPath(dir, name);
            if (NFSFileDesc *desc = handles_.findByPath(path))
                handles_.closeFile(desc);
            int res = procedure == REMOVE ? removeFile(path) : fs_->rmdir(path.c_str());
            if (res != 0)
                status = nfsStatus(errno);
            else
                handles_.removeByPath(path);
        }
        Attr dirA = dirAttr(dir);
        out.u32(status);
        out.wcc(nullptr, dirA.get());
        return;
    }
    case RENAME: {
        uint32_t fromId = in.handleV3();
        bool tooLong1 = false, tooLong2 = false;
        std::string fromName = in.string(kMaxName, tooLong1);
        uint32_t toId = in.handleV3();
        std::string toName = in.string(kMaxName, tooLong2);
        if (!in.good())
            return;
        NFSFileDesc *fromDir = handles_.findByHandle(fromId);
        NFSFileDesc *toDir = handles_.findByHandle(toId);
        if (!fromDir || !toDir)
            return fail(kStale);
        uint32_t status = checkName(fromName, tooLong1);
        if (status == 0)
            status = checkName(toName, tooLong2);
        if (status == 0) {
            std::string from = childPath(fromDir, fromName), to = childPath(toDir, toName);
            if (NFSFileDesc *desc = handles_.findByPath(from))
                handles_.closeFile(desc);
            if (NFSFileDesc *desc = handles_.findByPath(to))
                handles_.closeFile(desc);
            if (fs_->rename(from.c_str(), to.c_str()) != 0)
                status = nfsStatus(errno);
            else
                handles_.renamePath(from, to, childExportPath(toDir, toName));
        }
        Attr fromA = dirAttr(fromDir);
        Attr toA = dirAttr(toDir);
        out.u32(status);
        out.wcc(nullptr, fromA.get());
        out.wcc(nullptr, toA.get());
        return;
    }
    case LINK: {
        uint32_t fileId = in.handleV3();
        uint32_t dirId = in.handleV3();
        bool tooLong = false;
        std::string name = in.string(kMaxName, tooLong);
        if (!in.good())
            return;
        NFSFileDesc *file = handles_.findByHandle(fileId);
        NFSFileDesc *dir = handles_.findByHandle(dirId);
        if (!file || !dir)
            return fail(kStale);
        uint32_t status = checkName(name, tooLong);
        if (status == 0) {
            errno = 0;
            if (!fs_->link(file->path.c_str(), childPath(dir, name).c_str()))
                status = nfsStatus(errno);
        }
        Attr fileA(attributesOf(file));
        Attr dirA = dirAttr(dir);
        out.u32(status);
        out.postOp(fileA.get());
        out.wcc(nullptr, dirA.get());
        return;
    }
    case READDIR:
    case READDIRPLUS: {
        uint32_t id = in.handleV3();
        uint64_t cookie = in.u64();
        uint64_t verifier = in.u64();
        if (procedure == READDIRPLUS)
            in.u32(); // dircount
        uint32_t count = in.u32();
        if (!in.good())
            return;
        NFSFileDesc *dir = handles_.findByHandle(id);
        if (!dir)
            return fail(kStale);
        Attr dirA = dirAttr(dir);
        uint64_t listVerifier = verifier;
        const std::vector<DirItem> *entries = listDirectory(dir->path, cookie, listVerifier);
        if (!entries)
            return failErrno(errno, dirA.get());
        uint32_t budget = std::min(count, kReplyBudget);
        budget = budget > 64 ? budget - 64 : 0;
        out.u32(0);
        out.postOp(dirA.get());
        out.u64(listVerifier);
        uint32_t sent = 0;
        bool eof = true;
        // Descriptors made here may not push out the directory being listed.
        std::string dirPath = dir->path, dirExport = dir->exportPath;
        for (uint64_t index = cookie; index < entries->size(); index++) {
            const DirItem *e = &(*entries)[index];
            uint32_t nameSize = (uint32_t(e->name.size()) + 3) & ~3u;
            uint32_t size = 4 + 8 + 4 + nameSize + 8;
            if (procedure == READDIRPLUS)
                size += 4 + 84 + 4 + 36;
            if (out.size() + size + 8 > budget) {
                eof = false;
                break;
            }
            out.boolean(true);
            out.u64(e->fileid);
            out.string(e->name);
            out.u64(index + 1);
            if (procedure == READDIRPLUS) {
                std::string path, exportPath;
                if (e->name == ".") {
                    path = dirPath;
                    exportPath = dirExport;
                } else if (e->name == "..") {
                    path = NFSFileHandles::normalise(dirPath + "/..");
                    exportPath = dirExport;
                } else {
                    path = NFSFileHandles::normalise(dirPath + "/" + e->name);
                    exportPath = dirExport + e->name + "/";
                }
                Attr a(fs_->getAttr(path.c_str()));
                if (a) {
                    NFSFileDesc *desc = handles_.addFilehandle(path, exportPath);
                    if (a->fileid == 0)
                        a->fileid = desc->id;
                    out.postOp(a.get());
                    out.boolean(true);
                    out.handleV3(desc->id);
                } else {
                    out.postOp(nullptr);
                    out.boolean(false);
                }
            }
            sent++;
        }
        if (sent == 0 && !eof) {
            out.truncate(24);
            return fail(kTooSmall, dirA.get());
        }
        out.boolean(false);
        out.boolean(eof);
        return;
    }
    case FSSTAT: {
        uint32_t id = in.handleV3();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        struct statfs st;
        bool ok = fs_->statFS(&st) == 0;
        uint64_t bsize = ok ? uint64_t(st.f_bsize) : 0;
        out.u32(0);
        out.boolean(false);
        out.u64(ok ? bsize * st.f_blocks : 0);
        out.u64(ok ? bsize * st.f_bfree : 0);
        out.u64(ok ? bsize * st.f_bavail : 0);
        out.u64(ok ? st.f_files : 0);
        out.u64(ok ? st.f_ffree : 0);
        out.u64(ok ? st.f_ffree : 0);
        out.u32(0);
        return;
    }
    case FSINFO: {
        uint32_t id = in.handleV3();
        if (!in.good())
            return;
        if (!handles_.findByHandle(id))
            return fail(kStale);
        out.u32(0);
        out.boolean(false);
        out.u32(0x100000); // rtmax
        out.u32(0x100000); // rtpref
        out.u32(4096);     // rtmult
        out.u32(0x100000); // wtmax
        out.u32(0x100000); // wtpref
        out.u32(4096);     // wtmult
        out.u32(4096);     // dtpref
        out.u64(0x400000000000ull);
        out.u32(1); // time delta: 1 s
        out.u32(0);
        out.u32(0x1B); // LINK, SYMLINK, HOMOGENEOUS, CANSETTIME
        return;
    }
    case PATHCONF: {
        uint32_t id = in.handleV3();
        if (!in.good())
            return;
        if (!handles_.findByHandle(id))
            return fail(kStale);
        out.u32(0);
        out.boolean(false);
        out.u32(32000);
        out.u32(255);
        out.boolean(false); // no_trunc
        out.boolean(true);  // chown_restricted
        out.boolean(false); // case_insensitive
        out.boolean(true);  // case_preserving
        return;
    }
    case COMMIT: {
        uint32_t id = in.handleV3();
        in.u64();
        in.u32();
        if (!in.good())
            return;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            return fail(kStale);
        int err = 0;
        if (desc->file && desc->file->flush() != 0)
            err = errno != 0 ? errno : EIO;
        if (err == 0 && !fs_->flush())
            err = errno != 0 ? errno : EIO;
        Attr a(attributesOf(desc));
        if (err != 0)
            return failErrno(err, a.get());
        out.u32(0);
        out.wcc(nullptr, a.get());
        out.u64(writeVerifier());
        return;
    }
    default:
        out.truncate(24);
        storeBE32(out.at(kAcceptStatusOffset), kProcUnavail);
        return;
    }
}
