// The one whole-file replacement and the data folder's lock: concurrent
// writers never tear a file or fail, a replacement keeps the mode of the file
// it replaces, and one program holds a data folder at a time.
#include "AtomicFile.h"
#include "DataFolderLock.h"
#include "DesktopUtils.h"
#include "HostTestEnv.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

PreferencesMap atomicTestPrefs(char tag, int size)
{
    PreferencesMap m;
    for (int i = 0; i < size; i++)
        m[i] = std::string(1 + i % 100, tag);
    return m;
}

// Two writers of one settings file and a reader: every read finds one whole
// version that a writer saved, and no save fails.
TEST(AtomicFile, ConcurrentSavesNeverTearOrFail)
{
    HostDirs dirs;
    const std::string path = dirs.appData("settings.cfg");
    ASSERT_TRUE(writePreferencesFile(path, atomicTestPrefs('a', 10)));
    std::atomic<int> failedSaves{0}, tornReads{0};
    std::atomic<bool> done{false};
    auto writer = [&](char tag) {
        for (int i = 0; i < 300; i++)
            if (!writePreferencesFile(path, atomicTestPrefs(tag, 10 + i % 40)))
                failedSaves++;
    };
    std::thread reader([&] {
        while (!done) {
            PreferencesMap read;
            if (readPreferencesFile(path, read) != 0) {
                tornReads++;
                continue;
            }
            char tag = read.empty() ? '?' : read.begin()->second[0];
            if (read != atomicTestPrefs(tag, int(read.size())))
                tornReads++;
        }
    });
    std::thread w1(writer, 'x'), w2(writer, 'y');
    w1.join();
    w2.join();
    done = true;
    reader.join();
    EXPECT_EQ(failedSaves, 0);
    EXPECT_EQ(tornReads, 0);
    DIR *dir = opendir(dirs.appData().c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir))
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    closedir(dir);
}

TEST(AtomicFile, ReplacementKeepsModeAndReadsBack)
{
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    std::string error;
    ASSERT_EQ(replaceFile(path, "first\n", 0640, &error), 0) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    ASSERT_EQ(replaceFile(path, "second\n", 0600, &error), 0) << error;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << "the replaced file's mode is kept";
    EXPECT_EQ(readFile(path), "second\n");

    // A folder in the way: nothing replaced, no temporary left.
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    EXPECT_NE(replaceFile(dir.file("d"), "x", 0600, &error), 0);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(replaceFile(dir.file("missing/f"), "x", 0600, &error), ENOENT);

    // Only our own temporaries of that name are stale.
    const std::string uuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
    writeFile(dir.file("f." + uuid + ".tmp"), "left by a killed writer");
    writeFile(dir.file("f.not-a-uuid.tmp"), "a user's");
    writeFile(dir.file("g." + uuid + ".tmp"), "another file's");
    EXPECT_EQ(removeStaleTemporaries(dir.path(), "f"), 1);
    EXPECT_FALSE(fileExists(dir.file("f." + uuid + ".tmp")));
    EXPECT_TRUE(fileExists(dir.file("f.not-a-uuid.tmp")));
    EXPECT_TRUE(fileExists(dir.file("g." + uuid + ".tmp")));
}

TEST(AtomicFile, SmallReadsTakeOnlyBoundedRegularFiles)
{
    testutil::TempDir dir;
    writeFile(dir.file("ok"), "12345");
    writeFile(dir.file("big"), std::string(6, 'x'));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("ok").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        const char *name;
        int err;
    } cases[] = {{"ok", 0}, {"big", EFBIG}, {"fifo", EINVAL}, {"link", ELOOP}, {"folder", EINVAL}, {"none", ENOENT}};
    for (const Case &c : cases) {
        std::string content = "untouched";
        EXPECT_EQ(readSmallFile(dir.file(c.name), 5, content), c.err) << c.name;
        EXPECT_EQ(content, c.err == 0 ? "12345" : "untouched") << c.name;
    }
}

// The holder keeps its lock against a second object of its own process and
// against another process; the second is told who holds it.
TEST(DataFolderLock, OneHolderAtATimeAndTheOtherIsToldWho)
{
    HostDirs dirs;
    const std::string folder = dirs.appData();
    const std::string uuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
    writeFile(dirs.appData("settings.cfg." + uuid + ".tmp"), "left by a killed writer");
    writeFile(dirs.appData("usr.cfg." + uuid + ".tmp"), "left by a killed writer");
    writeFile(dirs.appData("settings.cfg"), "2 true\n");

    DataFolderLock first;
    std::string error;
    ASSERT_EQ(first.acquire(folder, error), 0) << error;
    EXPECT_EQ(DataFolderLock::holder(folder), getpid());
    EXPECT_FALSE(fileExists(dirs.appData("settings.cfg." + uuid + ".tmp")));
    EXPECT_FALSE(fileExists(dirs.appData("usr.cfg." + uuid + ".tmp")));
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "2 true\n");

    {
        DataFolderLock second;
        EXPECT_EQ(second.acquire(folder, error), EBUSY);
        EXPECT_NE(error.find("in use by process " + std::to_string(getpid())), std::string::npos) << error;
        EXPECT_FALSE(second.held());
    }
    // Neither the refused object nor a look at the holder released it.
    pid_t child = fork();
    if (child == 0) {
        DataFolderLock other;
        std::string e;
        _exit(other.acquire(folder, e) == EBUSY ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << "another process must find the folder locked";

    first.release();
    DataFolderLock third;
    EXPECT_EQ(third.acquire(folder, error), 0) << error;
}

} // namespace
