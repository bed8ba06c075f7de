// Owns a byte array for the lifetime of a scope.
#pragma once

#include <cstdint>

class AutoReleaseBuffer {
public:
    explicit AutoReleaseBuffer(long size) : buffer(size >= 1 ? new uint8_t[size] : nullptr) {}
    ~AutoReleaseBuffer() { delete[] buffer; }

    AutoReleaseBuffer(const AutoReleaseBuffer &) = delete;
    AutoReleaseBuffer &operator=(const AutoReleaseBuffer &) = delete;

    uint8_t *const buffer;
};
