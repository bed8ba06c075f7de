// Socket helpers shared by every network part: the same set-up for every TCP
// socket, a connect with a time-out, a receive with a bounded number of
// time-outs, and a close with an optional shutdown. They hold no state; errno
// survives every log line.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>

// Writes to a closed peer return EPIPE instead of ending the process.
void ignoreSigPipe();

// Large kernel buffers (1 MiB, stepping down by 64 KiB to 256 KiB), no Nagle
// delay, and the receive time-out when given. False when TCP_NODELAY or the
// time-out cannot be set.
bool configSocket(int socket, const struct timeval *receiveTimeout);

// O_NONBLOCK added or removed; the fcntl result (-1 on failure).
int setNonBlocking(int fd);
int setBlocking(int fd);

// Connects within timeoutSeconds (0: no limit). 0 when connected; -1 with errno
// set otherwise (ETIMEDOUT after the time-out). The socket is never closed
// here, whatever the outcome: the caller owns it and closes it once.
int connect_timeout(int socket, const struct sockaddr *address, socklen_t length, int timeoutSeconds,
                    bool stayNonBlocking);

// recvfrom that retries EAGAIN (the socket's receive time-out) up to `timeouts`
// times and EINTR while fewer than `timeouts` attempts failed. The byte count,
// or -1 when another error happens or the retries run out.
int recvfrom_timeout_blk(int socket, uint8_t *buffer, int size, int flags, struct sockaddr *from, int timeouts);

// shutdown(SHUT_RDWR) first when asked; close's result.
int close_socket(int socket, bool doShutdown);

// A listening TCP socket on the IPv4 address `address` (dotted text) and
// `port`; port 0 lets the system choose. -1 with errno on failure.
int listenTcp(const char *address, uint16_t port, int backlog);
// The local port of a bound socket, 0 on failure.
uint16_t localPort(int socket);
