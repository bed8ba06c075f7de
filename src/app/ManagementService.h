// The management channel as a program runs it (vorreld --management PORT,
// vorrel --management PORT): the management account of the application data
// folder, the channel with its worker, and the server on 127.0.0.1 answering
// programs of this user. See ManagementChannel.h for the commands and
// ManagementServer.h for who is served.
//
// Threads: start() and stop() from the thread that owns the object; stop()
// (and the destructor) must run before the state it reads goes away.
#pragma once

#include "ManagementAccount.h"
#include "ManagementChannel.h"
#include "ManagementServer.h"

#include <string>

class ManagementState;

class ManagementService {
public:
    // `folder`: the application data folder (where management.cfg lies).
    ManagementService(ManagementState &state, std::string folder);
    // stop(), then the worker ends with the channel.
    ~ManagementService();
    ManagementService(const ManagementService &) = delete;
    ManagementService &operator=(const ManagementService &) = delete;

    // Starts the worker, then the server on 127.0.0.1:port (0: any free
    // port). The port bound (logged), or 0 with `error`.
    int start(int port, std::string &error);
    // Ends the server: no request is taken any more. Idempotent.
    void stop();

private:
    ManagementAccount account_;
    ManagementChannel channel_;
    ManagementServer server_;
};
