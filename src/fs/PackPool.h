// The pool of worker threads that pack tree nodes: packing (zlib, AES,
// SHA-256) is pure computation on independent leaves, so a flush, an fsync or
// a cache eviction with many dirty leaves packs them on every core at once.
// Only the packing runs here; the store's writes and reference counts stay
// with the caller, in the same order as without the pool, so the blocks, ids
// and reference counts are those of a single-threaded pack.
//
// One pool per process (a forked child gets one of its own, without
// workers), one worker per core (the calling thread counts as
// one); VORREL_PACK_THREADS overrides the count, setThreads changes it (1: no
// workers, everything on the caller). parallelFor may be called from any
// thread; batches of different callers run one after the other. post queues
// single tasks that run in the background while the caller goes on (a batch
// is served first); a task still queued when the workers stop runs on the
// stopping thread, so every posted task runs exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class PackPool {
public:
    static PackPool &instance();

    // Threads that work on a batch, the caller included.
    size_t threads() const { return threads_; }
    // Stops the workers and starts n - 1 new ones (at least one thread: the caller).
    void setThreads(size_t n);
    // Runs job(0) .. job(n - 1) on the workers and the calling thread; returns
    // once every call has returned. Jobs must not touch what other jobs touch.
    void parallelFor(size_t n, const std::function<void(size_t)> &job);
    // Queues a task for a worker; false (nothing queued) when there are no
    // workers. Tasks must not take locks that a caller of parallelFor holds.
    bool post(std::function<void()> task);

    ~PackPool();
    PackPool(const PackPool &) = delete;
    PackPool &operator=(const PackPool &) = delete;

private:
    friend struct PackPoolHolder;
    explicit PackPool(size_t threads);
    void startWorkers(size_t n);
    void stopWorkers();
    // Runs the tasks left in the queue on the calling thread.
    void drainQueue();
    void workerLoop();
    // Takes indices of the current batch until none is left.
    void work();

    size_t threads_ = 1;
    std::vector<std::thread> workers_;
    std::mutex batchMutex_; // one batch at a time
    std::mutex mutex_;      // guards what follows
    std::condition_variable wake_;
    std::condition_variable done_;
    bool stop_ = false;
    uint64_t generation_ = 0; // a new batch
    // Read by workers outside the lock (a late worker may meet the next batch).
    std::atomic<const std::function<void(size_t)> *> job_{nullptr};
    std::atomic<size_t> count_{0};
    std::atomic<size_t> next_{0};
    size_t finished_ = 0; // jobs completed in the batch
    size_t busy_ = 0;     // workers inside work()
    std::deque<std::function<void()>> queue_; // posted tasks
    bool accepting_ = false;                  // workers run and take posted tasks
    bool watching_ = false;                   // an idle worker polls the queue
    size_t sleepers_ = 0;                     // workers waiting to be woken
    static constexpr std::chrono::milliseconds kWatchTime{200};
    static constexpr std::chrono::microseconds kWatchStep{1000};
};
