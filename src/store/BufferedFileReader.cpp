#include "BufferedFileReader.h"

#include "ClientFile.h"

#include <cstring>

BufferedFileReader::BufferedFileReader(ClientFile *file) : file_(file), buffer_(new uint8_t[kBlockSize])
{
    fill();
}

BufferedFileReader::~BufferedFileReader()
{
    close();
}

// One block from the file. A result outside 0..65536 counts as a failure so
// that nothing is ever taken from beyond the buffer.
void BufferedFileReader::fill()
{
    position_ = 0;
    int n = file_ ? file_->read(buffer_.get(), kBlockSize) : -1;
    unread_ = (n >= 0 && n <= kBlockSize) ? n : -1;
}

int BufferedFileReader::read(void *dst, int len)
{
    if (unread_ < 0 || !file_)
        return -1;
    uint8_t *out = static_cast<uint8_t *>(dst);
    int copied = 0;
    while (copied < len) {
        int wanted = len - copied;
        if (unread_ >= wanted) {
            memcpy(out + copied, buffer_.get() + position_, size_t(wanted));
            position_ += wanted;
            unread_ -= wanted;
            return len;
        }
        if (unread_ > 0)
            memcpy(out + copied, buffer_.get() + position_, size_t(unread_));
        copied += unread_;
        position_ += unread_;
        unread_ = 0;
        // A short block was the last one of the file.
        if (position_ < kBlockSize)
            break;
        fill();
        if (unread_ < 0)
            break;
    }
    return copied;
}

int BufferedFileReader::close()
{
    if (file_) {
        file_->close();
        file_ = nullptr;
    }
    return 0;
}
