// What the management channel reads and asks of the program: the session's
// state snapshot and the few operations its commands start. SessionCore
// implements it; tests give a fake with the state set directly.
//
// Threads: state(), computerId(), setComputerId() and accountInfo() are
// called on the management server's thread and must not wait on a running
// session operation; repositoryProperties() and openNewCheckpoint() wait for
// one a short while, then fail; managementLogout() and launchVirtualBox() run
// on the management worker and wait their turn as any session operation.
#pragma once

#include <string>

struct SessionState; // SessionCore.h
struct RepositoryStruct;

class ManagementState {
public:
    virtual ~ManagementState() = default;

    virtual SessionState state() const = 0;
    // The figures of the active session's repository; false without one.
    virtual bool repositoryProperties(RepositoryStruct &out) = 0;
    // A new checkpoint in the mounted file system; false without a session.
    virtual bool openNewCheckpoint() = 0;
    // Ends the session as the user's Logout would (its questions answered as
    // the program answers them); false when it was kept or none runs.
    virtual bool managementLogout() = 0;
    // Launches VirtualBox for the active session; false without one.
    virtual bool launchVirtualBox() = 0;
    // Preference 5.
    virtual std::string computerId() = 0;
    // Sets preference 5; false when the settings file cannot hold the id.
    virtual bool setComputerId(const std::string &id) = 0;
    // The account's GUID and key-token flag; false for an unknown account.
    virtual bool accountInfo(const std::string &account, std::string &guid, bool &keyToken) = 0;
};
