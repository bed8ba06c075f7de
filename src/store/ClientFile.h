// One open file of a ClientFS. Failures return -1 with errno set; a closed
// file answers -1 to everything but destruction.
#pragma once

#include <cstddef>
#include <cstdint>

class ClientFile {
public:
    virtual int read(void *buffer, size_t length) = 0;
    virtual int write(const void *buffer, size_t length) = 0;
    virtual uint64_t lseek(uint64_t offset, int whence) = 0;
    virtual int close() = 0;
    virtual int flush() = 0;
    // The open descriptor behind the file, -1 when there is none.
    virtual int descriptor() const { return -1; }
    // Asynchronous read: a request, then a wait on its token.
    virtual int areadReq(long offset, size_t length) = 0;
    virtual int areadRspWait(int token, void *buffer) = 0;
    virtual int areadRspAvail(int token) = 0;
    virtual ~ClientFile() = default;
};
