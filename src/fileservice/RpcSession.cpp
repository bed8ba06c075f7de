/*
 * Passes each record that the session base delivers straight to the NFS server, with the reply
 * sender.
 */
#include "RpcSession.h"

#include "NFSFileServer.h"

RpcSession::RpcSession(int socket, const std::string &peerAddress, NFSFileServer *server)
    : GenericRpcSession(socket, peerAddress), server_(server)
{
}

void RpcSession::processRPC(const uint8_t *record, uint32_t length, PktSender *sender)
{
    server_->processOncRpcCall(record, length, sender);
}
