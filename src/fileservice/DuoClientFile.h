// One file of each store of a DuoFS, both owned (deleted with this object).
// Every operation runs on the first file, then on the second, logs a
// difference and returns the first's result with the first's errno;
// areadRspWait is served by the first file alone (the second's request stays
// in its table until the file is deleted). Used by one thread at a time.
#pragma once

#include "ClientFile.h"

class DuoFS;

class DuoClientFile : public ClientFile {
public:
    DuoClientFile(ClientFile *first, ClientFile *second, DuoFS *owner)
        : first_(first), second_(second), owner_(owner)
    {
    }
    ~DuoClientFile() override;
    DuoClientFile(const DuoClientFile &) = delete;
    DuoClientFile &operator=(const DuoClientFile &) = delete;

    int read(void *buffer, size_t length) override;
    int write(const void *buffer, size_t length) override;
    uint64_t lseek(uint64_t offset, int whence) override;
    int close() override;
    int flush() override;
    int areadReq(long offset, size_t length) override;
    int areadRspWait(int token, void *buffer) override;
    int areadRspAvail(int token) override;

private:
    ClientFile *first_;
    ClientFile *second_;
    [[maybe_unused]] DuoFS *owner_;
};
