// What an open file of the repository file system needs from the file system
// that made it: its recursive mutex, the handle cache and the logical-space
// bookkeeping. The repository file system implements it.
#pragma once

#include <cstdint>

class HandleEntry;

class SyncFileHost {
public:
    // The file system's recursive mutex.
    virtual void lockFS() = 0;
    virtual void unlockFS() = 0;
    // The handle object at revID (-1: the active revision), from the handle
    // cache or opened from the store; the cache keeps ownership. False (errno
    // as the store left it) when it cannot be had.
    virtual bool fetchHandleInfo(uint64_t handle, HandleEntry **entry, uint32_t revID, uint64_t timestamp) = 0;
    // limit - logical size - logical delta, never below 0.
    virtual uint64_t getLogicalFreeSpace() = 0;
    // Adds to the running logical-size delta passed to the store at the next flush.
    virtual void addLogicalDelta(int64_t delta) = 0;

protected:
    ~SyncFileHost() = default;
};
