// Abstract byte sink with big-endian codecs on top.
// Every codec answers 0 when its whole width was taken and -1 otherwise.
#pragma once

#include <cstdint>
#include <string>

class BufferedWriter {
public:
    // Returns 0, or -1 when held bytes could not be written out.
    virtual int close() = 0;
    // Takes up to len bytes from src; returns the count taken.
    virtual int write(const void *src, int len) = 0;
    virtual ~BufferedWriter() = default;

    // Each builds its big-endian bytes and passes them in one write.
    int write8(uint8_t value);
    int write16(uint16_t value);
    int write24(uint32_t value); // low 24 bits
    int write32(uint32_t value);
    int write64(uint64_t value);

    // The low 16 bits of the length, then that many bytes of str (no terminator).
    // Strings longer than 65535 bytes are written with their length modulo 65536.
    int writeString16(const std::string &str);
};
