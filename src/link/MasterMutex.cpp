/*
 * Counts threads only while they may block, and lets stepAside() poll that count.
 */
#include "MasterMutex.h"

#include <thread>

void MasterMutex::lock()
{
    // A free mutex, or one this thread already holds, is normally taken here uncounted.
    if (std::recursive_mutex::try_lock())
        return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    std::recursive_mutex::lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void MasterMutex::stepAside(std::chrono::microseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (hasWaiters() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}
