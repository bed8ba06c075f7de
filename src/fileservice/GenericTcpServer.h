// A small single-threaded TCP server: listening sockets and a list of
// connection handlers driven by one poll loop on the thread that calls start.
//
// Who may connect: while allowAnyIp is set (it starts clear) every peer; else
// the loopback addresses 127.0.0.1 and 127.0.1.1 from a reserved source port
// (below 1024) when requireReservedPort is set (from any port otherwise), and
// the one admitted peer address from any port. A refused connection is closed
// at once and logged with the peer's address.
//
// Where it listens: on the listen address given to init (127.0.0.1 unless the
// owner says otherwise), and while a peer is admitted also on the local
// address of that peer's link, when it differs. Never on every address.
//
// Limits (Limits, set before start): connections in all and per peer
// address, and the bytes all handlers hold for requests not yet whole. When a
// new connection would pass a count, the oldest connection (of that address,
// for the per-address count) that never sent a whole request is closed to make
// room, else the new one is refused; when the held bytes pass their cap, the
// oldest connections holding such bytes are closed, those never served first.
// Out of descriptors, waiting peers are accepted and closed at once through a
// reserved descriptor (else the listener rests a second), and a repeated accept
// error is logged once per interval with its count. withdraw closes the
// withdrawn peer's open connections too.
//
// Threads: init, start and the handlers run on one thread; stop, admit,
// withdraw and the setters may be called from any other thread. stop wakes the
// loop at once and waits for it to close everything (at most 5 s).
#pragma once

#include "TcpHandler.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

class GenericTcpServer {
public:
    // Makes the handler of one accepted socket; the server owns the result.
    using HandlerFactory = std::function<std::unique_ptr<TcpHandler>(int socket, const sockaddr_in &peer)>;

    struct Limits {
        size_t maxConnections = 128;
        size_t maxPerAddress = 64;
        size_t maxPendingBytes = size_t(32) << 20;
    };

    explicit GenericTcpServer(HandlerFactory factory, std::string listenAddress = "127.0.0.1");
    ~GenericTcpServer();
    GenericTcpServer(const GenericTcpServer &) = delete;
    GenericTcpServer &operator=(const GenericTcpServer &) = delete;

    // Binds the port, or the next one up while the port is in use (up to
    // 65535); port 0 lets the system choose. The port bound, 0 on failure.
    int init(int port);
    // Runs the loop until stop; closes every handler and listener on the way out.
    void start();
    // Asks the loop to end and waits for it (at most 5 s). Safe before start,
    // after it, and from any thread; a stop before start makes start return at once.
    void stop();

    int port() const { return port_.load(); }
    bool isRunning() const { return running_.load(); }

    // Before start.
    void setLimits(const Limits &limits) { limits_ = limits; }
    const Limits &limits() const { return limits_; }
    // Accepted connections shed or refused by the limits, and peers accepted
    // and closed for want of a descriptor (read from any thread).
    uint64_t shedCount() const { return shed_.load(); }

    void setAllowAnyIp(bool allow) { allowAnyIp_.store(allow); }
    void setRequireReservedPort(bool require) { requireReservedPort_.store(require); }
    // Admits one peer address besides loopback; localAddress is this side's
    // address of the link to it (also listened on while admitted; empty: none).
    void admit(const std::string &peerAddress, const std::string &localAddress = "");
    void withdraw();
    std::string admittedPeer() const;

    // Whether the peer may stay (the policy above).
    bool validatePeer(const sockaddr_in &peer) const;
    static bool getClientIpAddress(std::string &out, const sockaddr_in &peer);

private:
    struct Connection {
        std::unique_ptr<TcpHandler> handler;
        sockaddr_in peer;
        std::string address;
        uint64_t sequence;
    };
    using Connections = std::vector<Connection>;

    void acceptAll(int listener, Connections &connections);
    // Makes room for one more connection from address; false: refuse it.
    bool makeRoom(Connections &connections, const std::string &address);
    void shedPending(Connections &connections);
    void dropWithdrawn(Connections &connections);
    static void closeAt(Connections &connections, size_t index);
    void noteAcceptError(int err);
    void syncExtraListener();
    void closeListeners();

    HandlerFactory factory_;
    std::string listenAddress_;
    int listener_ = -1;
    int extraListener_ = -1;
    std::string extraListenAddress_; // the address extraListener_ is bound to
    int wakeFd_ = -1;
    std::atomic<int> port_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stopped_{true};
    std::atomic<bool> allowAnyIp_{false};
    std::atomic<bool> requireReservedPort_{true};
    mutable std::mutex admitMutex_;
    std::string admittedPeer_;
    std::string admittedLocal_;
    Limits limits_;
    uint64_t nextSequence_ = 0;
    std::atomic<uint64_t> shed_{0};
    std::atomic<bool> recheckPeers_{false};
    int reserveFd_ = -1;
    std::chrono::steady_clock::time_point listenerRestsUntil_{};
    std::chrono::steady_clock::time_point lastAcceptLog_{};
    int lastAcceptErrno_ = 0;
    uint64_t acceptErrors_ = 0;
};
