/*
 * Runs a LinkServer on a loopback port of the system's choosing and puts a FaultProxy in front of
 * it on the address given by the caller. start builds from the inside out: repository, store,
 * server with its record, server thread, then the proxy. When it returns false, the parts made so
 * far stay in place until stop, which the destructor also calls, takes them down.
 */
#include "DeviceServer.h"

#include "DeviceStore.h"
#include "LinkServer.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ServedStore.h"
#include "SessionStatus.h"
#include "SocketUtils.h"

#include <cerrno>
#include <cstring>
#include <thread>

using namespace devlink;

namespace {
void doNothingWithKey(int, const char *) {}
} // namespace

struct DeviceServer::Impl {
    std::unique_ptr<LocalClientFS> fs;
    std::unique_ptr<DeviceStore> store;
    // The server is given the addresses of host and served, so both must outlive it.
    HostAccessUtils host{};
    ServedStore served;
    std::unique_ptr<LinkServer> server;
    std::thread serverThread;
    std::unique_ptr<FaultProxy> proxy;
};

DeviceServer::DeviceServer() : impl_(std::make_unique<Impl>()) {}

DeviceServer::~DeviceServer()
{
    stop();
}

bool DeviceServer::start(const std::string &repo, const std::string &computerID, const std::string &listenAddress,
                         const ServeFaults &faults, std::string &error)
{
    Impl &s = *impl_;
    s.fs = std::make_unique<LocalClientFS>(repo.c_str());
    s.store = std::make_unique<DeviceStore>(s.fs.get());
    if (!s.store->isUsable()) {
        error = "not a repository: " + repo;
        return false;
    }
    s.host.deviceType = HostAccessUtils::kMobileDevice;
    s.host.writeKeyValNVFnPtr = doNothingWithKey;
    s.served.set(s.store.get());
    s.server = std::make_unique<LinkServer>(&s.host, &s.served);
    if (s.server->bind("127.0.0.1", 0) < 0) {
        error = "device server: " + s.server->bindError();
        return false;
    }
    RecordInfo record;
    record.guid = computerID;
    record.address = "127.0.0.1"; // the fault layer's end
    record.status = SYNCIF_AUTH_NONE;
    record.connectionType = SYNCIF_CONN_CONNECT;
    // The record is in place before the server thread and the listener exist, so the first
    // connection already finds it.
    s.server->keepRecord(record);
    s.serverThread = std::thread([&s] { s.server->run(); });
    int listener = listenTcp(listenAddress.c_str(), 0, 16);
    if (listener < 0) {
        error = "listen on " + listenAddress + ": " + strerror(errno);
        return false;
    }
    port_ = localPort(listener);
    s.proxy = std::make_unique<FaultProxy>(faults, listener, uint16_t(s.server->port()));
    // Set before the proxy starts, since its threads may report lines from then on.
    s.proxy->onLine = [this](const std::string &line) {
        if (onLine)
            onLine(line);
    };
    s.proxy->start();
    return true;
}

bool DeviceServer::admitted()
{
    RecordInfo record;
    // False as well before start has made a server.
    return impl_->server && impl_->server->recordInfo(record) && record.status == SYNCIF_AUTH_SUCCESS;
}

void DeviceServer::stop()
{
    // Connections end first, then the server loop, and its thread is joined before anything it
    // uses is freed. The store is detached from served before it is destroyed. Each step tolerates
    // a missing part, so this works after a failed start and when called twice.
    Impl &s = *impl_;
    if (s.proxy)
        s.proxy->stop();
    if (s.server)
        s.server->stop();
    if (s.serverThread.joinable())
        s.serverThread.join();
    s.proxy.reset();
    s.served.set(nullptr);
    s.server.reset();
    s.store.reset();
    s.fs.reset();
}
