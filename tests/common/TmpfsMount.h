// A size-limited tmpfs of our own in a temporary folder, for tests that need a
// full disk or steady free space.
#pragma once

#include "TestUtil.h"

#include <string>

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

} // namespace testutil
