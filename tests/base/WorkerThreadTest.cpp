/*
 * Tests a worker that takes tasks from a queue, runs a supplied executor function and hands
 * results back by task id. The executors here wait at a gate, so a test decides when the executor
 * begins and can examine the time between start and its first instruction. Tasks go in through
 * pushTask, the executor pops them and posts results, and callers collect these with popTaskRes.
 * Stopping is itself a queued task, so earlier tasks are handled before it.
 */
#include "LogCapture.h"
#include "WorkerThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A worker with what its test executors need beside it.
struct GatedWorker : WorkerThread {
    explicit GatedWorker(Executor e) : WorkerThread(e) {}

    // Guards gateOpen, ended and handled. The tests read handled without it, but not before the
    // executor has ended.
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false;
    bool ended = false;
    int handled = 0;

    void openGate()
    {
        std::lock_guard<std::mutex> lock(m);
        gateOpen = true;
        cv.notify_all();
    }
    bool waitEnded()
    {
        std::unique_lock<std::mutex> lock(m);
        // The limit turns an executor that never ends into a failed check instead of a hang.
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
    }
};

// The executor's contract: running, pop until the stop task, a result for
// each task that wants one (twice the parameter). It waits for the gate
// before its first instruction, as a thread the scheduler has not run yet.
void *workerTestExecutor(void *arg)
{
    auto *w = static_cast<GatedWorker *>(arg);
    {
        std::unique_lock<std::mutex> lock(w->m);
        // The predicate is tested before sleeping, so a gate opened before this thread arrives is
        // not missed.
        w->cv.wait(lock, [&] { return w->gateOpen; });
    }
    w->setRunning();
    while (w->isRunning()) {
        WorkerTask task;
        if (!w->popTask(task))
            break;
        // popTask does not block: an empty queue yields a kNone task with a true result, so the
        // loop gives up its time slice and polls again.
        if (task.type == WorkerTask::kNone) {
            std::this_thread::yield();
            continue;
        }
        int result = task.parameter * 2;
        if (task.type == WorkerTask::kStop) {
            // Ends the loop at its next test, not here, so the stop task is still counted in
            // handled.
            w->clearRunning();
            result = 0;
        }
        if (task.wantsResult)
            w->pushTaskRes(task.id, result);
        std::lock_guard<std::mutex> lock(w->m);
        w->handled++;
    }
    std::lock_guard<std::mutex> lock(w->m);
    w->ended = true;
    // Notifying with m held keeps a waiter from returning from waitEnded, and its test from
    // destroying cv, before this call is done.
    w->cv.notify_all();
    return nullptr;
}

// Ignores every task until the gate opens (the test's end).
void *workerDeafExecutor(void *arg)
{
    auto *w = static_cast<GatedWorker *>(arg);
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->gateOpen; });
    // The queued stop is never popped, so the flag has to be cleared here for the worker to count
    // as ended.
    w->clearRunning();
    w->ended = true;
    w->cv.notify_all();
    return nullptr;
}

TEST(WorkerThreadTest, StopOfANeverStartedWorkerQueuesNothing)
{
    // A plain WorkerThread is enough because the executor, which casts its argument to
    // GatedWorker, is never run here.
    WorkerThread w(workerTestExecutor);
    EXPECT_FALSE(w.isRunning());
    EXPECT_TRUE(w.stop(100));
    WorkerTask task;
    // Preset to other values, so the checks prove that an empty pop resets the task.
    task.type = 7;
    task.wantsResult = true;
    ASSERT_TRUE(w.popTask(task)) << "an empty pop still answers true";
    EXPECT_EQ(WorkerTask::kNone, task.type);
    EXPECT_FALSE(task.wantsResult);
}

TEST(WorkerThreadTest, StopRightAfterStartWaitsForTheExecutor)
{
    GatedWorker w(workerTestExecutor);
    ASSERT_EQ(0, w.start());
    // The executor has not run a single instruction yet: the worker counts as
    // running all the same, so the stop is queued, not answered "stopped".
    EXPECT_TRUE(w.isRunning());
    // With no time to wait, the answer is false, yet the stop task stays queued and takes effect
    // once the gate opens.
    EXPECT_FALSE(w.stop(0));
    w.openGate();
    ASSERT_TRUE(w.waitEnded()) << "the queued stop task ends the executor";
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(1, w.handled);
}

