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
#include <unistd.h>

namespace {

constexpr int kPollTimeoutMs = 500;
constexpr int kBacklog = 64;
constexpr int kAcceptsPerTurn = 16;

} // namespace

GenericTcpServer::GenericTcpServer(HandlerFactory factory, std::string listenAddress)
    : factory_(std::move(factory)), listenAddress_(std::move(listenAddress))
{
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
    if (fd < 0) {
        VLOG("ERROR: GenericTcpServer: cannot listen on %s: %s", wanted.c_str(), strerror(errno));
        return;
    }
    setNonBlocking(fd);
    extraListener_ = fd;
    extraListenAddress_ = wanted;
}

void GenericTcpServer::acceptAll(int listener, std::vector<std::unique_ptr<TcpHandler>> &handlers)
{
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        sockaddr_in peer;
        socklen_t length = sizeof(peer);
        int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EPROTO &&
                errno != EINTR)
                VLOG("ERROR: GenericTcpServer::start - Error in accepting new connection: %s", strerror(errno));
            return;
        }
        if (!validatePeer(peer)) {
            close_socket(fd, false);
            continue;
        }
        std::unique_ptr<TcpHandler> handler = factory_(fd, peer);
        if (!handler) {
            close_socket(fd, false);
            continue;
        }
        handlers.push_back(std::move(handler));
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
    std::vector<std::unique_ptr<TcpHandler>> handlers;
    std::vector<pollfd> fds;
    while (!stopRequested_.load()) {
        syncExtraListener();
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        fds.push_back({extraListener_, short(extraListener_ >= 0 ? POLLIN : 0), 0});
        bool busy = false;
        for (auto &h : handlers) {
            fds.push_back({h->getSocket(), h->pollEvents(), 0});
            busy = busy || h->hasWork();
        }
        int n = poll(fds.data(), nfds_t(fds.size()), busy ? 0 : kPollTimeoutMs);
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
        size_t existing = handlers.size();
        if (fds[1].revents & POLLIN)
            acceptAll(listener_, handlers);
        if (extraListener_ >= 0 && (fds[2].revents & POLLIN))
            acceptAll(extraListener_, handlers);
        // Every handler gets its pass; the ones that ask to close are closed
        // before the next one runs and deleted after the pass.
        std::vector<size_t> closing;
        for (size_t i = 0; i < handlers.size(); i++) {
            short revents = i < existing ? fds[3 + i].revents : 0;
            if (handlers[i]->process(revents) == HANDLER_CLOSING) {
                handlers[i]->onClose();
                handlers[i]->close();
                closing.push_back(i);
            }
        }
        for (auto it = closing.rbegin(); it != closing.rend(); ++it)
            handlers.erase(handlers.begin() + long(*it));
        // Rotate the order of service by one each turn in which something happened.
        if (n > 0 && handlers.size() > 1)
            std::rotate(handlers.begin(), handlers.begin() + 1, handlers.end());
    }
    for (auto &h : handlers) {
        h->onClose();
        h->close();
    }
    handlers.clear();
    closeListeners();
    running_.store(false);
    stopped_.store(true);
}

void GenericTcpServer::stop()
{
    stopRequested_.store(true);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof(one));
    }
    for (int i = 0; i < 5000 && !stopped_.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stopped_.load())
        VLOG("ERROR: GenericTcpServer::stop() - timed out while waiting for server to stop");
}
