// Attributes of one file-system object in NFS terms, whatever serves it.
#pragma once

#include <cstdint>
#include <sys/stat.h>

struct NFSTime {
    uint32_t seconds = 0;
    uint32_t nseconds = 0;
};

class NFSFileAttrib {
public:
    // Default record: a directory with generous figures; the repository file
    // system starts from it and overwrites what it knows.
    NFSFileAttrib();
    // From a host file's status (see LocalClientFS).
    explicit NFSFileAttrib(const struct stat &st);

    uint32_t type;      // 1 file, 2 directory, 3 block dev, 4 char dev, 5 symlink
    uint32_t mode;      // permission bits | type bits
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t used;      // version 3
    uint32_t blocksize; // version 2
    uint32_t rdevMajor; // version 3 specdata3
    uint32_t rdevMinor;
    uint32_t rdev;      // version 2
    uint32_t blocks;    // version 2
    uint64_t fsid;
    uint64_t fileid;
    NFSTime atime;
    NFSTime mtime;
    NFSTime ctime;
};
