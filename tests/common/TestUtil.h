// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &data);
bool fileExists(const std::string &path);
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed);
// Text-like bytes: words from a small vocabulary, compressible like prose.
std::vector<uint8_t> textBytes(size_t n, uint32_t seed);

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs argv (no shell), feeding `input` on stdin.
CommandResult runCommand(const std::vector<std::string> &argv, const std::string &input = "");

std::string toHex(const uint8_t *data, size_t n);
std::vector<uint8_t> fromHex(const std::string &hex);

// Path of a built program (e.g. "tools/repotool/repotool") inside the build tree.
std::string builtProgram(const std::string &relative);
// Path of a file inside the source tree.
std::string sourcePath(const std::string &relative);

// Polls `done` every 2 ms until it holds (true) or `wait` has passed (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds wait = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testutil
