/*
 * Admits loopback connections to the management channel by the uid that owns the peer's socket.
 * The accept callback given to the generic server turns both ends of a connection into the text
 * form of the kernel's TCP tables, looks for the matching line, and returns a session or null.
 * start() binds on the caller's thread before the loop gets a thread of its own; stop() ends the
 * loop and then joins that thread.
 */
#include "ManagementServer.h"

#include "Log.h"
#include "ManagementChannel.h"
#include "NonGuiMngRpcSession.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// "0100007F:1F90" for 127.0.0.1:8080 (the address word as the kernel prints
// it, in memory order, then the port).
std::string tableAddress(const sockaddr_in &a, bool mapped)
{
    char text[64];
    // tcp6 lists an IPv4-mapped address as four words. FFFF0000 is the ::ffff: prefix word as a
    // little-endian host prints it, just as 0100007F is 127.0.0.1.
    if (mapped)
        std::snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", unsigned(a.sin_addr.s_addr),
                      unsigned(ntohs(a.sin_port)));
    else
        std::snprintf(text, sizeof text, "%08X:%04X", unsigned(a.sin_addr.s_addr), unsigned(ntohs(a.sin_port)));
    return text;
}

// The uid of the first line matching both ends, or -1. A table that cannot be opened fails the
// first getline and so also gives -1.
long ownerIn(const char *table, const std::string &localText, const std::string &remoteText)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        long uid = -1;
        // The uid is the eighth column: the two queue sizes are joined by a colon into one token,
        // and so are the timer's parts. A line that does not parse that far is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // A TIME_WAIT entry is printed with uid 0 whoever owned the socket, so its uid says
        // nothing about the client.
        if (local == localText && remote == remoteText && state != "06") // 06: TIME_WAIT
            return uid;
    }
    return -1;
}

} // namespace

ManagementServer::ManagementServer(ManagementChannel &channel)
    : channel_(channel),
      server_([this](int socket, const sockaddr_in &peer) { return accept(socket, peer); }, "127.0.0.1")
{
    server_.setAllowAnyIp(false);
    server_.setRequireReservedPort(false);
}

ManagementServer::~ManagementServer()
{
    stop();
}

long ManagementServer::socketOwner(const sockaddr_in &peer, const sockaddr_in &local)
{
    long uid = ownerIn("/proc/net/tcp", tableAddress(peer, false), tableAddress(local, false));
    if (uid < 0)
        uid = ownerIn("/proc/net/tcp6", tableAddress(peer, true), tableAddress(local, true));
    return uid;
}

std::unique_ptr<TcpHandler> ManagementServer::accept(int socket, const sockaddr_in &peer)
{
    char address[64] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    long uid = -1;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) == 0 && local.sin_family == AF_INET)
        uid = socketOwner(peer, local);
    // uid is still -1 when getsockname failed or neither table had the socket, so an owner that
    // cannot be established is refused like a foreign one.
    if (uid < 0 || uid != long(::geteuid())) {
        VLOG("ERROR: ManagementServer - refused the connection from %s:%u: its socket belongs to uid %ld, not %u",
             address, unsigned(ntohs(peer.sin_port)), uid, unsigned(::geteuid()));
        return nullptr;
    }
    return std::make_unique<NonGuiMngRpcSession>(socket, address, channel_);
}

int ManagementServer::start(int port)
{
    // The thread stays joinable until stop(), so a second start() only reports the port in use.
    if (thread_.joinable())
        return server_.port();
    // Binding first lets a failure return 0 with no thread to clean up.
    int bound = server_.init(port);
    if (bound == 0)
        return 0;
    thread_ = std::thread([this] { server_.start(); });
    VLOG("INFO: ManagementServer - listening on 127.0.0.1:%d", bound);
    return bound;
}

void ManagementServer::stop()
{
    // The loop has to be told to end before the join, which would otherwise wait on it. Without a
    // started thread the join is skipped.
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}
