// The NFS server's session: every complete record goes to the server's call
// decoder (NFSFileServer::processOncRpcCall).
#pragma once

#include "GenericRpcSession.h"

class NFSFileServer;

class RpcSession : public GenericRpcSession {
public:
    RpcSession(int socket, const std::string &peerAddress, NFSFileServer *server);

protected:
    void processRPC(const uint8_t *record, uint32_t length, PktSender *sender) override;

private:
    NFSFileServer *server_;
};
