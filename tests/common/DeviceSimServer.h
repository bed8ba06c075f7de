// A `devicesim serve` process for the device-client tests: started over a
// repository with this computer's id and fault options, its output collected
// in a file; stop() sends SIGTERM and returns the exit code. The destructor
// stops a server still running.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil {

class DeviceSimServer {
public:
    DeviceSimServer() = default;
    ~DeviceSimServer();
    DeviceSimServer(const DeviceSimServer &) = delete;
    DeviceSimServer &operator=(const DeviceSimServer &) = delete;

    // Starts the server and waits (up to 10 s) for its port line; false when
    // none came (output() says why).
    bool start(const std::string &repo, const std::string &computerID, const std::vector<std::string> &options,
               const std::string &folder);
    int port() const { return port_; }
    // SIGTERM, then the exit code (-1: killed by a signal or not running).
    int stop();
    // SIGUSR1: the server's stalls (--stall-after) end, those to come too.
    void releaseStalls() const;
    // Everything printed so far (stdout, then stderr).
    std::string output() const;
    // Waits (up to waitMs) until a line equal to `line` was printed.
    bool waitForLine(const std::string &line, int waitMs = 60000) const;
    // The number of a "received N frames" line, or "served N replies, max
    // in flight M" (-1 when the line is missing).
    long receivedFrames() const;
    long servedReplies() const;
    long maxInFlight() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_, err_;
};

} // namespace testutil
