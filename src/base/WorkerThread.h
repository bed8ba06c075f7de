// One executor function on a thread of its own, and two thread-safe channels
// to it: a first-in first-out queue of tasks (WorkerTask) and a table of
// results keyed by task id.
//
// The executor's contract: loop on popTask (an empty queue hands out type 0;
// sleep a little then), act on each type, store a result with pushTaskRes
// when the task asks for one, and on type kStop clear the running flag and
// return.
//
// The running flag is set by start before the thread exists (and by run), so
// a stop right after start waits for the executor instead of answering "not
// running" and leaving it to run for ever; the executor clears it when it
// ends. The thread is detached: it ends on its own after a stop.
//
// Threads: any thread may push tasks and pop results; the executor pops tasks
// and pushes results. The queue and the table each have their own mutex; no
// operation holds both.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <pthread.h>

struct WorkerTask {
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kStop = 0xFFFFFFFFu;

    uint32_t type = kNone; // 0: no task; kStop: stop; others: the executor's
    uint32_t id = 0;       // where the executor stores the task's result
    bool wantsResult = false;
    int parameter = 0;
};

class WorkerThread {
public:
    using Executor = void *(*)(void *);

    explicit WorkerThread(Executor executor);
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Marks the worker running and starts the executor on a new thread with
    // this object as its argument. 0, or the creation error (running is
    // cleared again then).
    int start();
    // Runs the executor on the calling thread: 0, or -1 without one.
    int run();

    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    void setRunning() { running_.store(true, std::memory_order_release); }
    void clearRunning() { running_.store(false, std::memory_order_release); }

    // True at once when not running. Else queues a stop task and checks the
    // running flag every millisecond, up to `milliseconds` times; the result
    // is whether it cleared (a time-out is logged).
    bool stop(uint32_t milliseconds);

    bool pushTask(const WorkerTask &task);
    // Takes the oldest task out; on an empty queue sets type 0 and no result
    // wanted and still answers true. False only when the lock failed.
    bool popTask(WorkerTask &task);
    // Stores a result; an existing one for the id is replaced (logged).
    bool pushTaskRes(uint32_t id, int result);
    // Hands out and erases the result stored for the id; false when none.
    bool popTaskRes(uint32_t id, int &result);

private:
    std::list<WorkerTask> tasks_;
    pthread_mutex_t tasksMutex_;
    std::map<uint32_t, int> results_;
    pthread_mutex_t resultsMutex_;
    std::atomic<bool> running_{false};
    Executor executor_;
};
