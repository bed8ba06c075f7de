// One open file of a LocalClientFS: a file descriptor (-1 once closed) and the
// table of its outstanding asynchronous reads.
#pragma once

#include "AsyncReqMap.h"
#include "ClientFile.h"

class LocalClientFile : public ClientFile {
public:
    // Takes over the descriptor; it is closed by close() or on destruction.
    explicit LocalClientFile(int fd);
    ~LocalClientFile() override;
    LocalClientFile(const LocalClientFile &) = delete;
    LocalClientFile &operator=(const LocalClientFile &) = delete;

    int read(void *buffer, size_t length) override;
    int write(const void *buffer, size_t length) override;
    uint64_t lseek(uint64_t offset, int whence) override;
    int close() override;
    int flush() override;
    int descriptor() const override { return fd_; }
    int areadReq(long offset, size_t length) override;
    int areadRspWait(int token, void *buffer) override;
    int areadRspAvail(int token) override;

    AsyncReqMap &requestTable() { return requests_; }

private:
    int fd_;
    AsyncReqMap requests_;
};
