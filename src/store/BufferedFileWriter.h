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

    // Writes the held bytes in one call and closes the file: 0 when that
    // write took them all, else -1. A second close returns 0 and does nothing.
    int close() override;
    // Takes up to len bytes; returns the count taken up to a failed block
    // write (that block's bytes included); -1 once closed.
    int write(const void *src, int len) override;

private:
    ClientFile *file_;
    int held_ = 0;
    int room_ = kBlockSize;
    std::unique_ptr<uint8_t[]> buffer_;
};
