/*
 * Accepts TCP connections and serves them from one poll loop on the thread that calls start. A
 * turn brings the second listener and the open connections in line with admit and withdraw, polls,
 * gives each connection one pass of its handler, then accepts new ones and sheds those that hold
 * too much. The connection list is local to start, so only that thread touches it; other threads
 * reach the loop through atomics, the strings under admitMutex_ and a write to wakeFd_. init must
 * have opened the listener before start, which otherwise returns at once.
 */
#include "GenericTcpServer.h"

#include "Log.h"
#include "SocketUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kPollTimeoutMs = 500;
constexpr int kBacklog = 64;
// One turn takes at most this many connections per listener, so a burst of connects cannot hold up
// the handlers; the rest wait in the backlog and poll reports the listener again.
constexpr int kAcceptsPerTurn = 16;
constexpr auto kListenerRest = std::chrono::seconds(1);
constexpr auto kAcceptLogInterval = std::chrono::seconds(10);

} // namespace

GenericTcpServer::GenericTcpServer(HandlerFactory factory, std::string listenAddress)
    : factory_(std::move(factory)), listenAddress_(std::move(listenAddress))
{
    // Nonblocking, so neither a waker nor the loop's read can stall on it. On failure it stays -1,
    // which poll skips and the writers test for.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

GenericTcpServer::~GenericTcpServer()
{
    stop();
    closeListeners();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

int GenericTcpServer::init(int port)
{
    stopRequested_.store(false);
    if (listener_ >= 0)
        return port_.load();
    if (port < 0 || port > 65535)
        return 0;
    for (;;) {
        int fd = listenTcp(listenAddress_.c_str(), uint16_t(port), kBacklog);
        if (fd >= 0) {
            if (setNonBlocking(fd) < 0)
                VLOG("ERROR: Error setting fcntl on handle %d", fd);
            listener_ = fd;
            port_.store(localPort(fd));
            VLOG("GenericTcpServer::init() - Socket ready - portno=%d", port_.load());
            return port_.load();
        }
        // Only a port in use moves the search on: with 2049 and 2050 taken, init(2049) binds 2051
        // and returns that. Other errors end it, and port 0 has no next one.
        if (errno != EADDRINUSE || port == 0 || port >= 65535) {
            VLOG("ERROR: Error opening socket: %s", strerror(errno));
            return 0;
        }
        port++;
    }
}

void GenericTcpServer::closeListeners()
{
    if (listener_ >= 0)
        close_socket(listener_, false);
    if (extraListener_ >= 0)
        close_socket(extraListener_, false);
    listener_ = extraListener_ = -1;
    extraListenAddress_.clear();
}

bool GenericTcpServer::getClientIpAddress(std::string &out, const sockaddr_in &peer)
{
    char text[64];
    if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) == nullptr)
        return false;
    out = text;
    return true;
}

bool GenericTcpServer::validatePeer(const sockaddr_in &peer) const
{
    if (allowAnyIp_.load())
        return true;
    std::string address;
    if (!getClientIpAddress(address, peer)) {
        VLOG("ERROR: GenericTcpServer::start - could not get socket's ip address");
        return false;
    }
    if (address == admittedPeer())
        return true;
    if (address == "127.0.0.1" || address == "127.0.1.1") {
        if (!requireReservedPort_.load() || ntohs(peer.sin_port) < 1024)
            return true;
        VLOG("GenericTcpServer::start - WARN - connection not allowed from unprivileged port %d of %s",
             ntohs(peer.sin_port), address.c_str());
        return false;
    }
    VLOG("GenericTcpServer::start - WARN - connection not allowed for ip: %s", address.c_str());
    return false;
}

// Replaces the former admission, as one peer is held at a time, and ends an earlier allowAnyIp.
// The write to wakeFd_ lets the loop adjust its second listener now instead of at the next
// timeout.
void GenericTcpServer::admit(const std::string &peerAddress, const std::string &localAddress)
{
    {
        std::lock_guard<std::mutex> lock(admitMutex_);
        admittedPeer_ = peerAddress;
        admittedLocal_ = localAddress;
    }
    allowAnyIp_.store(false);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof(one));
    }
}

void GenericTcpServer::withdraw()
{
    recheckPeers_.store(true);
    admit("", "");
}

std::string GenericTcpServer::admittedPeer() const
{
    std::lock_guard<std::mutex> lock(admitMutex_);
    return admittedPeer_;
}

// Listens on the admitted link's local address while there is one (and it is
// not the main listen address); stops listening there once it is withdrawn.
void GenericTcpServer::syncExtraListener()
{
    std::string wanted;
    {
        std::lock_guard<std::mutex> lock(admitMutex_);
        wanted = admittedLocal_;
    }
    if (wanted == listenAddress_)
        wanted.clear();
    if (wanted == extraListenAddress_)
        return;
    if (extraListener_ >= 0)
        close_socket(extraListener_, false);
    extraListener_ = -1;
    extraListenAddress_.clear();
    if (wanted.empty() || port_.load() == 0)
        return;
    int fd = listenTcp(wanted.c_str(), uint16_t(port_.load()), kBacklog);
    // extraListenAddress_ stays empty on failure, so later turns try again for as long as the
    // address stays admitted.
    if (fd < 0) {
        VLOG("ERROR: GenericTcpServer: cannot listen on %s: %s", wanted.c_str(), strerror(errno));
        return;
    }
    setNonBlocking(fd);
    extraListener_ = fd;
    extraListenAddress_ = wanted;
}

