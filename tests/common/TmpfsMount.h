// A size-limited tmpfs of our own in a temporary folder, for tests that need a
// full disk or steady free space.
#pragma once

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

// In a test body: mounts a tmpfs with `options` as `name`, or skips the test
// when not root or when the mount fails.
#define TMPFS_OR_SKIP(name, options)                                                                    \
    if (::geteuid() != 0)                                                                               \
        GTEST_SKIP() << "needs root to mount a tmpfs";                                                  \
    testutil::TmpfsMount name(options);                                                                 \
    if (!name.mounted())                                                                                \
        GTEST_SKIP() << "cannot mount a tmpfs"

namespace testutil {

// Mounts a tmpfs with `options` (e.g. "size=4m"); unmounted on destruction.
// mounted() is false when not root or the mount failed.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string &options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    // Unmounts now (lazily when still busy).
    void unmount();
    bool mounted() const { return mounted_; }
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// Writes into `path` until the file system refuses even one more byte.
void fillUp(const std::string &path);

} // namespace testutil
