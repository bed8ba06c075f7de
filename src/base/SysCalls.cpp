#include "SysCalls.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {
std::atomic<int> gFsyncFault{0};
}

int sysFsync(int fd)
{
    int fault = gFsyncFault.load(std::memory_order_relaxed);
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return fsync(fd);
}

void setFsyncFaultForTesting(int err)
{
    gFsyncFault.store(err, std::memory_order_relaxed);
}
