// Repository files are never inherited by a child: every descriptor the
// store opens on them (plain files through LocalClientFS, mapped files
// through MmapRW) is close-on-exec, whatever flags the caller asked for.
#include "ClientFS.h"
#include "LocalClientFS.h"
#include "MmapRW.h"
#include "TestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace closeonexectest {

// Descriptors of this process open on files under `folder`, with whether
// each is close-on-exec.
std::vector<std::pair<std::string, bool>> closeOnExecOpenUnder(const std::string &folder)
{
    std::vector<std::pair<std::string, bool>> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string path(target, size_t(n));
        if (path.rfind(folder + "/", 0) != 0)
            continue;
        int flags = fcntl(atoi(e->d_name), F_GETFD);
        out.emplace_back(path, flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    closedir(dir);
    return out;
}

} // namespace closeonexectest

// A group of its own in a merged build of the store's tests.
using namespace closeonexectest;

namespace {

TEST(CloseOnExec, OpenedFilesAreNotInherited)
{
    testutil::TempDir dir;
    char *real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string root = real;
    free(real);
    LocalClientFS fs(root.c_str());
    std::unique_ptr<ClientFile> created(fs.create("/created", O_WRONLY, 0600));
    ASSERT_NE(created, nullptr);
    std::unique_ptr<ClientFile> opened(fs.open("/created", O_RDONLY, 0));
    ASSERT_NE(opened, nullptr);
    std::unique_ptr<ClientFile> appended(fs.open("/log", O_WRONLY | O_APPEND | O_CREAT, 0600));
    ASSERT_NE(appended, nullptr);
    MmapRW mapped;
    bool grown = false;
    ASSERT_EQ(mapped.open((root + "/mapped").c_str(), true, false, 4096, &grown), 0);

    auto fds = closeOnExecOpenUnder(root);
    EXPECT_GE(fds.size(), 3u);
    for (const auto &[path, cloexec] : fds)
        EXPECT_TRUE(cloexec) << path << " would be inherited by a child";
}

} // namespace
