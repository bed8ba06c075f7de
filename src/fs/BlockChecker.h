// Hashes a block read from the store on a thread of its own while the caller
// unpacks the same bytes, so that checking a block against its id (SHA-256)
// adds little to the time a read waits for its node. One check at a time:
// start, then finish before the next start. When the thread has not taken a
// check by the time finish is called, finish hashes on the calling thread,
// so a busy machine costs nothing but the wake-up. The thread starts with the
// first check and stops with the object. Used by one thread at a time (the
// node cache's caller).
#pragma once

#include "StoreDescID.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class BlockChecker {
public:
    BlockChecker() = default;
    ~BlockChecker();
    BlockChecker(const BlockChecker &) = delete;
    BlockChecker &operator=(const BlockChecker &) = delete;

    // Starts checking `len` bytes at `data` against `id`; the bytes must stay
    // as they are until finish returns.
    void start(const StoreDescID &id, const uint8_t *data, uint32_t len);
    // True when the started check's bytes hash to its id.
    bool finish();

    // Checks that ran on the thread (tests, benchmarks).
    uint64_t checksOnThread() const { return onThread_.load(std::memory_order_relaxed); }

private:
    enum State : int { kIdle, kQueued, kRunning, kFinished };
    void loop();
    bool check() const;

    std::atomic<int> state_{kIdle};
    StoreDescID id_;
    const uint8_t *data_ = nullptr;
    uint32_t len_ = 0;
    bool match_ = false; // written before kFinished, read after it
    std::mutex mutex_;   // the thread's sleep and the hand-over of a taken check
    std::condition_variable wake_;
    std::condition_variable done_; // a taken check finished
    bool stop_ = false;
    std::thread thread_;
    std::atomic<uint64_t> onThread_{0};
};
