/*
 * Checks the log file's life from open to rotation, and the small scope guards for buffers, flags
 * and mutexes. Log tests open debug.log in a temporary directory, write through VLOG and compare
 * the file's exact bytes, while errno is preset to show that logging preserves it. The guard tests
 * look at the flag or mutex inside a scope and again after it, since releasing on scope exit is
 * what the guards are for.
 */
#include "AutoReleaseBuffer.h"
#include "FlagAm.h"
#include "Log.h"
#include "SyncCallAm.h"
#include "TestUtil.h"
#include "ThreadUtils.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using testutil::TempDir;
using testutil::readFile;

class LogTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the log is closed while its directory
    // still exists, and no open log carries over into the next test.
    void TearDown() override { closeLogFile(); }
    TempDir dir;
};

TEST_F(LogTest, NothingIsWrittenBeforeOpenAndErrnoIsKept)
{
    closeLogFile();
    errno = EXDEV;
    VLOG("ERROR: lost %d", 1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(testutil::fileExists(dir.file("debug.log")));
}

TEST_F(LogTest, MessageThenSeparateNewlineWithErrnoUnchanged)
{
    openLogFile(dir.path().c_str());
    errno = ENOSPC;
    VLOG("INFO: one %s", "two");
    EXPECT_EQ(errno, ENOSPC);
    VLOG("ERROR: ends in newline\n");
    // The newline is added even when the message already ends in one, so the second call leaves an
    // empty line.
    EXPECT_EQ(readFile(dir.file("debug.log")), "INFO: one two\nERROR: ends in newline\n\n");
}

TEST_F(LogTest, LongMessageIsCutTo1023Characters)
{
    openLogFile(dir.path().c_str());
    std::string longText(3000, 'x');
    VLOG("%s", longText.c_str());
    EXPECT_EQ(readFile(dir.file("debug.log")), std::string(1023, 'x') + "\n");
}

TEST_F(LogTest, StartingTwiceKeepsOneOldGeneration)
{
    openLogFile(dir.path().c_str());
    VLOG("INFO: first run");
    openLogFile(dir.path().c_str());
    VLOG("INFO: second run");
    // The second open moves "first run" to debug.log.old; this third one replaces that with
    // "second run" and starts an empty debug.log, so the first run is gone.
    openLogFile(dir.path().c_str());
    EXPECT_EQ(readFile(dir.file("debug.log.old")), "INFO: second run\n");
    EXPECT_EQ(readFile(dir.file("debug.log")), "");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole)
{
    openLogFile(dir.path().c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                VLOG("INFO: thread %d line %d", t, i);
        });
    for (auto &th : threads)
        th.join();
    // Four threads with 200 calls each must give 800 newlines. Message and newline are separate
    // pieces, so if another thread got in between them, two messages would share a line and two
    // newlines could meet, which the search for an empty line catches.
    std::string text = readFile(dir.file("debug.log"));
    size_t lines = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
        lines++;
        pos++;
    }
    EXPECT_EQ(lines, 800u);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(ScopedHelpers, AutoReleaseBufferHoldsNullForSizesBelowOne)
{
    for (long size : {0L, -1L, -4096L}) {
        AutoReleaseBuffer b(size);
        EXPECT_EQ(b.buffer, nullptr);
    }
    AutoReleaseBuffer b(16);
    ASSERT_NE(b.buffer, nullptr);
    b.buffer[15] = 1;
}

TEST(ScopedHelpers, FlagAmHoldsFlagForItsScope)
{
    bool flag = false;
    {
        FlagAm am(&flag);
        EXPECT_TRUE(flag);
    }
    EXPECT_FALSE(flag);
}

TEST(ScopedHelpers, SyncCallAmSetsBusyFlagAndLocks)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(threadutils_mutex_init(&mutex, false), 0);
    volatile bool busy = false;
    {
        SyncCallAm am(&busy, &mutex);
        EXPECT_TRUE(busy);
        // The mutex is not recursive, so trylock reports EBUSY even to the thread that holds it.
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    }
    EXPECT_FALSE(busy);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

TEST(ScopedHelpers, RecursiveMutexAllowsReentry)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(threadutils_mutex_init(&mutex, true), 0);
    {
        SyncCallAm outer(&mutex, true);
        // Locks the same mutex again on the same thread; with a plain mutex this line would
        // deadlock.
        SyncCallAm inner(&mutex);
    }
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}
