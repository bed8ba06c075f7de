#include "FixtureCache.h"

#include "TestUtil.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

namespace {

std::string stampOf(const std::vector<std::string> &files)
{
    std::string stamp;
    for (const std::string &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0)
            return {}; // a missing input never matches
        stamp += f + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return stamp;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    explicit FileLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_;
};

} // namespace

std::string cachedFolder(const std::string &name, const std::vector<std::string> &inputs,
                         const std::function<void(const std::string &folder)> &build)
{
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string root = builtProgram("tests/fixture-cache");
    std::filesystem::create_directories(root, ec);
    const std::string folder = root + "/" + std::filesystem::path(self).filename().string() + "-" + name;
    const std::string stampFile = folder + ".stamp";

    std::vector<std::string> all{self};
    all.insert(all.end(), inputs.begin(), inputs.end());
    const std::string stamp = stampOf(all);

    FileLock lock(folder + ".lock");
    if (!stamp.empty() && fileExists(stampFile) && readFile(stampFile) == stamp && fileExists(folder))
        return folder;

    // Stale or missing: build it aside, then put it in place and stamp it.
    std::filesystem::remove(stampFile, ec);
    std::filesystem::remove_all(folder, ec);
    const std::string building = folder + ".building";
    std::filesystem::remove_all(building, ec);
    std::filesystem::create_directories(building, ec);
    build(building);
    std::filesystem::rename(building, folder, ec);
    if (ec)
        return {};
    // A build that failed is used by this (failing) test alone: left unstamped,
    // the next process builds it again.
    if (!stamp.empty() && !::testing::Test::HasFailure()) {
        writeFile(stampFile + ".new", stamp);
        std::filesystem::rename(stampFile + ".new", stampFile, ec);
    }
    return folder;
}

} // namespace testutil