// A new errno is logged at once, a repeated one once per interval. Say EMFILE is logged at 0 s:
// repeats at 3 s and 6 s are only counted, and one at 11 s is logged as 3 times.
void GenericTcpServer::noteAcceptError(int err)
{
    acceptErrors_++;
    auto now = std::chrono::steady_clock::now();
    if (err == lastAcceptErrno_ && now - lastAcceptLog_ < kAcceptLogInterval)
        return;
    VLOG("ERROR: GenericTcpServer::start - Error in accepting new connection: %s (%llu time(s) since the last report)",
         strerror(err), static_cast<unsigned long long>(acceptErrors_));
    acceptErrors_ = 0;
    lastAcceptErrno_ = err;
    lastAcceptLog_ = now;
}

void GenericTcpServer::closeAt(Connections &connections, size_t index)
{
    connections[index].handler->onClose();
    connections[index].handler->close();
    connections.erase(connections.begin() + long(index));
}

// Each round closes one connection and counts again, because both limits may be reached at once.
// With 128 open, 64 of them from this address, and the default limits, the first round may close a
// connection of another address; 127 and 64 remain, so a second round takes one of this address.
bool GenericTcpServer::makeRoom(Connections &connections, const std::string &address)
{
    for (;;) {
        size_t sameAddress = 0;
        for (const Connection &c : connections)
            sameAddress += c.address == address ? 1 : 0;
        bool overAll = connections.size() >= limits_.maxConnections;
        bool overAddress = sameAddress >= limits_.maxPerAddress;
        if (!overAll && !overAddress)
            return true;
        // The oldest connection that never sent a whole request (of this
        // address when that is the count reached) goes.
        size_t victim = connections.size();
        for (size_t i = 0; i < connections.size(); i++) {
            const Connection &c = connections[i];
            if (c.handler->servedAny() || (!overAll && c.address != address))
                continue;
            // Age is read from sequence and not from the index, since start rotates the list.
            if (victim == connections.size() || c.sequence < connections[victim].sequence)
                victim = i;
        }
        if (victim == connections.size())
            return false;
        VLOG("GenericTcpServer: connection limit reached; closing the oldest idle connection of %s",
             connections[victim].address.c_str());
        closeAt(connections, victim);
        shed_++;
    }
}

// Unlike makeRoom, this may also close connections that have been served. Those holding no bytes
// are passed over, as closing them would free nothing; each round removes a holder, so the loop
// ends.
void GenericTcpServer::shedPending(Connections &connections)
{
    for (;;) {
        size_t total = 0;
        for (const Connection &c : connections)
            total += c.handler->pendingBytes();
        if (total <= limits_.maxPendingBytes)
            return;
        // Oldest holder first, those never served before those that were.
        size_t victim = connections.size();
        for (size_t i = 0; i < connections.size(); i++) {
            const Connection &c = connections[i];
            if (c.handler->pendingBytes() == 0)
                continue;
            if (victim == connections.size()) {
                victim = i;
                continue;
            }
            const Connection &v = connections[victim];
            // An unserved connection goes before a served one whatever their age; within one kind
            // the lower sequence goes. Unserved number 9 is closed before served number 2, and
            // served 2 before served 5.
            bool better = c.handler->servedAny() != v.handler->servedAny() ? !c.handler->servedAny()
                                                                             : c.sequence < v.sequence;
            if (better)
                victim = i;
        }
        if (victim == connections.size())
            return;
        VLOG("GenericTcpServer: %zu bytes of unfinished requests held; closing a connection of %s", total,
             connections[victim].address.c_str());
        closeAt(connections, victim);
        shed_++;
    }
}

void GenericTcpServer::dropWithdrawn(Connections &connections)
{
    if (!recheckPeers_.exchange(false))
        return;
    // Walks down from the end so that erasing index i leaves the lower ones as they were; testing
    // before the decrement keeps the unsigned index from wrapping.
    for (size_t i = connections.size(); i-- > 0;) {
        if (!validatePeer(connections[i].peer)) {
            VLOG("GenericTcpServer: closing a connection of withdrawn peer %s", connections[i].address.c_str());
            closeAt(connections, i);
        }
    }
}

