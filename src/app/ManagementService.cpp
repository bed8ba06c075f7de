/*
 * Joins the management account, the channel's worker and the loopback server under one start and
 * stop.
 */
#include "ManagementService.h"

#include "Log.h"

// The members are built in this order because the channel refers to account_ and the server to
// channel_.
ManagementService::ManagementService(ManagementState &state, std::string folder)
    : account_(std::move(folder)), channel_(state, account_), server_(channel_)
{
}

ManagementService::~ManagementService()
{
    stop();
}

int ManagementService::start(int port, std::string &error)
{
    if (channel_.start() != 0) {
        error = "the management worker could not start";
        return 0;
    }
    // The worker already runs here, so the first request can queue a task.
    const int bound = server_.start(port);
    if (bound == 0) {
        error = "the management channel cannot listen on 127.0.0.1:" + std::to_string(port);
        VLOG("ERROR: ManagementService - %s", error.c_str());
        return 0;
    }
    return bound;
}

void ManagementService::stop()
{
    server_.stop();
}
