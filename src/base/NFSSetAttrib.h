// Attributes to change; a field of all ones (for a time, its seconds word) is left as it is.
#pragma once

#include "NFSFileAttrib.h"

#include <cstdint>

struct NFSSetAttrib {
    static constexpr uint32_t kUnset32 = 0xFFFFFFFFu;
    static constexpr uint64_t kUnset64 = ~uint64_t(0);

    uint32_t mode = kUnset32;
    uint32_t uid = kUnset32;
    uint32_t gid = kUnset32;
    uint64_t size = kUnset64;
    NFSTime atime{kUnset32, kUnset32};
    NFSTime mtime{kUnset32, kUnset32};
};
