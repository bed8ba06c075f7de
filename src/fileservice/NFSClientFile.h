// One open file of an NFSClientFS: its handle, a 64-bit position kept here
// (version 2 carries 32 bits: positions past 0xFFFFFFFF fail with EFBIG),
// the access it was opened with, and its attributes as the last READ, WRITE or
// SETATTR reply gave them (the size that SEEK_END and append start from).
//
// read and write are one call each: a read returns at most what one reply
// carries, a write sends at most what one 16,384-byte call carries and
// returns that count. close sends nothing; after it every operation fails
// with EBADF. flush is not available (-1, ENOTSUP): the server's version 2
// writes are stable already.
#pragma once

#include "AsyncReqMap.h"
#include "ClientFile.h"
#include "NFSFileAttrib.h"

#include <cstdint>

class NFSClientFS;

class NFSClientFile : public ClientFile {
public:
    static constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

    NFSClientFile(NFSClientFS *fs, uint32_t handle, const NFSFileAttrib &attributes, bool readable, bool writable,
                  bool append);
    ~NFSClientFile() override = default;
    NFSClientFile(const NFSClientFile &) = delete;
    NFSClientFile &operator=(const NFSClientFile &) = delete;

    int read(void *buffer, size_t length) override;
    int write(const void *buffer, size_t length) override;
    uint64_t lseek(uint64_t offset, int whence) override;
    int close() override;
    int flush() override;
    int areadReq(long offset, size_t length) override;
    int areadRspWait(int token, void *buffer) override;
    int areadRspAvail(int token) override;

    uint32_t handle() const { return handle_; }
    const NFSFileAttrib &attributes() const { return attributes_; }
    bool readable() const { return readable_; }
    bool writable() const { return writable_; }
    bool append() const { return append_; }

private:
    bool checkOpen();

    uint64_t position_ = 0;
    NFSClientFS *fs_;
    bool readable_, writable_, append_;
    bool open_ = true;
    AsyncReqMap requests_;
    uint32_t handle_;
    NFSFileAttrib attributes_;
};
