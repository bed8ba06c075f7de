#include "PackPool.h"

#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <openssl/crypto.h>

namespace {

// A child forked from a process whose workers run inherits the pool without
// its threads, and perhaps with its locks held by a thread that is gone: it
// never touches that copy, and packs on its caller with a pool of its own.
std::atomic<PackPool *> forkedPool{nullptr};

size_t threadsFromEnvironment()
{
    size_t n = std::thread::hardware_concurrency();
    if (const char *env = getenv("VORREL_PACK_THREADS"); env != nullptr && *env != '\0')
        n = size_t(strtoul(env, nullptr, 10));
    return n == 0 ? 1 : n;
}

} // namespace

// The process's pool. Destroyed at exit, which stops its workers before
// OpenSSL cleans up; a forked child leaves the copy it inherited alone.
struct PackPoolHolder {
    PackPool *pool = new PackPool(threadsFromEnvironment());
    pid_t owner = getpid();
    PackPoolHolder() { pthread_atfork(nullptr, nullptr, [] { forkedPool = new PackPool(1); }); }
    ~PackPoolHolder()
    {
        if (getpid() == owner)
            delete pool;
    }
};

PackPool &PackPool::instance()
{
    static PackPoolHolder holder;
    PackPool *forked = forkedPool.load();
    return forked != nullptr ? *forked : *holder.pool;
}

PackPool::PackPool(size_t threads)
{
    // OpenSSL loads its configuration and registers its exit-time cleanup on
    // first use. Done here, on the caller's thread, no worker starts OpenSSL (its
    // start-up state would stay with that thread), and the pool is destroyed,
    // and stops its workers, before OpenSSL cleans up at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    startWorkers(threads == 0 ? 1 : threads);
}

PackPool::~PackPool()
{
    // At exit nobody waits for a queued task any more, and what it would use
    // (a read-ahead's cache, the cipher state) may be gone: queued tasks are
    // dropped, not run; running ones finish before the workers are joined.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        queue_.clear();
    }
    stopWorkers();
}

void PackPool::setThreads(size_t n)
{
    std::lock_guard<std::mutex> batch(batchMutex_);
    stopWorkers();
    startWorkers(n == 0 ? 1 : n);
}

void PackPool::startWorkers(size_t n)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    threads_ = n;
    for (size_t i = 1; i < n; i++)
        workers_.emplace_back([this] { workerLoop(); });
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = n > 1;
}

void PackPool::stopWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        accepting_ = false;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
    threads_ = 1;
    drainQueue();
}

void PackPool::drainQueue()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

bool PackPool::post(std::function<void()> task)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_)
            return false;
        queue_.push_back(std::move(task));
        // A watching worker finds the task by itself: waking a thread costs
        // the caller more than packing a small leaf on this machine class.
        wake = !watching_;
    }
    if (wake)
        wake_.notify_one();
    return true;
}

void PackPool::work()
{
    for (;;) {
        const size_t i = next_.fetch_add(1);
        if (i >= count_)
            return;
        (*job_)(i);
        std::lock_guard<std::mutex> lock(mutex_);
        if (++finished_ == count_)
            done_.notify_all();
    }
}

void PackPool::workerLoop()
{
    // A woken worker must not take the processor from the thread that woke
    // it (the file system's one request thread): batch scheduling waives the
    // wake-up preemption and nothing else.
    sched_param param{};
    sched_setscheduler(0, SCHED_BATCH, &param);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto ready = [&] { return stop_ || generation_ != seen || !queue_.empty(); };
        if (!ready()) {
            if (!watching_) {
                // One idle worker watches the queue for a while after the
                // last task, looking every millisecond, so that posting
                // wakes nobody; the others sleep until woken.
                watching_ = true;
                auto until = std::chrono::steady_clock::now() + kWatchTime;
                while (!ready() && std::chrono::steady_clock::now() < until)
                    wake_.wait_for(lock, kWatchStep);
                watching_ = false;
            }
            sleepers_++;
            wake_.wait(lock, ready);
            sleepers_--;
        }
        if (stop_) {
            lock.unlock();
            OPENSSL_thread_stop();
            return;
        }
        if (generation_ == seen) {
            // No new batch: one posted task.
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            // More work, or nobody left watching: another worker takes over.
            const bool more = (!queue_.empty() || !watching_) && sleepers_ > 0;
            lock.unlock();
            if (more)
                wake_.notify_one();
            task();
            lock.lock();
            continue;
        }
        seen = generation_;
        busy_++;
        lock.unlock();
        work();
        lock.lock();
        if (--busy_ == 0)
            done_.notify_all();
    }
}

void PackPool::parallelFor(size_t n, const std::function<void(size_t)> &job)
{
    if (n == 0)
        return;
    std::lock_guard<std::mutex> batch(batchMutex_);
    if (workers_.empty() || n == 1) {
        for (size_t i = 0; i < n; i++)
            job(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        count_ = n;
        finished_ = 0;
        next_ = 0;
        generation_++;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    // Every job has returned and no worker still holds the batch.
    done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
    job_ = nullptr;
    count_ = 0;
}
