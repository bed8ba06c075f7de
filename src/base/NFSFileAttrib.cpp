#include "NFSFileAttrib.h"

NFSFileAttrib::NFSFileAttrib()
    : type(2), mode(0xDF4), nlink(0x7FFF), uid(0), gid(0), size(0x10000000000ull), used(0), blocksize(0),
      rdevMajor(0), rdevMinor(0), rdev(0), blocks(0), fsid(0x20100701), fileid(0)
{
}

NFSFileAttrib::NFSFileAttrib(const struct stat &st)
    : type(0), mode(0), nlink(uint32_t(st.st_nlink)), uid(0), gid(0), size(uint64_t(st.st_size)),
      used(uint64_t(st.st_size)), blocksize(uint32_t(st.st_blksize)), rdevMajor(0), rdevMinor(0),
      // The version-2 device word carries the device number of a device file.
      rdev(uint32_t(st.st_rdev)), blocks(uint32_t(st.st_blocks)), fsid(0), fileid(uint64_t(st.st_ino))
{
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: type = 1; mode = 0x8000; break;
    case S_IFDIR: type = 2; mode = 0x4000; break;
    case S_IFBLK: type = 3; mode = 0x6000; break;
    case S_IFCHR: type = 4; mode = 0x2000; break;
    case S_IFLNK: type = 5; mode = 0xA000; break;
    default: break; // pipes and sockets have no NFS type
    }
    mode |= uint32_t(st.st_mode & 0777);
    mode |= uint32_t(st.st_mode & (S_ISUID | S_ISGID));
    // The owner's rights are given to group and others as well.
    uint32_t owner = (uint32_t(st.st_mode) >> 6) & 7;
    mode |= (owner << 3) | owner;
    atime = {uint32_t(st.st_atim.tv_sec), uint32_t(st.st_atim.tv_nsec)};
    mtime = {uint32_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    ctime = {uint32_t(st.st_ctim.tv_sec), uint32_t(st.st_ctim.tv_nsec)};
}
