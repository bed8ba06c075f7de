#include "MasterMutex.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// The transfer's way with the lock: it stores an item, lets go, steps aside,
// and tries again. A caller that started waiting while the item was stored
// must hold the lock before the transfer's next try.
TEST(MasterMutex, AWaitingCallerGetsTheLockBeforeTheOneSteppingAsideTakesItAgain)
{
    MasterMutex m;
    ASSERT_TRUE(m.try_lock()); // storing an item
    std::atomic<bool> release{false};
    std::thread caller([&] {
        std::lock_guard<MasterMutex> lock(m);
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return m.hasWaiters(); }));
    m.unlock();
    m.stepAside(10s);
    EXPECT_FALSE(m.hasWaiters());
    const bool tookItFirst = m.try_lock();
    EXPECT_FALSE(tookItFirst) << "the caller has it";
    if (tookItFirst)
        m.unlock();
    release = true;
    caller.join();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(MasterMutex, OnlyBlockedLockersCountAndSteppingAsideIsBounded)
{
    MasterMutex m;
    m.stepAside(10s); // nobody waits: returns at once
    {
        std::lock_guard<MasterMutex> outer(m);
        std::lock_guard<MasterMutex> inner(m); // the holder again: not a waiter
        EXPECT_FALSE(m.hasWaiters());
    }
    // A third thread holds the lock for good: stepping aside for its waiter
    // ends at the limit, the waiter still waiting.
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard<MasterMutex> lock(m);
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    std::thread waiter([&] { std::lock_guard<MasterMutex> lock(m); });
    ASSERT_TRUE(eventually([&] { return m.hasWaiters(); }));
    const auto start = std::chrono::steady_clock::now();
    m.stepAside(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(m.hasWaiters());
    release = true;
    holder.join();
    waiter.join();
    EXPECT_FALSE(m.hasWaiters());
}

} // namespace
