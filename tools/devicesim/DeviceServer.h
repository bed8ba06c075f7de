// The device's own server as devicesim session plays it: the project's
// device-link server as a mobile host over a repository opened read-only,
// with a standing record for the computer (its password taken as checked,
// admitted by the computer's outcome 0), behind the fault layer listening on
// the device's address.
#pragma once

#include "FaultProxy.h"

#include <functional>
#include <memory>
#include <string>

class DeviceServer {
public:
    DeviceServer();
    ~DeviceServer();
    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    // Serves `repo` for the computer `computerID` on listenAddress (port 0:
    // any). False with `error`.
    bool start(const std::string &repo, const std::string &computerID, const std::string &listenAddress,
               const ServeFaults &faults, std::string &error);
    int port() const { return port_; }
    // The computer told this device its outcome 0 (the record is admitted).
    bool admitted();
    // Lines of the fault layer ("complete N", ...).
    std::function<void(const std::string &)> onLine;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = -1;
};
