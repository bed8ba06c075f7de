// The pack of one leaf's chunk, made in the background on the pack pool while
// the file system goes on. The job holds its own copy of the leaf's bytes, so
// the leaf may change or go away meanwhile: a changed leaf simply drops the
// job, and a job nobody wants any more is skipped by the worker. Whoever needs
// the block first takes it: a job that no worker has started yet is packed on
// the taker's thread, one being packed is waited for. The block is the one
// that packing the same bytes on the caller would make.
#pragma once

#include "EncryptionDomain.h"
#include "PackedData.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class PackJob {
public:
    // Copies `n` bytes and the type byte after them; packs with `flags`.
    PackJob(const uint8_t *bytes, uint32_t n, uint8_t typeByte, const EncryptionDomain &domain, uint8_t flags);
    PackJob(const PackJob &) = delete;
    PackJob &operator=(const PackJob &) = delete;

    // Queues the job on the pack pool; false when the pool has no workers.
    static bool post(const std::shared_ptr<PackJob> &job);
    // Packs unless started or abandoned already (workers and flushes call it).
    void run();
    // Waits for the block (packing it here when nobody started it); true
    // with the block moved into `out`, false when packing failed.
    bool take(PackedData *out);
    // Waits for the block like take, but leaves it in the job: true with its
    // id and key, false when packing failed.
    bool blockIds(StoreDescID *hash, StoreDescID *key);
    // Waits until the job is packed or skipped.
    void wait();
    bool isDone();
    // Nobody will take the block: a worker that has not started skips it.
    void abandon() { abandoned_ = true; }

    // Jobs that exist now (queued, running or holding a block).
    static size_t live() { return live_.load(); }
    ~PackJob();

private:
    enum class State { Queued, Running, Done };
    // Packs outside the lock; the state is Running and owned by the caller.
    void pack();

    std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::Queued;
    bool ok_ = false;
    std::atomic<bool> abandoned_{false};
    std::vector<uint8_t> input_;
    EncryptionDomain domain_;
    uint8_t flags_;
    PackedData block_;
    static std::atomic<size_t> live_;
};
