/*
 * Binds a connection's record reader to a management channel held by reference, so the channel has
 * to outlive every session made on it.
 */
#include "NonGuiMngRpcSession.h"

#include "ManagementChannel.h"

NonGuiMngRpcSession::NonGuiMngRpcSession(int socket, const std::string &peerAddress, ManagementChannel &channel)
    : GenericRpcSession(socket, peerAddress, mgmt::kMaxRecordBytes), channel_(channel)
{
}

void NonGuiMngRpcSession::processRPC(const uint8_t *record, uint32_t length, PktSender *sender)
{
    channel_.processRPC(record, length, sender);
}
