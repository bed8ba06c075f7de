// One directory entry as the file-system interfaces hand it out.
#pragma once

#include "NFSFileAttrib.h"

#include <cstdint>
#include <string>

class NFSEntry {
public:
    NFSEntry() = default;
    NFSEntry(uint64_t fileid, const std::string &name, uint64_t cookie, NFSFileAttrib *attributes = nullptr)
        : fileid(fileid), name(name), cookie(cookie), attributes(attributes)
    {
    }
    // Decodes an NFS version 2 directory entry at position: u32 fileid, the
    // name (at most kMaxName bytes kept; the position moves past the whole
    // padded string), u32 cookie. The entry owns the given attributes either
    // way. When the entry does not fit in length bytes, the fields stay empty
    // and the position is left where it was.
    NFSEntry(NFSFileAttrib *attributes, const uint8_t *buffer, uint32_t &position, uint32_t length);
    ~NFSEntry() { delete attributes; }

    NFSEntry(const NFSEntry &) = delete;
    NFSEntry &operator=(const NFSEntry &) = delete;

    static constexpr uint32_t kMaxName = 1023;

    uint64_t fileid = 0;
    std::string name;
    uint64_t cookie = 0;
    NFSFileAttrib *attributes = nullptr; // owned, may be null
};
