// The stored form of a chunk tree node (the device reads and writes the same
// chunks). The plain bytes of a node chunk are the node's body followed by one
// type byte, (node type + 0xDC) mod 256. A leaf's body is its bytes; the body
// of a chunk node (none or two and more leaves) and of a hybrid node is a
// child list, all integers big-endian:
//
//   0   4  "MHHD"
//   4   1  version high byte (1)
//   5   1  version low byte (0); neither is checked on load
//   6   2  count of entries
//   8+72i   8  region size of child i
//   16+72i 32  hash of child i's chunk
//   48+72i 32  key of child i's chunk
//
// Bytes after the last entry are ignored.
#pragma once

#include "StoreDescID.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NodeChunk {

constexpr uint8_t kTypeRaw = 0xDC;
constexpr uint8_t kTypeChunk = 0xDD;
constexpr uint8_t kTypeHybrid0 = 0xDE;
constexpr uint8_t kTypeHybrid2 = 0xE0;
// Flags byte of chunk and hybrid node chunks: AES-256, plain blocks refused.
constexpr uint8_t kMetadataFlags = 0x42;
constexpr uint8_t kMagic[4] = {'M', 'H', 'H', 'D'};
constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 72;

// (node type + 0xDC) mod 256.
inline uint8_t typeByte(int nodeType)
{
    return uint8_t(nodeType + 0xDC);
}

struct ChildEntry {
    uint64_t regionSize = 0;
    StoreDescID hash;
    StoreDescID key;
};

// The child list of `entries` followed by `typeByte`. False when there are
// more entries than the 16-bit count holds.
bool encodeChildList(const std::vector<ChildEntry> &entries, uint8_t typeByte, std::vector<uint8_t> *out);

enum class ParseResult { ok, badMagic, tooShort };

// Reads a child list body (type byte already removed). `count` and `version`
// are set whenever the 8-byte header is there.
ParseResult parseChildList(const uint8_t *data, size_t length, std::vector<ChildEntry> *entries, uint16_t *count,
                           uint16_t *version);

} // namespace NodeChunk
