#include "TmpfsMount.h"

#include <sys/mount.h>
#include <unistd.h>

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

} // namespace testutil
