// The attribute block of a handle record: 31 bytes when stored (type, mode,
// nlink, uid, gid, size, rdev, atime, mtime, ctime, big-endian). In memory it
// also keeps a block count and the nanoseconds of each time; neither is
// stored (a read sets the nanoseconds to 0 and the blocks from the size).
#pragma once

#include "NFSFileAttrib.h"

#include <cstdint>

class BufferedReader;
class BufferedWriter;

struct HandleAttrib {
    // Object types, as stored and as NFS reports them.
    static constexpr uint8_t kRegular = 1;
    static constexpr uint8_t kDirectory = 2;
    static constexpr uint8_t kBlockDevice = 3;
    static constexpr uint8_t kCharDevice = 4;
    static constexpr uint8_t kSymlink = 5;

    static constexpr int kStoredSize = 31;
    static constexpr uint32_t kBlockSize = 65536;

    uint8_t type = 0;
    uint16_t mode = 0; // permission bits only
    uint16_t nlink = 0;
    uint16_t uid = 0;
    uint16_t gid = 0;
    uint64_t size = 0; // bytes
    uint16_t rdev = 0;
    uint32_t blocks = 0; // (size + 0xFFFF) >> 16 after a read; not stored
    NFSTime atime;       // nseconds are not stored
    NFSTime mtime;
    NFSTime ctime;

    // Fresh attributes: the given type and mode, nlink 1, uid/gid 0, size 512
    // for a directory or a symbolic link (else 0), rdev 0, one block, all
    // three times the current second with 0 nanoseconds.
    void init(uint8_t type, uint16_t mode);

    // The 31-byte stored form; 0, or -1 when the reader or writer falls short.
    int read(BufferedReader &in);
    int write(BufferedWriter &out) const;

    // NFS form: type, mode | type bits, nlink, uid, gid, size, rdev (the
    // version-2 device field), block size 65536, blocks (size + 0xFFFF) >> 16,
    // the times with their nanoseconds, fsid 0, fileid 0. The other fields
    // (used, rdevMajor, rdevMinor) keep what *out held.
    void toNFSFileAttrib(NFSFileAttrib *out) const;

    // The type bits of st_mode for a stored type (0 for unknown types).
    static uint32_t typeBits(uint8_t type);
};
