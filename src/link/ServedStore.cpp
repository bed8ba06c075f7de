/*
 * Counts the calls running on each store generation, so that set() can swap the store at once and
 * then wait out the calls begun before.
 */
#include "ServedStore.h"

ServedStore::Use::~Use()
{
    if (owner_)
        owner_->release(generation_);
}

void ServedStore::set(SyncIF *store)
{
    std::lock_guard<std::mutex> serial(setters_);
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t previous = generation_;
    store_ = store;
    generation_++;
    // Going from generation 4 to 5 waits for running_[0], while new calls count in running_[1].
    drained_.wait(lock, [&] { return running_[previous & 1] == 0; });
}

ServedStore::Use ServedStore::use()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_[generation_ & 1]++;
    return Use(this, store_, generation_);
}

bool ServedStore::present()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return store_ != nullptr;
}

void ServedStore::release(uint64_t generation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_[generation & 1] == 0)
        drained_.notify_all();
}
