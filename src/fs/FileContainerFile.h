// A ClientFile directly over one chunk tree, without locking: the handle
// objects stream a directory listing or a long symbolic-link target through
// it (their caller already holds the file system's mutex). Its user sets the
// tree, position 0 and open = true; the tree is not owned.
#pragma once

#include "AsyncReqMap.h"
#include "ClientFile.h"

#include <cstdint>

class ChunkTree;

class FileContainerFile : public ClientFile {
public:
    int read(void *buffer, size_t length) override;
    int write(const void *buffer, size_t length) override;
    // SEEK_SET, SEEK_CUR, SEEK_END (the tree's size); others leave the position.
    uint64_t lseek(uint64_t offset, int whence) override;
    // The tree's flush; a failure keeps the file open (-1).
    int close() override;
    int flush() override;
    int areadReq(long offset, size_t length) override;
    int areadRspWait(int token, void *buffer) override;
    int areadRspAvail(int token) override;
    ~FileContainerFile() override = default;

    ChunkTree *tree = nullptr;
    AsyncReqMap requests;
    uint64_t position = 0;
    bool open = false;
};
