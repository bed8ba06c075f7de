// The management server: a GenericTcpServer on 127.0.0.1 only (no peer
// address is ever admitted, allowAnyIp stays clear) whose connections are
// NonGuiMngRpcSession handlers of one ManagementChannel. Ordinary client
// ports are allowed (requireReservedPort cleared): what keeps other users
// out is the owner check.
//
// Peer check: a connection is served only when the socket at its other end
// belongs to this program's user. The kernel's socket table names the owner
// of a loopback TCP socket: the uid column of /proc/net/tcp (or tcp6, for a
// client on an IPv4-mapped address) on the line whose local address is the
// peer's and whose remote address is ours. Any other connection (another
// uid, or no such line) is closed before a byte is read, and logged with its
// address and uid.
//
// Threads: start() runs the loop on a thread of its own; stop() from any
// thread. The channel's commands are answered on the loop's thread.
#pragma once

#include "GenericTcpServer.h"

#include <netinet/in.h>
#include <sys/types.h>
#include <thread>

class ManagementChannel;

class ManagementServer {
public:
    explicit ManagementServer(ManagementChannel &channel);
    // stop()
    ~ManagementServer();

    // Binds 127.0.0.1:port (0: any free port; a taken port: the next free
    // one up) and starts the loop's thread. The port bound, 0 on failure.
    int start(int port);
    void stop();
    int port() const { return server_.port(); }

    // The uid owning the TCP socket whose local end is `peer` and remote end
    // `local`; -1 when the kernel's table has no such socket.
    static long socketOwner(const sockaddr_in &peer, const sockaddr_in &local);

private:
    std::unique_ptr<TcpHandler> accept(int socket, const sockaddr_in &peer);

    ManagementChannel &channel_;
    GenericTcpServer server_;
    std::thread thread_;
};