TEST(WorkerThreadTest, StopTimesOutAgainstAnExecutorThatIgnoresIt)
{
    testutil::LogCapture log;
    GatedWorker w(workerDeafExecutor);
    ASSERT_EQ(0, w.start());
    EXPECT_FALSE(w.stop(100));
    EXPECT_TRUE(log.contains("ERROR: WorkerThread::stop: did not stop after 100 ms timeout\n")) << log.text();
    w.openGate();
    ASSERT_TRUE(w.waitEnded());
    EXPECT_TRUE(w.stop(100)) << "an ended worker stops at once";
}

TEST(WorkerThreadTest, ASecondResultReplacesTheFirst)
{
    testutil::LogCapture log;
    WorkerThread w(workerTestExecutor);
    int result = 0;
    EXPECT_FALSE(w.popTaskRes(5, result));
    EXPECT_TRUE(w.pushTaskRes(5, 10));
    // The second push still returns true; the warning names the old value 10, which is then lost.
    EXPECT_TRUE(w.pushTaskRes(5, 20));
    EXPECT_TRUE(log.contains("WorkerThread::pushTaskRes: WARN - inconsistency error taskResults[5] -> 10 (i.e. it "
                             "already exists)"))
        << log.text();
    EXPECT_TRUE(w.popTaskRes(5, result));
    EXPECT_EQ(20, result);
    // Collecting a result removes it, so the same id cannot be collected twice.
    EXPECT_FALSE(w.popTaskRes(5, result));
}

TEST(WorkerThreadTest, TasksComeOutInOrderAndRunRunsOnTheCaller)
{
    GatedWorker w(workerTestExecutor);
    // The parameter equals the id, so task 1 gives 2 and task 3 gives 6, while task 2 asks for no
    // result.
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(w.pushTask(WorkerTask{100, uint32_t(i), i != 2, i}));
    ASSERT_TRUE(w.pushTask(WorkerTask{WorkerTask::kStop, 0, false, -1}));
    // Must come before run, which executes on this thread and would otherwise wait at the gate
    // forever.
    w.openGate();
    EXPECT_EQ(0, w.run());
    EXPECT_FALSE(w.isRunning());
    // Three ordinary tasks plus the stop task.
    EXPECT_EQ(4, w.handled);
    int r = 0;
    EXPECT_TRUE(w.popTaskRes(1, r));
    EXPECT_EQ(2, r);
    EXPECT_FALSE(w.popTaskRes(2, r)) << "task 2 wanted no result";
    EXPECT_TRUE(w.popTaskRes(3, r));
    EXPECT_EQ(6, r);
    WorkerThread none(nullptr);
    EXPECT_EQ(-1, none.run());
}

// Four threads push tasks and collect their results while the executor runs
// (run under ThreadSanitizer in CI).
TEST(WorkerThreadTest, FourThreadsPushAndCollect)
{
    GatedWorker w(workerTestExecutor);
    ASSERT_EQ(0, w.start());
    w.openGate();
    constexpr int kPerThread = 500;
    // Threads count errors here, and the main thread checks the total after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; i < kPerThread; i++) {
                // Ids must not overlap, since results are looked up by id: thread 0 uses 1 to 500
                // and thread 3 uses 1501 to 2000. Starting at 1 also means that no right answer is
                // 0.
                uint32_t id = uint32_t(t * kPerThread + i + 1);
                if (!w.pushTask(WorkerTask{100, id, true, int(id)}))
                    wrong++;
            }
            for (int i = 0; i < kPerThread; i++) {
                uint32_t id = uint32_t(t * kPerThread + i + 1);
                int r = 0;
                while (!w.popTaskRes(id, r) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                // If the deadline passes, r is still 0 and is counted as wrong.
                if (r != int(id) * 2)
                    wrong++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
    // All pushing threads have been joined, so the stop task queues behind their 2000 tasks and
    // handled ends at 2001.
    EXPECT_TRUE(w.stop(60000));
    ASSERT_TRUE(w.waitEnded());
    EXPECT_EQ(4 * kPerThread + 1, w.handled);
}

} // namespace
