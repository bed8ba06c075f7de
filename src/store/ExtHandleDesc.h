// One handle revision of a handle list exchanged between replicas: the handle
// id, the revision it was written in, the seconds of its timestamp and whether
// the entry is a deleted marker. Ordered (and compared) by handle id, then
// revision; the timestamp and the flag take no part in the order.
#pragma once

#include <cstdint>

struct ExtHandleDesc {
    uint64_t handleID = 0;
    uint32_t revID = 0;
    uint32_t timestamp = 0; // seconds since the Unix epoch
    bool deleted = false;

    ExtHandleDesc() = default;
    ExtHandleDesc(uint64_t handle, uint32_t rev, uint32_t seconds, bool isDeleted)
        : handleID(handle), revID(rev), timestamp(seconds), deleted(isDeleted)
    {
    }

    bool operator<(const ExtHandleDesc &other) const
    {
        return handleID != other.handleID ? handleID < other.handleID : revID < other.revID;
    }
};
