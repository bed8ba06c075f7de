/*
 * Turns reads and writes of one open remote file into single NFS version 2 calls through an
 * NFSClientFS that it does not own. Operations pass checkOpen first; read and write then pack
 * handle and offset, make the call and decode the attributes at the head of the reply. The
 * position moves only after a reply was decoded or lseek accepted its target, and lseek works from
 * cached values without asking the server.
 */
#include "NFSClientFile.h"

#include "BigEndian.h"
#include "Log.h"
#include "NFSClientFS.h"
#include "Xdr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kNfs = 100003;
constexpr uint32_t kRead = 6;
constexpr uint32_t kWrite = 8;
// A call carries at most 16,380 bytes after its record mark; a WRITE spends
// the call header (40), the handle (32), three words and the data's length
// word before the data.
constexpr uint32_t kWriteRoom = 16380 - 40 - 32 - 12 - 4;

void putU32(std::vector<uint8_t> &b, uint32_t v)
{
    uint8_t w[4];
    storeBE32(w, v);
    b.insert(b.end(), w, w + 4);
}

void putHandle(std::vector<uint8_t> &b, uint32_t id)
{
    xdrAppendFileHandleV2(b, id);
}

} // namespace

NFSClientFile::NFSClientFile(NFSClientFS *fs, uint32_t handle, const NFSFileAttrib &attributes, bool readable,
                             bool writable, bool append)
    : fs_(fs), readable_(readable), writable_(writable), append_(append), handle_(handle), attributes_(attributes)
{
}

bool NFSClientFile::checkOpen()
{
    if (!open_)
        errno = EBADF;
    return open_;
}

int NFSClientFile::read(void *buffer, size_t length)
{
    if (!checkOpen())
        return -1;
    if (!readable_) {
        VLOG("ERROR: CLIENT: File not open in readable mode.");
        errno = EBADF;
        return -1;
    }
    // 0xFFFFFFFF itself still fits the 32-bit offset word, so only positions above it are refused.
    if (position_ > kMaxOffset) {
        errno = EFBIG;
        return -1;
    }
    uint32_t count = uint32_t(std::min<size_t>(length, NFSClientFS::kBufferSize));
    std::vector<uint8_t> args;
    putHandle(args, handle_);
    putU32(args, uint32_t(position_));
    putU32(args, count);
    // This last word is totalcount, which version 2 does not use.
    putU32(args, 0);
    auto reply = std::make_unique<NFSClientFS::Reply>();
    if (fs_->call(kNfs, kRead, args, *reply) != 0) {
        VLOG("ERROR: CLIENT: Send/recv failed.");
        return -1;
    }
    uint32_t n = 0;
    // Decoding into a copy leaves attributes_ as it was when the reply is too short. n is checked
    // against the bytes left before memcpy uses it.
    NFSFileAttrib attributes = attributes_;
    if (!xdrGetFileAttribV2(reply->data, reply->position, reply->length, attributes) ||
        !xdrGetUint32(reply->data, reply->position, reply->length, n) || n > reply->length - reply->position) {
        VLOG("ERROR: CLIENT: Response is too short.");
        errno = EIO;
        return -1;
    }
    attributes_ = attributes;
    // The caller's buffer is only known to hold count bytes, so a longer answer is cut.
    n = std::min(n, count);
    memcpy(buffer, reply->data + reply->position, n);
    position_ += n;
    return int(n);
}

int NFSClientFile::write(const void *buffer, size_t length)
{
    if (!checkOpen())
        return -1;
    if (!writable_) {
        VLOG("ERROR: CLIENT: File not open in writable mode.");
        errno = EBADF;
        return -1;
    }
    if (append_ && lseek(0, SEEK_END) == uint64_t(-1))
        return -1;
    // Version 2 cannot name a byte past 0xFFFFFFFF, nor a size past it.
    if (position_ >= kMaxOffset && length > 0) {
        errno = EFBIG;
        return -1;
    }
    // The smallest limit wins: the request, the 16,292 bytes that fit one call, or the distance to
    // the last offset. At position 0xFFFFFFF0 a 100-byte write sends 15 bytes.
    uint32_t n = uint32_t(std::min<uint64_t>({uint64_t(length), kWriteRoom, kMaxOffset - position_}));
    std::vector<uint8_t> args;
    args.reserve(NFSClientFS::kBufferSize);
    putHandle(args, handle_);
    putU32(args, 0);
    putU32(args, uint32_t(position_));
    putU32(args, 0);
    putU32(args, n);
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    args.insert(args.end(), p, p + n);
    // XDR pads opaque data with zeros to a multiple of four: 15 bytes get one, 16 get none. The
    // length word keeps the unpadded n.
    args.resize(args.size() + (4 - n % 4) % 4, 0);
    auto reply = std::make_unique<NFSClientFS::Reply>();
    if (fs_->call(kNfs, kWrite, args, *reply) != 0) {
        VLOG("ERROR: CLIENT: Send/recv failed.");
        return -1;
    }
    if (!xdrGetFileAttribV2(reply->data, reply->position, reply->length, attributes_)) {
        VLOG("ERROR: CLIENT: Response is too short.");
        errno = EIO;
        return -1;
    }
    position_ += n;
    return int(n);
}

uint64_t NFSClientFile::lseek(uint64_t offset, int whence)
{
    if (!checkOpen())
        return uint64_t(-1);
    uint64_t next = position_;
    bool overflow = false;
    switch (whence) {
    case SEEK_SET:
        next = offset;
        break;
    case SEEK_CUR:
        overflow = __builtin_add_overflow(position_, offset, &next);
        break;
    case SEEK_END:
        overflow = __builtin_add_overflow(attributes_.size, offset, &next);
        break;
    default:
        return position_;
    }
    // offset is unsigned, so a negative value passed in becomes huge and ends here with EFBIG,
    // leaving position_ unchanged.
    if (overflow || next > kMaxOffset) {
        errno = EFBIG;
        return uint64_t(-1);
    }
    position_ = next;
    return position_;
}

int NFSClientFile::close()
{
    if (!checkOpen())
        return -1;
    open_ = false;
    return 0;
}

int NFSClientFile::flush()
{
    if (!checkOpen())
        return -1;
    VLOG("WARN: NFSClientFile::flush() is not implemented");
    errno = ENOTSUP;
    return -1;
}

int NFSClientFile::areadReq(long offset, size_t length)
{
    if (!checkOpen())
        return -1;
    // Only offset and length are noted here; the file itself is handed over in areadRspWait.
    return requests_.record(offset, length);
}

int NFSClientFile::areadRspWait(int token, void *buffer)
{
    if (!checkOpen())
        return -1;
    return requests_.serve(token, *this, buffer);
}

int NFSClientFile::areadRspAvail(int)
{
    if (!checkOpen())
        return -1;
    // The work is left to areadRspWait, so there is nothing to poll for and an open file answers 1
    // for whatever token it gets.
    return 1;
}
