// One connection of the management server: ONC RPC record marking
// (GenericRpcSession) with records of at most 64 KiB (a larger header closes
// the connection), each record handed to the management channel. Used only
// by the server loop's thread.
#pragma once

#include "GenericRpcSession.h"

class ManagementChannel;

class NonGuiMngRpcSession : public GenericRpcSession {
public:
    NonGuiMngRpcSession(int socket, const std::string &peerAddress, ManagementChannel &channel);

protected:
    void processRPC(const uint8_t *record, uint32_t length, PktSender *sender) override;

private:
    ManagementChannel &channel_;
};
