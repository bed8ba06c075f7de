#include "BlockChecker.h"

#include <openssl/crypto.h>
#include <sched.h>

BlockChecker::~BlockChecker()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool BlockChecker::check() const
{
    StoreDescID actual;
    actual.calcHash(data_, len_);
    return actual == id_;
}

void BlockChecker::start(const StoreDescID &id, const uint8_t *data, uint32_t len)
{
    id_ = id;
    data_ = data;
    len_ = len;
    if (!thread_.joinable())
        thread_ = std::thread([this] { loop(); });
    {
        // Under the mutex: the thread either sees the check before it sleeps
        // or is asleep when notified.
        std::lock_guard<std::mutex> lock(mutex_);
        state_.store(kQueued, std::memory_order_release);
    }
    wake_.notify_one();
}

bool BlockChecker::finish()
{
    int expected = kQueued;
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel))
        return check(); // not taken yet: hash here
    // Taken by the thread: its end is handed over under the mutex, so the
    // wake-up cannot pass this wait by (no lost wake-up whatever the timing).
    int s;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return (s = state_.load(std::memory_order_acquire)) != kRunning; });
    }
    const bool match = s == kFinished && match_;
    state_.store(kIdle, std::memory_order_relaxed);
    return match;
}

void BlockChecker::loop()
{
    // Like the pack pool's workers: a woken checker must not take the
    // processor from the request thread that woke it.
    sched_param param{};
    sched_setscheduler(0, SCHED_BATCH, &param);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || state_.load(std::memory_order_acquire) == kQueued; });
        if (stop_)
            break;
        int expected = kQueued;
        if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel))
            continue; // the caller took it back
        lock.unlock();
        match_ = check();
        onThread_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        state_.store(kFinished, std::memory_order_release);
        done_.notify_one();
    }
    lock.unlock();
    OPENSSL_thread_stop();
}
