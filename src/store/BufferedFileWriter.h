// Buffered byte sink over an open ClientFile, written in 64 KiB blocks.
#pragma once

#include "BufferedWriter.h"

#include <cstdint>
#include <memory>

class ClientFile;

class BufferedFileWriter : public BufferedWriter {
public:
    static constexpr int kBlockSize = 65536;

    // Nothing is written before the first full block or close. The file is
    // not owned: the caller deletes it after this writer.
    explicit BufferedFileWriter(ClientFile *file);
    // Closes (writing what is held).
    ~BufferedFileWriter() override;

    BufferedFileWriter(const BufferedFileWriter &) = delete;
    BufferedFileWriter &operator=(const BufferedFileWriter &) = delete;

    // Writes the held bytes in one call and closes the file: 0 only when
    // every byte given to this writer reached the file, once and in order;
    // -1 after any failed or short write. A second close returns 0 and does
    // nothing.
    int close() override;
    // Takes len bytes and returns len. A block write that fails or comes back
    // short leaves the writer failed: the bytes it did write stay in the file,
    // nothing after them is ever written (no byte twice, none out of order),
    // and this and every later write return -1 with the file's errno (EIO
    // when it gave none); -1 once closed.
    int write(const void *src, int len) override;

private:
    ClientFile *file_;
    int held_ = 0;
    bool failed_ = false;
    int failErrno_ = 0;
    int room_ = kBlockSize;
    std::unique_ptr<uint8_t[]> buffer_;
};
