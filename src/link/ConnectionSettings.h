// Where the device's server is and who this computer is to it: the one
// record the account controller keeps for the process and hands to both
// device clients. The clients keep a pointer to it and never own it; its
// fields are set before a client connects and left alone while one uses them.
#pragma once

#include <cstdint>
#include <string>

namespace devlink {

struct ConnectionSettings {
    // This computer's id (sent with RPC_AUTH_CALL; the device's record of
    // this computer carries it as its GUID).
    std::string computerID;
    // The GUID of the account on the device whose repository is read.
    std::string deviceGUID;
    // The device's server: a dotted IPv4 address or a host name, and its port.
    std::string address;
    int port = 0;
    // How long a client that connects waits for the device to be ready.
    int readyWaitSeconds = 180;
    // The local address a client binds before connecting (empty: any).
    std::string localAddress{};
};

} // namespace devlink
