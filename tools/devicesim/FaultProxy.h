// The faults devicesim serve can play, between the computer and the device's
// own server. Each accepted connection gets a thread and its own connection
// to the server behind (on loopback); calls go through as they come, replies
// come back through the faults below. Nothing here knows a store: it sees
// frames only.
//
// A reply is what answers one call: one frame, or every frame of a list.
// Read replies are 50 (a chunk) and 58 (a handle revision). Faults apply to
// every connection, or with `conn` to the conn-th accepted only (1-based):
//  - delayMs: a read reply leaves that late (replies keep their order) while
//    further calls are taken in;
//  - failEvery: every n-th read reply becomes ok 0 with length 0;
//    corruptEvery: every n-th chunk reply carrying data has one data byte
//    flipped; errEvery: every n-th read reply becomes RPC_ERR 63;
//  - cutAfter: both sockets close once that many replies were sent;
//  - stallAfter / stallSeconds: after that many replies nothing more is sent
//    for that long (for ever when negative), then the held replies go;
//  - split: replies are written in pieces of that many bytes;
//  - readyPending: RPC_SRV_READY is answered 1 (pending) here, for ever.
//
// Counted over all connections: frames received from the computer, replies
// sent, and the most calls one connection had waiting for their reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ServeFaults {
    int conn = 0; // 0: every connection
    int delayMs = 0;
    uint64_t failEvery = 0, corruptEvery = 0, errEvery = 0;
    int64_t cutAfter = -1;
    int64_t stallAfter = -1;
    int stallSeconds = -1; // negative: for ever
    size_t split = 0;
    bool readyPending = false;
};

class FaultProxy {
public:
    // listener: a listening socket this object now owns; upstreamPort: the
    // server's port on 127.0.0.1.
    FaultProxy(const ServeFaults &faults, int listener, uint16_t upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // Accepts until stop(); returns at once (the work runs on threads).
    void start();
    // Closes every connection and joins every thread.
    void stop();

    uint64_t framesReceived() const { return frames_; }
    // Ends every stall, running or to come, of every proxy in the process
    // (async-signal-safe: the program calls it from its SIGUSR1 handler, so
    // a test ends a stall on an event of its own instead of a timer).
    static void releaseStalls();
    static bool stallsReleased() { return released_.load(); }
    uint64_t repliesServed() const { return replies_; }
    int maxInFlight() const { return maxInFlight_; }

    // One line per event a script waits for ("complete N"); called from the
    // connection threads, one at a time.
    std::function<void(const std::string &)> onLine;

private:
    class Pipe;
    void acceptLoop();
    void line(const std::string &text);
    void noteInFlight(int n);

    ServeFaults faults_;
    int listener_;
    uint16_t upstreamPort_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> frames_{0}, replies_{0};
    std::atomic<int> maxInFlight_{0};
    std::mutex lineMutex_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    int accepted_ = 0;
    static std::atomic<bool> released_;
};
