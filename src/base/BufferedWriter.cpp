/*
 * Builds each integer in a small stack array and hands it to the derived class's write; a short
 * count becomes -1, and bytes already taken stay in the sink.
 */
#include "BufferedWriter.h"

#include "BigEndian.h"

int BufferedWriter::write8(uint8_t value)
{
    uint8_t b[1] = {value};
    return write(b, 1) == 1 ? 0 : -1;
}

int BufferedWriter::write16(uint16_t value)
{
    uint8_t b[2];
    storeBE16(b, value);
    return write(b, 2) == 2 ? 0 : -1;
}

int BufferedWriter::write24(uint32_t value)
{
    uint8_t b[3];
    storeBE24(b, value);
    return write(b, 3) == 3 ? 0 : -1;
}

int BufferedWriter::write32(uint32_t value)
{
    uint8_t b[4];
    storeBE32(b, value);
    return write(b, 4) == 4 ? 0 : -1;
}

int BufferedWriter::write64(uint64_t value)
{
    uint8_t b[8];
    storeBE64(b, value);
    return write(b, 8) == 8 ? 0 : -1;
}

int BufferedWriter::writeString16(const std::string &str)
{
    // A string of 65537 bytes gives count 1 and one byte of text, so prefix and body still agree.
    uint16_t count = uint16_t(str.size());
    if (write16(count) != 0)
        return -1;
    return write(str.data(), count) == count ? 0 : -1;
}
