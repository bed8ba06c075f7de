// The NFS server's argument reader and reply writer (used by NFSFileServer's
// version handlers only). The reader never looks past the record: once an
// item does not fit, it turns bad and every later item reads as zero; the
// handler then answers GARBAGE_ARGS. The writer fills one 16,384-byte reply
// and turns bad instead of writing past it.
#pragma once

#include "BigEndian.h"
#include "NFSFileServer.h"
#include "Xdr.h"

#include <cstring>
#include <string>

class NFSFileServer::Args {
public:
    Args(const uint8_t *buffer, uint32_t length, uint32_t position) : buffer_(buffer), length_(length), pos_(position) {}

    bool good() const { return good_; }
    uint32_t position() const { return pos_; }
    uint32_t remaining() const { return good_ ? length_ - pos_ : 0; }
    const uint8_t *start() const { return buffer_ + pos_; }

    uint32_t u32()
    {
        uint32_t v = 0;
        if (good_ && !xdrGetUint32(buffer_, pos_, length_, v))
            good_ = false;
        return good_ ? v : 0;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        if (good_ && !xdrGetUint64(buffer_, pos_, length_, v))
            good_ = false;
        return good_ ? v : 0;
    }
    // Opaque bytes of a known length (with padding); null when they do not fit.
    const uint8_t *fixed(uint32_t n)
    {
        uint64_t padded = (uint64_t(n) + 3) & ~uint64_t(3);
        if (!good_ || padded > length_ - pos_) {
            good_ = false;
            return nullptr;
        }
        const uint8_t *p = buffer_ + pos_;
        pos_ += uint32_t(padded);
        return p;
    }
    // Variable opaque: length, bytes, padding.
    const uint8_t *opaque(uint32_t &n)
    {
        n = u32();
        const uint8_t *p = fixed(n);
        if (!p)
            n = 0;
        return p;
    }
    // A string of at most maxLength bytes; a longer one sets tooLong and yields "".
    std::string string(uint32_t maxLength, bool &tooLong)
    {
        uint32_t n = 0;
        const uint8_t *p = opaque(n);
        tooLong = p && n > maxLength;
        if (!p || tooLong)
            return std::string();
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    // Version 2 handle: 32 bytes. kXdrBadHandle when the filler is not zero.
    uint32_t handleV2()
    {
        const uint8_t *p = fixed(32);
        return p ? idOf(p) : kXdrBadHandle;
    }
    // Version 3 handle: length, bytes. kXdrBadHandle unless 32 bytes of the right form.
    uint32_t handleV3()
    {
        uint32_t n = u32();
        if (n > 64) {
            good_ = false;
            return kXdrBadHandle;
        }
        const uint8_t *p = fixed(n);
        return p && n == 32 ? idOf(p) : kXdrBadHandle;
    }

private:
    static uint32_t idOf(const uint8_t *p)
    {
        for (int i = 0; i < 14; i++) {
            if (p[i] != 0 || p[18 + i] != 0)
                return kXdrBadHandle;
        }
        return loadBE32(p + 14);
    }

    const uint8_t *buffer_;
    uint32_t length_;
    uint32_t pos_;
    bool good_ = true;
};

class NFSFileServer::Reply {
public:
    static constexpr uint32_t kCapacity = NFSFileServer::kReplyBudget;
    // Accept status values of an accepted reply (0 to 5).
    enum AcceptStatus : uint32_t {
        kAcceptSuccess, kProgUnavail, kProgMismatch, kProcUnavail, kGarbageArgs, kSystemErr
    };

    bool good() const { return good_; }
    uint32_t size() const { return pos_; }
    const uint8_t *data() const { return buffer_; }
    uint8_t *at(uint32_t position) { return buffer_ + position; }
    bool empty() const { return pos_ == 0; }
    void reset() { pos_ = 0; good_ = true; }
    void truncate(uint32_t position) { if (position <= pos_) pos_ = position; }
    // Reserves n bytes (for data read straight into the reply).
    uint8_t *reserve(uint32_t n)
    {
        if (!good_ || n > kCapacity - pos_) {
            good_ = false;
            return nullptr;
        }
        uint8_t *p = buffer_ + pos_;
        pos_ += n;
        return p;
    }
    void u32(uint32_t v) { good_ = good_ && xdrPutUint32(buffer_, pos_, kCapacity, v); }
    void u64(uint64_t v) { good_ = good_ && xdrPutUint64(buffer_, pos_, kCapacity, v); }
    void boolean(bool v) { u32(v ? 1 : 0); }
    void bytes(const void *data, uint32_t n)
    {
        uint32_t padded = (n + 3) & ~3u;
        uint8_t *p = reserve(padded);
        if (!p)
            return;
        memcpy(p, data, n);
        memset(p + n, 0, padded - n);
    }
    void opaque(const void *data, uint32_t n)
    {
        u32(n);
        bytes(data, n);
    }
    void string(const std::string &s) { opaque(s.data(), uint32_t(s.size())); }
    void handleV2(uint32_t id) { good_ = good_ && xdrPutFileHandleV2(buffer_, pos_, kCapacity, id); }
    void handleV3(uint32_t id) { good_ = good_ && xdrPutFileHandleV3(buffer_, pos_, kCapacity, id); }
    void fattr2(const NFSFileAttrib &a) { good_ = good_ && xdrPutFileAttribV2(buffer_, pos_, kCapacity, a); }
    void fattr3(const NFSFileAttrib &a) { good_ = good_ && xdrPutFileAttribV3(buffer_, pos_, kCapacity, a, false); }
    // post_op_attr: TRUE and the attributes, or FALSE.
    void postOp(const NFSFileAttrib *a)
    {
        boolean(a != nullptr);
        if (a)
            fattr3(*a);
    }
    // pre_op_attr: TRUE, size, mtime, ctime; or FALSE.
    void preOp(const NFSFileAttrib *a)
    {
        boolean(a != nullptr);
        if (a) {
            u64(a->size);
            u32(a->mtime.seconds);
            u32(a->mtime.nseconds);
            u32(a->ctime.seconds);
            u32(a->ctime.nseconds);
        }
    }
    void wcc(const NFSFileAttrib *before, const NFSFileAttrib *after)
    {
        preOp(before);
        postOp(after);
    }
    // xid, REPLY, MSG_ACCEPTED, AUTH_NULL verifier, accept status.
    void acceptedHeader(uint32_t xid, uint32_t acceptStatus)
    {
        u32(xid);
        u32(1);
        u32(0);
        u32(0);
        u32(0);
        u32(acceptStatus);
    }
    // Cuts the reply back to its accepted header and sets the header's
    // accept status: the answers that carry no result of the procedure.
    void refuse(uint32_t acceptStatus)
    {
        truncate(kHeaderSize);
        storeBE32(at(kHeaderSize - 4), acceptStatus);
    }
    // Ends opaque data of `got` bytes written from dataAt on: zero padding
    // to a whole word, and nothing after it.
    void endData(uint32_t dataAt, uint32_t got)
    {
        uint32_t padded = (got + 3) & ~3u;
        memset(at(dataAt + got), 0, padded - got);
        truncate(dataAt + padded);
    }

private:
    static constexpr uint32_t kHeaderSize = 24;

    uint8_t buffer_[kCapacity];
    uint32_t pos_ = 0;
    bool good_ = true;
};
