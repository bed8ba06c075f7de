// Abstract byte source with big-endian codecs on top.
// Every codec answers 0 on success and -1 on failure; nothing here throws or logs.
#pragma once

#include <cstdint>
#include <string>

class BufferedReader {
public:
    // Copies up to len bytes into dst; returns the count copied (0 at the end), or -1.
    virtual int read(void *dst, int len) = 0;
    virtual int close() = 0;
    virtual ~BufferedReader() = default;

    // Each reads exactly its width, most significant byte first; -1 when fewer
    // bytes arrive (those that did arrive are consumed all the same).
    int read8(uint8_t &value);
    int read16(uint16_t &value);
    int read24(uint32_t &value); // zero-extended
    int read32(uint32_t &value);
    int read64(uint64_t &value);

    // 32 raw bytes of a store id, in stored order; -1 unless all 32 arrive.
    int readDescID(uint8_t *out32);

    // A u16 (u32) byte count, then that many bytes without terminator. The
    // text up to its first zero byte is assigned to str; all count bytes are
    // consumed. -1 when the count or the bytes cannot be read; str is then unchanged.
    int readString16(std::string &str);
    int readString32(std::string &str);

private:
    int readCountedText(uint32_t count, std::string &str);
};
