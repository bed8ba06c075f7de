/*
 * Runs one executor function on a detached thread and passes it work through a locked queue and a
 * locked result table. start sets the running flag and creates the thread; the executor then takes
 * tasks with popTask and may answer through pushTaskRes, which the requester collects by id with
 * popTaskRes. stop sends its request through the same queue and watches the flag, which the
 * executor must clear itself.
 */
#include "WorkerThread.h"

#include "Log.h"
#include "ThreadUtils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

WorkerThread::WorkerThread(Executor executor) : executor_(executor)
{
    int r = threadutils_mutex_init(&tasksMutex_, true);
    if (r != 0)
        VLOG("ERROR: WorkerThread::start - [0] threadutils_mutex_init returned: %d: %s", r, strerror(r));
    r = threadutils_mutex_init(&resultsMutex_, true);
    if (r != 0)
        VLOG("ERROR: WorkerThread::start - [1] threadutils_mutex_init returned: %d: %s", r, strerror(r));
}

// Does not stop the executor: it must have ended before, since it works on this object's queue and
// mutexes.
WorkerThread::~WorkerThread()
{
    pthread_mutex_destroy(&tasksMutex_);
    pthread_mutex_destroy(&resultsMutex_);
}

int WorkerThread::start()
{
    if (executor_ == nullptr) {
        VLOG("ERROR: WorkerThread::start - executor is not initialised");
        return EINVAL;
    }
    // Before the thread exists: a stop that comes before the executor's first
    // instruction must wait for it, not find it "not running".
    setRunning();
    pthread_t thread;
    int r = pthread_create(&thread, nullptr, executor_, this);
    if (r != 0) {
        clearRunning();
        VLOG("ERROR: WorkerThread::start: could not create the thread. res=%d; %s", r, strerror(r));
        return r;
    }
    // Nobody joins the thread, so the running flag is the only sign that it has ended.
    pthread_detach(thread);
    return 0;
}

int WorkerThread::run()
{
    if (executor_ == nullptr) {
        VLOG("ERROR: WorkerThread::run - executor is not initialised");
        return -1;
    }
    setRunning();
    // Blocks until the executor returns, so the stop task has to come from another thread or be
    // queued beforehand.
    executor_(this);
    return 0;
}

bool WorkerThread::stop(uint32_t milliseconds)
{
    if (!isRunning())
        return true;
    WorkerTask task;
    task.type = WorkerTask::kStop;
    task.id = 0;
    task.wantsResult = false;
    task.parameter = -1;
    // The stop task goes to the end of the queue: the executor meets the tasks queued earlier
    // first, and the time they take counts against the wait.
    pushTask(task);
    for (uint32_t i = 0; i < milliseconds && isRunning(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After a time-out the stop task stays queued, so the executor can still end later; until then
    // the object must be kept alive.
    if (isRunning()) {
        VLOG("ERROR: WorkerThread::stop: did not stop after %d ms timeout", int(milliseconds));
        return false;
    }
    return true;
}

namespace {

bool lockOrLog(pthread_mutex_t *m, const char *op)
{
    int r = pthread_mutex_lock(m);
    if (r != 0) {
        VLOG("ERROR: WorkerThread::%s - pthread_mutex_lock returned: %d: %s", op, r, strerror(r));
        return false;
    }
    return true;
}

bool unlockOrLog(pthread_mutex_t *m, const char *op)
{
    int r = pthread_mutex_unlock(m);
    if (r != 0) {
        VLOG("ERROR: WorkerThread::%s - pthread_mutex_unlock returned: %d: %s", op, r, strerror(r));
        return false;
    }
    return true;
}

} // namespace

bool WorkerThread::pushTask(const WorkerTask &task)
{
    if (!lockOrLog(&tasksMutex_, "pushTask"))
        return false;
    tasks_.push_back(task);
    // When only the unlock fails the answer is false although the task is already queued.
    return unlockOrLog(&tasksMutex_, "pushTask");
}

bool WorkerThread::popTask(WorkerTask &task)
{
    if (!lockOrLog(&tasksMutex_, "popTask"))
        return false;
    // An empty queue resets only these two fields; id and parameter keep what the caller had in
    // them, so type must be tested first.
    if (tasks_.empty()) {
        task.type = WorkerTask::kNone;
        task.wantsResult = false;
    } else {
        task = tasks_.front();
        tasks_.pop_front();
    }
    return unlockOrLog(&tasksMutex_, "popTask");
}

bool WorkerThread::pushTaskRes(uint32_t id, int result)
{
    if (!lockOrLog(&resultsMutex_, "pushTaskRes"))
        return false;
    auto it = results_.find(id);
    if (it != results_.end()) {
        VLOG("WorkerThread::pushTaskRes: WARN - inconsistency error taskResults[%u] -> %d (i.e. it already exists)",
             id, it->second);
        it->second = result;
    } else {
        results_.emplace(id, result);
    }
    return unlockOrLog(&resultsMutex_, "pushTaskRes");
}

bool WorkerThread::popTaskRes(uint32_t id, int &result)
{
    if (!lockOrLog(&resultsMutex_, "popTaskRes"))
        return false;
    auto it = results_.find(id);
    bool found = it != results_.end();
    if (found) {
        result = it->second;
        // Erased on pick-up, so a result is handed out once and its id can be used again without
        // the warning in pushTaskRes.
        results_.erase(it);
    }
    // The unlock stands first in the condition so that it also runs when nothing was found.
    return unlockOrLog(&resultsMutex_, "popTaskRes") && found;
}
