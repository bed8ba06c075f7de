/*
 * Gives tests a temporary folder that removes itself, whole-file reads and writes, byte
 * generators, a command runner and hex and path helpers. The generators depend on size and seed
 * alone, so a test sees the same data on each run. runCommand feeds standard input and drains both
 * outputs in one poll loop, so that neither process waits for good on a full pipe.
 */
#include "TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorrel-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // With an error code, a failed removal is ignored instead of thrown, which would end the
    // program from a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string; callers who care about the difference
    // use fileExists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

bool fileExists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(rng());
    return v;
}

std::vector<uint8_t> textBytes(size_t n, uint32_t seed)
{
    static const char *words[] = {"the", "virtual", "machine", "disk", "of", "a", "repository", "chunk",
                                  "and", "file", "system", "mount", "device", "to", "in", "sync",
                                  "revision", "block", "data", "is", "with", "handle", "tree", "node"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    // The loop can pass n by at most the longest word and its separator, 10 + 1 bytes, so 16 spare
    // bytes avoid a reallocation before the cut to n.
    v.reserve(n + 16);
    while (v.size() < n) {
        const char *w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        v.insert(v.end(), w, w + strlen(w));
        v.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

CommandResult runCommand(const std::vector<std::string> &argv, const std::string &input)
{
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child has to drop its copy of the input pipe's write end, or its standard input
        // would never reach end of file.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Without closing the child's ends here, the reads below would not see end of file when the
    // child is done.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    CommandResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    // No input means end of file for the child right away.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large input could stall here while the child itself waits for its
        // output to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // Runs until both outputs reached end of file and the input is finished, so there is at least
    // one descriptor to poll.
    while (outOpen || errOpen || inFd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (outOpen)
            fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {errPipe[0], POLLIN, 0};
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0)
            break;
        for (int i = 0; i < n; i++) {
            // Any event counts, since a hangup may come as POLLHUP without POLLIN; the read below
            // then returns 0 and closes that side.
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += size_t(w);
                // Closing after the last byte tells the child that its input is complete; after a
                // write error the rest is dropped.
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof(buf));
            bool isOut = fds[i].fd == outPipe[0];
            if (r <= 0) {
                (isOut ? outOpen : errOpen) = false;
            } else {
                (isOut ? result.out : result.err).append(buf, size_t(r));
            }
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention: a child killed by signal 9 gives 137, and one that could not
    // be executed gives 127.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string toHex(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> v;
    // Takes whole pairs, so an odd last digit is ignored: "abc" gives the one byte 0xAB. stoi
    // throws when a pair does not start with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

std::string builtProgram(const std::string &relative)
{
    return std::string(VORREL_BUILD_DIR) + "/" + relative;
}

std::string sourcePath(const std::string &relative)
{
    return std::string(VORREL_SOURCE_DIR) + "/" + relative;
}

} // namespace testutil
