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
    ~NFSEntry() { delete attributes; }

    NFSEntry(const NFSEntry &) = delete;
    NFSEntry &operator=(const NFSEntry &) = delete;

    uint64_t fileid = 0;
    std::string name;
    uint64_t cookie = 0;
    NFSFileAttrib *attributes = nullptr; // owned, may be null
};
