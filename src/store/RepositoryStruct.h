// The repository figures handed across the store interface: a host-order copy
// of the header fields of ".repository" and the maximum logical size.
#pragma once

#include <cstdint>

struct RepositoryStruct {
    uint32_t versionID = 0;         // 256 for the current header layout
    uint64_t capacity = 0;          // bytes the repository may hold
    uint64_t maxLogicalSize = 0;    // 2^63 - 1
    uint32_t dataFlags = 0;         // flags with which file data is packed now
    uint64_t reserved = 0;          // preserved as found
    uint32_t usedFlags = 0;         // every data-block flag ever used
    uint64_t logicalSize = 0;       // bytes of file content
    uint64_t referencedBytes = 0;   // cluster space of referenced chunks
    uint64_t unreferencedBytes = 0; // cluster space of chunks without references
    uint64_t freeBytes = 0;         // cluster space of freed regions
};