void GenericTcpServer::acceptAll(int listener, Connections &connections)
{
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        sockaddr_in peer;
        socklen_t length = sizeof(peer);
        int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // Either nobody is waiting or just this one connect failed; neither calls for a log
            // line or a rest, and poll reports the listener again while peers wait.
            if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO || err == EINTR)
                return;
            noteAcceptError(err);
            if ((err == EMFILE || err == ENFILE) && reserveFd_ >= 0) {
                // Take the waiting peer with the reserved descriptor and close
                // it, so that the listener does not stay readable for nothing.
                ::close(reserveFd_);
                reserveFd_ = -1;
                int shedFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (shedFd >= 0) {
                    ::close(shedFd);
                    shed_++;
                }
                // Takes the reserve back for the next time. If the freed descriptor is gone by now
                // this fails, and the listener rests instead of going on.
                reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (shedFd >= 0 && reserveFd_ >= 0)
                    continue;
            }
            // Nothing else to do for now: the listener rests.
            listenerRestsUntil_ = std::chrono::steady_clock::now() + kListenerRest;
            return;
        }
        // Checked before makeRoom, so a peer that may not connect cannot push out one that may.
        if (!validatePeer(peer)) {
            close_socket(fd, false);
            continue;
        }
        std::string address;
        getClientIpAddress(address, peer);
        if (!makeRoom(connections, address)) {
            VLOG("GenericTcpServer: connection limit reached; refusing %s", address.c_str());
            close_socket(fd, false);
            shed_++;
            continue;
        }
        // A factory that returns null must leave fd open, since it is closed here.
        std::unique_ptr<TcpHandler> handler = factory_(fd, peer);
        if (!handler) {
            close_socket(fd, false);
            continue;
        }
        connections.push_back({std::move(handler), peer, address, nextSequence_++});
    }
}

void GenericTcpServer::start()
{
    if (listener_ < 0 || stopRequested_.load()) {
        stopped_.store(true);
        return;
    }
    stopped_.store(false);
    running_.store(true);
    if (reserveFd_ < 0)
        reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Connections connections;
    std::vector<pollfd> fds;
    while (!stopRequested_.load()) {
        syncExtraListener();
        dropWithdrawn(connections);
        auto now = std::chrono::steady_clock::now();
        bool resting = now < listenerRestsUntil_;
        short listen = resting ? 0 : POLLIN;
        fds.clear();
        // Slots 0, 1 and 2 are fixed, so connection i sits at 3 + i. poll ignores a negative
        // descriptor and sets its revents to 0, which lets the slots stay when wakeFd_ or
        // extraListener_ is -1.
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listener_, listen, 0});
        fds.push_back({extraListener_, short(extraListener_ >= 0 ? listen : 0), 0});
        bool busy = false;
        for (auto &c : connections) {
            fds.push_back({c.handler->getSocket(), c.handler->pollEvents(), 0});
            busy = busy || c.handler->hasWork();
        }
        int timeout = kPollTimeoutMs;
        if (resting) {
            // The cast rounds down, hence the added millisecond: 0.4 ms left gives 0, and poll
            // would spin until the rest ends.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(listenerRestsUntil_ - now).count();
            timeout = int(std::min<long long>(timeout, left + 1));
        }
        // With work already buffered in a handler, poll only looks and does not wait, because no
        // socket event would announce that work.
        int n = poll(fds.data(), nfds_t(fds.size()), busy ? 0 : timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            VLOG("ERROR: GenericTcpServer::start - poll failed: %s", strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof(count));
        }
        // Every existing connection gets its pass with its events; new ones
        // are accepted after, and shedding follows, so that indexes hold.
        std::vector<size_t> closing;
        for (size_t i = 0; i < connections.size(); i++) {
            short revents = fds[3 + i].revents;
            if (connections[i].handler->process(revents) == HANDLER_CLOSING) {
                connections[i].handler->onClose();
                connections[i].handler->close();
                closing.push_back(i);
            }
        }
        // The indexes were gathered in rising order, so erasing from the highest keeps the others
        // valid: of 1 and 4, 4 goes first and 1 still names the same connection.
        for (auto it = closing.rbegin(); it != closing.rend(); ++it)
            connections.erase(connections.begin() + long(*it));
        if (fds[1].revents & POLLIN)
            acceptAll(listener_, connections);
        if (extraListener_ >= 0 && (fds[2].revents & POLLIN))
            acceptAll(extraListener_, connections);
        shedPending(connections);
        // Rotate the order of service by one each turn in which something happened.
        if (n > 0 && connections.size() > 1)
            std::rotate(connections.begin(), connections.begin() + 1, connections.end());
    }
    for (auto &c : connections) {
        c.handler->onClose();
        c.handler->close();
    }
    connections.clear();
    closeListeners();
    if (reserveFd_ >= 0)
        ::close(reserveFd_);
    reserveFd_ = -1;
    running_.store(false);
    // Must come last: stop returns once it sees this, and the destructor then closes wakeFd_ and
    // the members go away.
    stopped_.store(true);
}

void GenericTcpServer::stop()
{
    stopRequested_.store(true);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof(one));
    }
    // stopped_ starts out true, so there is no wait when the loop never ran.
    for (int i = 0; i < 5000 && !stopped_.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stopped_.load())
        VLOG("ERROR: GenericTcpServer::stop() - timed out while waiting for server to stop");
}
