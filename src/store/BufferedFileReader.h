// Buffered byte source over an open ClientFile, read in 64 KiB blocks.
#pragma once

#include "BufferedReader.h"

#include <cstdint>
#include <memory>

class ClientFile;

class BufferedFileReader : public BufferedReader {
public:
    static constexpr int kBlockSize = 65536;

    // Reads the first block at once; a failure shows in the first read.
    // The file is not owned: the caller deletes it after this reader.
    explicit BufferedFileReader(ClientFile *file);
    // Closes the file when still open.
    ~BufferedFileReader() override;

    BufferedFileReader(const BufferedFileReader &) = delete;
    BufferedFileReader &operator=(const BufferedFileReader &) = delete;

    // Copies up to len bytes; fewer at the end of the file, 0 once nothing is
    // left, -1 after a failed fill or once closed.
    int read(void *dst, int len) override;
    // Closes the file once and forgets it; returns 0.
    int close() override;

private:
    ClientFile *file_;
    int position_ = 0;
    int unread_ = 0; // negative once a fill has failed
    std::unique_ptr<uint8_t[]> buffer_;

    void fill();
};
