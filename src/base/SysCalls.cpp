/*
 * Passes fsync through a process-wide fault switch and call counter, both atomic so that any
 * thread may use them.
 */
#include "SysCalls.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {
std::atomic<int> gFsyncFault{0};
std::atomic<unsigned long> gFsyncCalls{0};
} // namespace

int sysFsync(int fd)
{
    // Counted before the fault test, so injected failures are included.
    gFsyncCalls.fetch_add(1, std::memory_order_relaxed);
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

unsigned long fsyncCallsForTesting()
{
    return gFsyncCalls.load(std::memory_order_relaxed);
}
