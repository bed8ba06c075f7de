// A handle at one revision: the key of cached handle objects and of duplicate
// copies found by a rebuild of the handle store. Ordered by handle id, then revision.
#pragma once

#include <cstdint>

struct HandleRev {
    uint64_t handleID = 0;
    uint32_t revID = 0;

    HandleRev() = default;
    HandleRev(uint64_t handle, uint32_t rev) : handleID(handle), revID(rev) {}

    bool operator<(const HandleRev &other) const
    {
        return handleID != other.handleID ? handleID < other.handleID : revID < other.revID;
    }
    bool operator==(const HandleRev &other) const { return handleID == other.handleID && revID == other.revID; }
    bool operator!=(const HandleRev &other) const { return !(*this == other); }
};
