#include "BufferedFileWriter.h"

#include "ClientFile.h"

#include <cstring>

BufferedFileWriter::BufferedFileWriter(ClientFile *file) : file_(file), buffer_(new uint8_t[kBlockSize]) {}

BufferedFileWriter::~BufferedFileWriter()
{
    close();
}

int BufferedFileWriter::write(const void *src, int len)
{
    if (!file_)
        return -1;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    int taken = 0;
    while (taken < len) {
        int remaining = len - taken;
        if (remaining < room_) {
            memcpy(buffer_.get() + held_, in + taken, size_t(remaining));
            held_ += remaining;
            room_ -= remaining;
            return len;
        }
        memcpy(buffer_.get() + held_, in + taken, size_t(room_));
        taken += room_;
        held_ = kBlockSize;
        room_ = 0;
        // The full block stays held when its write fails.
        if (file_->write(buffer_.get(), kBlockSize) != kBlockSize)
            break;
        held_ = 0;
        room_ = kBlockSize;
    }
    return taken;
}

int BufferedFileWriter::close()
{
    if (!file_)
        return 0;
    int n = file_->write(buffer_.get(), size_t(held_));
    file_->close();
    file_ = nullptr;
    return n == held_ ? 0 : -1;
}
