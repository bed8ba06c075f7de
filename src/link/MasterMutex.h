// The sync engine's master mutex: a recursive mutex that counts the threads
// blocked waiting for it. The transfer stores its chunks and handle revisions
// under it one at a time, back to back; between two it steps aside while
// anyone waits (stepAside), so that a file-system call during a transfer waits
// for about one item's store instead of racing the transfer for the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

class MasterMutex : public std::recursive_mutex {
public:
    // Hides the base's lock, so that a std::lock_guard<MasterMutex> (or any
    // lock taken on this type) is counted while it waits.
    void lock();
    bool hasWaiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }
    // Called without holding the mutex: waits while anyone waits for it, at
    // most `limit`, so that a stream of callers cannot hold up whoever steps
    // aside for good.
    void stepAside(std::chrono::microseconds limit = std::chrono::microseconds(1000)) const;

private:
    std::atomic<int> waiting_{0};
};
