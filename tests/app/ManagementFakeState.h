// A ManagementState whose session state the test sets directly, counting the
// operations the channel asks for.
#pragma once

#include "ManagementState.h"
#include "RepositoryStruct.h"
#include "SessionCore.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace mgmttest {

// Stands in for the real session behind the channel. Tests write the state through set and the
// plain members, the channel reads it through the interface, and the counters show which
// operations it really asked for.
class FakeManagementState : public ManagementState {
public:
    FakeManagementState()
    {
        s = SessionState{false, {}, {}, {}, {}, 0xFFFFFFFFu, false, false, -1.0f, 0.0};
    }
    SessionState state() const override
    {
        std::lock_guard<std::mutex> lock(m);
        // Returns a copy made under the lock, so a caller never sees a half-written state.
        return s;
    }
    void set(const SessionState &state)
    {
        std::lock_guard<std::mutex> lock(m);
        s = state;
    }
    bool repositoryProperties(RepositoryStruct &out) override
    {
        if (!s.active)
            return false;
        out = props;
        return true;
    }
    // As the file system answers: true in a session, the revision grown
    // only when the store opened one.
    bool openNewCheckpoint() override
    {
        // Counted before the session is looked at, so refused attempts count too.
        checkpoints++;
        std::lock_guard<std::mutex> lock(m);
        if (s.active && storeOpensRevisions)
            s.revision++;
        return s.active;
    }
    bool managementLogout() override
    {
        logouts++;
        return true;
    }
    bool launchVirtualBox() override
    {
        launches++;
        return true;
    }
    std::string computerId() override { return id; }
    bool setComputerId(const std::string &value) override
    {
        // White space is refused before the assignment, so the old id survives.
        if (value.find_first_of(" \t\r\n") != std::string::npos)
            return false;
        id = value;
        return true;
    }
    bool accountInfo(const std::string &account, std::string &guid, bool &keyToken) override
    {
        // An unknown account leaves guid and keyToken untouched.
        auto it = accounts.find(account);
        if (it == accounts.end())
            return false;
        guid = it->second;
        keyToken = true;
        return true;
    }

    // Mutable so that the const state() can lock it.
    mutable std::mutex m;
    SessionState s;
    RepositoryStruct props;
    std::string id = "id-1";
    std::map<std::string, std::string> accounts;
    // Atomic because the channel's worker raises them while the test thread polls.
    std::atomic<int> checkpoints{0}, logouts{0}, launches{0};
    std::atomic<bool> storeOpensRevisions{true};
};

} // namespace mgmttest
