/*
 * Packs a private copy of a leaf's bytes at most once, on whichever thread gets there first. run
 * claims the job by moving it from Queued to Running under the mutex; pack then works unlocked,
 * publishes Done and wakes the waiters. take and blockIds go through wait, so they may do the
 * packing themselves.
 */
#include "PackJob.h"

#include "PackPool.h"

#include <cstring>

std::atomic<size_t> PackJob::live_{0};

PackJob::PackJob(const uint8_t *bytes, uint32_t n, uint8_t typeByte, const EncryptionDomain &domain, uint8_t flags)
    : input_(size_t(n) + 1), domain_(domain), flags_(flags)
{
    if (n > 0)
        memcpy(input_.data(), bytes, n);
    input_[n] = typeByte;
    live_++;
}

PackJob::~PackJob()
{
    live_--;
}

bool PackJob::post(const std::shared_ptr<PackJob> &job)
{
    // The worker keeps the job alive until it has run.
    return PackPool::instance().post([job] { job->run(); });
}

void PackJob::pack()
{
    bool ok = false;
    // An abandon that comes after this test no longer stops the pack. A skipped job still becomes
    // Done, so waiters wake.
    if (!abandoned_)
        ok = block_.pack(input_.data(), input_.size(), domain_, flags_, false);
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    state_ = State::Done;
    // Swapping frees the copy's memory, where clear would keep its capacity.
    std::vector<uint8_t>().swap(input_);
    done_.notify_all();
}

void PackJob::run()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Queued)
            return;
        state_ = State::Running;
    }
    pack();
}

void PackJob::wait()
{
    run();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return state_ == State::Done; });
}

bool PackJob::isDone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Done;
}

bool PackJob::take(PackedData *out)
{
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok_ || block_.block == nullptr)
        return false;
    *out = std::move(block_);
    // From here on a second take, or blockIds, returns false.
    ok_ = false;
    return true;
}

bool PackJob::blockIds(StoreDescID *hash, StoreDescID *key)
{
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok_ || block_.block == nullptr)
        return false;
    *hash = block_.id;
    *key = block_.key;
    return true;
}
