/*
 * Mounts a tmpfs over a temporary folder when run as root, detaches it before that folder is
 * removed, and fills files until writes fail.
 */
#include "TmpfsMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testutil {

TmpfsMount::TmpfsMount(const std::string &options)
{
    if (geteuid() == 0)
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() { unmount(); }

void TmpfsMount::unmount()
{
    if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0)
        ::umount2(dir_.path().c_str(), MNT_DETACH);
    mounted_ = false;
}

void fillUp(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> block(1 << 20, 0xA5);
    // A short or failed write at 1 MiB moves on to 4096 bytes, then to single bytes, which use up
    // the last gaps.
    for (size_t size : {size_t(1) << 20, size_t(4096), size_t(1)}) {
        while (::write(fd, block.data(), size) == ssize_t(size)) {
        }
    }
    ::close(fd);
}

} // namespace testutil
