// The management channel's request handling on arbitrary records, with a
// session whose state comes from the input's first bytes. No management
// account is configured (its file's folder does not exist) and the worker
// does not run, so nothing reaches a repository or a thread: what is fuzzed
// is the parsing and the replies.
#include "BigEndian.h"
#include "ManagementAccount.h"
#include "ManagementChannel.h"
#include "ManagementState.h"
#include "RepositoryStruct.h"
#include "SessionCore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class FuzzState : public ManagementState {
public:
    SessionState s{false, {}, {}, {}, {}, 0xFFFFFFFFu, false, false, -1.0f, 0.0};
    SessionState state() const override { return s; }
    bool repositoryProperties(RepositoryStruct &out) override
    {
        out = RepositoryStruct();
        return s.active;
    }
    bool openNewCheckpoint() override { return s.active; }
    bool managementLogout() override { abort(); }
    bool launchVirtualBox() override { abort(); }
    std::string computerId() override { return id; }
    bool setComputerId(const std::string &value) override
    {
        if (value.size() > 63)
            abort(); // command 6 keeps at most 63 bytes
        id = value;
        return true;
    }
    bool accountInfo(const std::string &, std::string &, bool &) override { return false; }
    std::string id;
};

class CheckingSender : public PktSender {
public:
    void sendPkt(const uint8_t *data, uint32_t length) override
    {
        // Every reply carries the id and the request's code, and fits a record.
        if (length < 8 || length > 65536 || loadBE32(data) != 0x12344321u || loadBE32(data + 4) != code)
            abort();
        replies++;
    }
    const std::string &peerAddress() const override { return peer; }
    uint32_t code = 0;
    int replies = 0;
    std::string peer = "127.0.0.1";
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static FuzzState state;
    static ManagementAccount account("/nonexistent-management-folder");
    static ManagementChannel channel(state, account);
    const uint8_t flags = data[0];
    state.s.active = flags & 1;
    state.s.account = (flags & 2) ? "alice" : "";
    state.s.mountPoint = "/m";
    state.s.repositoryFolder = "/r";
    state.s.loginRunning = flags & 4;
    state.s.logoutRunning = flags & 8;
    state.s.progress = (flags & 16) ? float(flags) / 200.0f : -1.0f;
    state.s.transferRate = (flags & 32) ? double(flags) * 1e7 : 0.0;
    data++;
    size--;
    CheckingSender sender;
    sender.code = size >= 8 ? loadBE32(data + 4) : 0;
    int r = channel.processRPC(data, uint32_t(size), &sender);
    if ((r == 0) != (sender.replies == 1))
        abort(); // one reply when answered, none otherwise
    return 0;
}
