/*
 * Runs the simulator as a child process and learns about it only by rereading the files that take
 * its stdout and stderr. start() must come first: it sets the process id and the file names the
 * other methods use. A positive id means there is a child to signal and reap, while the file names
 * outlive stop(), so output and counters can still be read afterwards.
 */
#include "DeviceSimServer.h"

#include "Spawn.h"
#include "TestUtil.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testutil {

namespace {

// Takes the first line that begins with the prefix. The conversion stops at the first non-digit,
// so "received 12 frames" gives 12.
long numberAfter(const std::string &text, const std::string &prefix)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

} // namespace

DeviceSimServer::~DeviceSimServer() { stop(); }

bool DeviceSimServer::start(const std::string &repo, const std::string &computerID,
                            const std::vector<std::string> &options, const std::string &folder)
{
    std::vector<std::string> args = {builtProgram("tools/devicesim/devicesim"), "serve", repo, "--computer-id",
                                     computerID};
    args.insert(args.end(), options.begin(), options.end());
    // Together with the process id this keeps the files of several servers in one folder apart.
    static int serial = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out_ = folder + "/devicesim-" + tag + ".out";
    err_ = folder + "/devicesim-" + tag + ".err";
    port_ = 0;
    pid_ = spawnToFiles(args, out_, err_);
    if (pid_ < 0)
        return false;
    for (int i = 0; i < 1000; i++) {
        long p = fileExists(out_) ? numberAfter(readFile(out_), "port ") : -1;
        // The newline shows that a line is complete: half of "port 5123" could read as 51.
        if (p > 0 && readFile(out_).find('\n') != std::string::npos) {
            port_ = int(p);
            return true;
        }
        int status = 0;
        // The child has exited and is reaped here, so its id must be forgotten before stop() could
        // signal it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int DeviceSimServer::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DeviceSimServer::releaseStalls() const
{
    if (pid_ > 0)
        ::kill(pid_, SIGUSR1);
}

std::string DeviceSimServer::output() const
{
    std::string text;
    if (!out_.empty() && fileExists(out_))
        text += readFile(out_);
    if (!err_.empty() && fileExists(err_))
        text += readFile(err_);
    return text;
}

bool DeviceSimServer::waitForLine(const std::string &line, int waitMs) const
{
    for (int waited = 0;; waited += 10) {
        std::istringstream in(fileExists(out_) ? readFile(out_) : "");
        for (std::string l; std::getline(in, l);)
            if (l == line)
                return true;
        // Tested after the search, so a wait of 0 still looks once.
        if (waited >= waitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long DeviceSimServer::receivedFrames() const { return numberAfter(output(), "received "); }
long DeviceSimServer::servedReplies() const { return numberAfter(output(), "served "); }

long DeviceSimServer::maxInFlight() const
{
    std::string text = output();
    size_t at = text.find("max in flight ");
    // 14 is the length of the searched text, which sits in the middle of its line.
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 14));
}

} // namespace testutil
