/*
 * Prepares TCP sockets, connects and receives with limits on the waiting, and opens listeners.
 * configSocket sets the options, among them the receive time-out that recvfrom_timeout_blk depends
 * on to wake up and count. connect_timeout switches the socket to non-blocking, starts the
 * connect, waits in poll and then asks the socket for the outcome. Where clean-up calls could
 * overwrite errno, it is saved first and put back for the caller.
 */
#include "SocketUtils.h"

#include "Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

// The disposition belongs to the whole process, not to one socket, so repeating the call for each
// socket changes nothing further.
void ignoreSigPipe()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

namespace {

void setBufferSize(int socket, int option, const char *name)
{
    // The first size the kernel accepts wins: 1024 KiB, then 960, 896 and so on down to 256. When
    // all are refused the socket still works with its default, so this is logged and not returned
    // as a failure.
    for (int size = 1 << 20; size >= 256 * 1024; size -= 64 * 1024) {
        if (setsockopt(socket, SOL_SOCKET, option, &size, sizeof(size)) == 0)
            return;
    }
    VLOG("WARN: configSocket: failed to set setsockopt(%s). Leaving the default buffer size", name);
}

} // namespace

bool configSocket(int socket, const struct timeval *receiveTimeout)
{
    ignoreSigPipe();
    setBufferSize(socket, SO_SNDBUF, "SO_SNDBUF");
    setBufferSize(socket, SO_RCVBUF, "SO_RCVBUF");
    int one = 1;
    int res = setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (res != 0) {
        VLOG("ERROR: configSocket: setsockopt(TCP_NODELAY) failed; res = %d, error = '%s'", res, strerror(errno));
        return false;
    }
    // With this set, a receive that waits too long fails with EAGAIN; without it a blocking
    // receive may wait without end.
    if (receiveTimeout) {
        res = setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, receiveTimeout, sizeof(*receiveTimeout));
        if (res != 0) {
            VLOG("ERROR: configSocket: setsockopt: failed to set setsockopt(SO_RCVTIMEO); res = %d, error = '%s'", res,
                 strerror(errno));
            return false;
        }
    }
    return true;
}

int setNonBlocking(int fd)
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop others such as O_APPEND.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int setBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int connect_timeout(int socket, const struct sockaddr *address, socklen_t length, int timeoutSeconds,
                    bool stayNonBlocking)
{
    if (setNonBlocking(socket) < 0)
        VLOG("ERROR: Error setting non-blocking on handle %d", socket);
    int res = connect(socket, address, length);
    // An interrupted connect goes on in the background just like one in progress, so both are
    // awaited with poll and connect is not called a second time.
    bool inProgress = res != 0 && (errno == EINPROGRESS || errno == EINTR);
    if (res != 0 && !inProgress) {
        VLOG("ERROR: connect_timeout: errno = %s", strerror(errno));
        return -1;
    }
    // Runs once the attempt is decided or given up. Its fcntl calls and log line may change errno,
    // so the error paths set errno after it.
    auto restoreBlocking = [&] {
        if (!stayNonBlocking && setBlocking(socket) < 0)
            VLOG("ERROR: Error setting blocking on handle %d", socket);
    };
    if (!inProgress) {
        restoreBlocking();
        return 0;
    }
    struct pollfd p = {socket, POLLIN | POLLOUT, 0};
    // poll counts in milliseconds: 5 seconds become 5000, while 0 or a negative value becomes -1,
    // which waits without limit.
    int timeoutMs = timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1;
    for (;;) {
        res = poll(&p, 1, timeoutMs);
        if (res >= 0)
            break;
        if (errno != EINTR && errno != EINPROGRESS) {
            int err = errno;
            VLOG("ERROR: connect_timeout: res = %d, errno = %s", res, strerror(err));
            restoreBlocking();
            errno = err;
            return -1;
        }
    }
    if (res == 0) {
        restoreBlocking();
        errno = ETIMEDOUT;
        return -1;
    }
    // poll only tells that the attempt has ended, not how. SO_ERROR holds the result: 0 when
    // connected, otherwise the error code, such as ECONNREFUSED.
    int pending = 0;
    socklen_t pendingLength = sizeof(pending);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0) {
        int err = errno;
        restoreBlocking();
        errno = err;
        return -1;
    }
    restoreBlocking();
    if (pending != 0) {
        VLOG("ERROR: connect_timeout had error %s", strerror(pending));
        errno = pending;
        return -1;
    }
    return 0;
}

int recvfrom_timeout_blk(int socket, uint8_t *buffer, int size, int flags, struct sockaddr *from, int timeouts)
{
    int failures = 0;
    for (;;) {
        // Set again for each attempt, because recvfrom writes the actual address length into it.
        socklen_t fromLength = 16;
        ssize_t n = recvfrom(socket, buffer, size_t(size), flags, from, from ? &fromLength : nullptr);
        if (n >= 0)
            return int(n);
        // With timeouts = 2, two failed attempts are retried and the third returns -1; with 0 the
        // first failure is final.
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || failures >= timeouts) {
            if (timeouts > 0)
                VLOG("ERROR: recvfrom_timeout_blk: giving up after %d timeouts", timeouts);
            return -1;
        }
        failures++;
    }
}

int close_socket(int socket, bool doShutdown)
{
    // A failed shutdown, for example on a peer that is already gone, is only logged, since the
    // descriptor must be closed all the same.
    if (doShutdown && shutdown(socket, SHUT_RDWR) != 0)
        VLOG("ERROR: close_socket: failed to shutdown socket: %s", strerror(errno));
    int res = close(socket);
    if (res != 0)
        VLOG("ERROR: close_socket: failed to close socket: %s", strerror(errno));
    return res;
}

int listenTcp(const char *address, uint16_t port, int backlog)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton answers 0 for malformed text without setting errno, so EINVAL is supplied here.
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

uint16_t localPort(int socket)
{
    struct sockaddr_in sa;
    socklen_t length = sizeof(sa);
    // After listenTcp with port 0, this is how the caller learns which port the system chose.
    if (getsockname(socket, reinterpret_cast<struct sockaddr *>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}
