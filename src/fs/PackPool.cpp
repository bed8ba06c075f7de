#include "PackPool.h"

#include <cstdlib>
#include <openssl/crypto.h>

PackPool &PackPool::instance()
{
    static PackPool pool;
    return pool;
}

PackPool::PackPool()
{
    // OpenSSL loads its configuration and registers its exit-time cleanup on
    // first use. Done here, on the caller's thread, no worker starts OpenSSL (its
    // start-up state would stay with that thread), and the pool (a static) is
    // destroyed, and stops its workers, before OpenSSL cleans up at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    size_t n = std::thread::hardware_concurrency();
    if (const char *env = getenv("VORREL_PACK_THREADS"); env != nullptr && *env != '\0')
        n = size_t(strtoul(env, nullptr, 10));
    startWorkers(n == 0 ? 1 : n);
}

PackPool::~PackPool()
{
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
}

void PackPool::stopWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
    threads_ = 1;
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
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) {
            lock.unlock();
            OPENSSL_thread_stop();
            return;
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
