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

// These statuses are written straight to the reply. The four-digit and longer ones have no errno
// behind them, so they cannot go through failErrno. kUnstable is not a status but the stability
// level that WRITE reads and answers.
constexpr uint32_t kStale = 70;
constexpr uint32_t kNotSupported = 10004;
constexpr uint32_t kTooSmall = 10005;
constexpr uint32_t kNotSync = 10002;
constexpr uint32_t kUnstable = 0;

// A name's position is its procedure number on the wire, from NULLPROC at 0 to COMMIT at 21, so
// inserting or reordering names would send calls to the wrong case.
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

// Each case decodes its arguments, resolves the handle, does the work and then writes the status
// followed by the body. The reply already holds its 24-byte accepted header on entry. A case that
// returns without writing anything because the arguments were bad leaves the GARBAGE_ARGS answer
// to follow, so nothing may be written before the decoding has been checked.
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
        // The body has one wcc_data per directory, and `object` can fill just the second. The
        // stale answer passes none, so both go out as FALSE.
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
    auto readSattr = [&]() {
        // Each field is preceded by a flag word, and a field whose flag is 0 keeps the default of
        // SetRequest. The reads must stay in this order because the flags decide how many bytes
        // follow.
        SetRequest s;
        if (in.u32())
            s.set.mode = in.u32();
        if (in.u32())
            s.set.uid = in.u32();
        if (in.u32())
            s.set.gid = in.u32();
        if (in.u32())
            s.set.size = in.u64();
        // 0 leaves the time alone, 1 takes the server's clock and 2 is followed by seconds and
        // nanoseconds. The braces matter: a braced list is evaluated left to right, so seconds are
        // read first.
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
    auto dirAttr = [&](const NFSFileDesc *dir) { return Attr(dir ? attributesOf(dir) : nullptr); };
    // A change may drop descriptors: the reply looks its handles up again.
    auto again = [&](uint32_t id) { return handles_.findByHandle(id); };
    // The descriptor of a handle once the arguments decoded; null when they
    // did not (GARBAGE_ARGS follows) or when the handle is unknown (answered
    // stale here).
    auto found = [&](uint32_t id) -> NFSFileDesc * {
        // Call this after the last argument has been read. A check made earlier would miss a later
        // item that does not fit, and the change would be carried out on zeros.
        if (!in.good())
            return nullptr;
        NFSFileDesc *desc = handles_.findByHandle(id);
        if (!desc)
            fail(kStale);
        return desc;
    };

    switch (procedure) {
    case NULLPROC:
        return;
    case GETATTR: {
        NFSFileDesc *desc = found(in.handleV3());
        if (!desc)
            return;
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.fattr3(*a);
        return;
    }
    case SETATTR: {
        uint32_t id = in.handleV3();
        SetRequest s = readSattr();
        bool guarded = in.u32() != 0;
        NFSTime guard;
        if (guarded)
            guard = {in.u32(), in.u32()};
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        Attr before(attributesOf(desc));
        if (!before)
            return failErrno(errno);
        // The guard is the ctime the client last saw, and both halves must match. A guard of 100 s
        // 5 ns against a ctime of 100 s 6 ns is refused with 10002. Nothing has changed then, so
        // `before` serves as both sides of the wcc_data.
        if (guarded && (guard.seconds != before->ctime.seconds || guard.nseconds != before->ctime.nseconds)) {
            out.u32(kNotSync);
            out.wcc(before.get(), before.get());
            return;
        }
        bool ok = applySetAttr(desc->path, s);
        // errno is saved at once because reading the attributes again may overwrite it.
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
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        Attr dirA = dirAttr(dir);
        uint32_t bad = lookupNameStatus(name, tooLong, 3);
        if (bad)
            return fail(bad, dirA.get());
        // Type 2 is a directory and status 20 is ENOTDIR. When the directory's attributes could
        // not be read the check is skipped, and getAttr on the path below decides.
        if (dirA && dirA->type != 2)
            return fail(20, dirA.get());
        std::string path = lookupPath(dir, name);
        Attr a(fs_->getAttr(path.c_str()));
        if (!a)
            return failErrno(errno, dirA.get());
        NFSFileDesc *desc = handles_.addFilehandle(path, name == "." ? dir->exportPath : childExportPath(dir, name));
        // A file system that gives no file number gets the handle's id instead. READDIRPLUS does
        // the same, so both procedures report the same number for one descriptor.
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
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.postOp(a.get());
        // The requested bits are granted as asked, except 0x20, the execute bit: a mask of 0x3F
        // comes back as 0x1F.
        out.u32(mask & ~0x20u);
        return;
    }
    case READLINK: {
        NFSFileDesc *desc = found(in.handleV3());
        if (!desc)
            return;
        // readLink reports failure through an empty string, so errno is cleared first to tell a
        // real error from a leftover one. An empty target without an error is answered as EINVAL.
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
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        ClientFile *file = nullptr;
        if (int err = openFileOf(desc, file))
            return failErrno(err);
        Attr a(attributesOf(desc));
        if (!a)
            return failErrno(errno);
        out.u32(0);
        out.postOp(a.get());
        // 16372 is the 16,384-byte reply less the three words written below. With the header (24),
        // status (4) and attributes (88) in place, size is 116, which leaves 16,256 data bytes. A
        // larger count is cut to that, and the client asks again for the rest.
        uint32_t budget = 16372 > out.size() ? 16372 - out.size() : 0;
        uint32_t n = std::min(count, budget);
        // The count, eof flag and data length are known only after the read, so three zero words
        // hold their place and are filled in through this position.
        uint32_t wordsAt = out.size();
        out.u32(0);
        out.u32(0);
        out.u32(0);
        // The file is read directly into the reply, with room rounded up to a whole word: n = 5
        // reserves 8 bytes.
        int64_t got = readAt(file, offset, out.reserve((n + 3) & ~3u), n);
        if (got < 0) {
            int err = errno;
            // Drops the success status, attributes and placeholders already written, back to the
            // accepted header, so that the failure body can take their place. errno was saved
            // first.
            out.truncate(24);
            return failErrno(err, a.get());
        }
        // The end is judged by the size read before the data. With a size of 1000, offset 900 and
        // 100 bytes read give eof, while 50 bytes read do not.
        bool eof = offset + uint64_t(got) >= a->size;
        storeBE32(out.at(wordsAt), uint32_t(got));
        storeBE32(out.at(wordsAt + 4), eof ? 1 : 0);
        storeBE32(out.at(wordsAt + 8), uint32_t(got));
        // After a short read this gives back the unused part of the reservation: 5 bytes read keep
        // 8, the last three zeroed.
        out.endData(wordsAt + 12, uint32_t(got));
        return;
    }
    case WRITE: {
        uint32_t id = in.handleV3();
        uint64_t offset = in.u64();
        uint32_t count = in.u32();
        uint32_t stable = in.u32();
        uint32_t n = 0;
        const uint8_t *data = in.opaque(n);
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        if (count > n)
            return fail(22); // more bytes asked for than were sent
        ClientFile *file = nullptr;
        if (int err = openFileOf(desc, file))
            return failErrno(err);
        // Exactly `count` bytes are written, even if the opaque data was longer. A failure still
        // sends fresh attributes, since part of the data may have been written.
        if (int err = writeAll(file, offset, data, count)) {
            Attr after(attributesOf(desc));
            return failErrno(err, after.get());
        }
        uint32_t committed = kUnstable;
        // A client asking for stable data may discard its copy once answered, so the flush has to
        // succeed before the reply is written. Levels above 2 are answered as 2; an unstable write
        // stays at 0 and relies on a later COMMIT.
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
        // COMMIT sends the same verifier. A client compares the two, and a difference tells it to
        // send its unstable writes again.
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
        SetRequest s;
        std::string target;
        bool targetTooLong = false;
        if (procedure == CREATE) {
            // Mode 0 is unchecked, 1 guarded and 2 exclusive. Exclusive carries an 8-byte verifier
            // instead of attributes; it is read past so that decoding stays in step, and `s` keeps
            // its defaults.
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
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        // An overlong link target is refused through the same flag as an overlong name, before
        // anything is created.
        if (uint32_t bad = checkName(name, tooLong || targetTooLong, 3)) {
            Attr dirA = dirAttr(dir);
            return fail(bad, dirA.get());
        }
        std::string path = childPath(dir, name);
        int err = 0;
        if (procedure == CREATE) {
            // Mode 0 passes false; guarded and exclusive creation both pass true.
            err = createOrKeep(path, mode != 0);
        } else if (procedure == MKDIR) {
            err = makeDirectory(path, s.set);
        } else {
            errno = 0;
            if (!fs_->symlink(target.c_str(), path.c_str()))
                err = errno != 0 ? errno : EIO;
            // The attributes sent with a symlink are decoded but dropped here, so the shared
            // applySetAttr below gets an empty request for the link's path.
            s = SetRequest();
        }
        if (err == 0 && !applySetAttr(path, s))
            err = errno != 0 ? errno : EIO;
        // Read after the change and before the outcome is examined, because the success and
        // failure bodies both carry it. `err` already holds the error number by now.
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
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        uint32_t status = checkName(name, tooLong, 3);
        // The entry is touched only when the name passed its check, and errno is converted before
        // the attribute read below can disturb it.
        if (status == 0 && removeEntry(childPath(dir, name), procedure == RMDIR) != 0)
            status = nfsStatus(errno);
        // `dir` must not be used after the removal, which may have dropped its descriptor. Looking
        // up the id again gives null in that case, and the attributes go out as FALSE.
        Attr dirA = dirAttr(again(id));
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
        uint32_t status = checkName(fromName, tooLong1, 3);
        if (status == 0)
            status = checkName(toName, tooLong2, 3);
        // Both names have been checked by now, so a bad target name stops the rename before the
        // source is touched. Success and failure share one layout, which is why the status is
        // simply carried down to the reply.
        if (status == 0 && renameEntry(fromDir, fromName, toDir, toName) != 0)
            status = nfsStatus(errno);
        Attr fromA = dirAttr(again(fromId));
        Attr toA = dirAttr(again(toId));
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
        uint32_t status = checkName(name, tooLong, 3);
        if (status == 0) {
            errno = 0;
            if (!fs_->link(file->path.c_str(), childPath(dir, name).c_str()))
                status = nfsStatus(errno);
        }
        // Both handles are looked up again before their attributes are read, and either may have
        // become unknown. The file's attributes come first in the body, then the directory's
        // wcc_data.
        file = again(fileId);
        Attr fileA(file ? attributesOf(file) : nullptr);
        Attr dirA = dirAttr(again(dirId));
        out.u32(status);
        out.postOp(fileA.get());
        out.wcc(nullptr, dirA.get());
        return;
    }
    case READDIR:
    case READDIRPLUS: {
        uint32_t id = in.handleV3();
        // A cookie is the index of the next entry to send: 0 starts the listing, and the entry at
        // index 4 carries cookie 5.
        uint64_t cookie = in.u64();
        uint64_t verifier = in.u64();
        if (procedure == READDIRPLUS)
            in.u32(); // dircount
        uint32_t count = in.u32();
        NFSFileDesc *dir = found(id);
        if (!dir)
            return;
        Attr dirA = dirAttr(dir);
        // Starts as the client's verifier, is handed to listDirectory, and is what the reply sends
        // back for the next call.
        uint64_t listVerifier = verifier;
        const std::vector<DirItem> *entries = listDirectory(dir->path, cookie, listVerifier);
        if (!entries)
            return failErrno(errno, dirA.get());
        uint32_t budget = listingBudget(count);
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
            // The follow flag, file number, name length, padded name and cookie. A five-letter
            // name takes 8 bytes, which makes 32 in all.
            uint32_t size = 4 + 8 + 4 + nameSize + 8;
            // Attributes with their flag add 88 bytes and a handle with its flag and length adds
            // 40, so the five-letter name now needs 160. This is the largest case; an entry
            // without attributes takes less.
            if (procedure == READDIRPLUS)
                size += 4 + 84 + 4 + 36;
            // The extra 8 bytes keep room for the closing FALSE and the eof word. Testing before
            // writing means no entry is sent in part.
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
                // An entry whose attributes cannot be read, for instance one just deleted, stays
                // in the listing with FALSE for both attributes and handle.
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
        // Entries remain but not even one fits, and an empty success would make the client repeat
        // the call without progress. An empty list, or a cookie at the end, leaves eof true and is
        // a normal answer.
        if (sent == 0 && !eof) {
            out.truncate(24);
            return fail(kTooSmall, dirA.get());
        }
        out.boolean(false);
        out.boolean(eof);
        return;
    }
    case FSSTAT: {
        NFSFileDesc *desc = found(in.handleV3());
        if (!desc)
            return;
        struct statfs st;
        bool ok = fs_->statFS(&st) == 0;
        // Widened to 64 bits before multiplying: 2,000,000 blocks of 4096 bytes come to
        // 8,192,000,000, which does not fit in 32 bits. If statFS fails, the reply still has
        // status 0 and the figures are zeros.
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
        if (!found(in.handleV3()))
            return;
        out.u32(0);
        out.boolean(false);
        // 0x100000 is 1 MiB. READ still shortens its answer to what one reply holds.
        out.u32(0x100000); // rtmax
        out.u32(0x100000); // rtpref
        out.u32(4096);     // rtmult
        out.u32(0x100000); // wtmax
        out.u32(0x100000); // wtpref
        out.u32(4096);     // wtmult
        out.u32(4096);     // dtpref
        // The largest file size, 2 to the power of 46 bytes or 64 TiB.
        out.u64(0x400000000000ull);
        out.u32(1); // time delta: 1 s
        out.u32(0);
        out.u32(0x1B); // LINK, SYMLINK, HOMOGENEOUS, CANSETTIME
        return;
    }
    case PATHCONF: {
        if (!found(in.handleV3()))
            return;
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
        // Offset and count are decoded to check the arguments and then ignored: the whole file is
        // flushed, whatever range was asked for.
        in.u64();
        in.u32();
        NFSFileDesc *desc = found(id);
        if (!desc)
            return;
        int err = 0;
        // A descriptor without an open file has nothing of its own to flush and goes on to the
        // file system's flush, which runs only if no error came before it.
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
        // Cuts the reply to its header, so a procedure number above 21 gets an accept status and
        // no NFS status.
        out.refuse(Reply::kProcUnavail);
        return;
    }
}
