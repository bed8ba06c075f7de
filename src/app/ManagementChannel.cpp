/*
 * Answers management requests: processRPC parses one record, takes a snapshot of the session
 * state, fills a reply and sends it through the given sender. Logout and launch go through queue
 * to a worker thread, which runs execute until its running flag is cleared or a pop fails. Adding
 * checkpoints happens on the caller's thread instead, with the repository opened and closed within
 * the request. start must succeed before tasks can be queued.
 */
#include "ManagementChannel.h"

#include "AppPaths.h"
#include "BigEndian.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "ManagementAccount.h"
#include "RepositoryAccess.h"
#include "SessionCore.h"
#include "SyncFS.h"

#include <chrono>
#include <thread>


ManagementChannel::Worker::Worker(ManagementChannel *c) : WorkerThread(&ManagementChannel::executor), channel(c) {}

// The worker gets a pointer to a channel still under construction. That works because its
// constructor only stores the pointer; the thread that uses it begins in start().
ManagementChannel::ManagementChannel(ManagementState &state, const ManagementAccount &account)
    : state_(state), account_(account), worker_(this)
{
}

ManagementChannel::~ManagementChannel()
{
    // The wait below has no upper bound: each stop that returns false is logged and tried again.
    running_.store(false);
    // The executor reaches this object: it must be gone before we are.
    while (!worker_.stop(10000))
        VLOG("ERROR: ManagementChannel - the worker is still busy; waiting for it");
}

int ManagementChannel::start()
{
    if (worker_.isRunning())
        return 0;
    int r = worker_.start();
    if (r == 0)
        running_.store(true);
    return r;
}

void *ManagementChannel::executor(void *arg)
{
    auto *worker = static_cast<Worker *>(arg);
    if (worker == nullptr) {
        VLOG("ERROR: nonGuiCommandExecutor - no WorkerThread instance provided. Terminating");
        return nullptr;
    }
    worker->channel->execute(*worker);
    return nullptr;
}

void ManagementChannel::execute(Worker &worker)
{
    worker.setRunning();
    while (worker.isRunning()) {
        WorkerTask task;
        if (!worker.popTask(task)) {
            VLOG("ERROR: nonGuiCommandExecutor: could not pop a task. Terminating");
            worker.clearRunning();
            return;
        }
        int result = 0;
        switch (task.type) {
        case WorkerTask::kNone:
            // A kNone task carries no work. The pause keeps a run of them from spinning the
            // processor, and continue skips the result push below.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        case kTaskLog2:
        case kTaskLog15:
            VLOG("ERROR: nonGuiCommandExecutor: cannot retrieve the test user name");
            break;
        case kTaskLogout:
            result = state_.managementLogout() ? 0 : -1;
            break;
        case kTaskLaunch:
            result = state_.launchVirtualBox() ? 0 : -1;
            break;
        case WorkerTask::kStop:
            // Clearing the flag does not leave the loop at once: a result asked for is still
            // pushed below, then the loop condition ends the thread.
            worker.clearRunning();
            break;
        default:
            VLOG("ERROR: nonGuiCommandExecutor: an unexpected SysCallTask type: %x. Terminating", task.type);
            worker.clearRunning();
            result = -1;
            break;
        }
        if (task.wantsResult)
            worker.pushTaskRes(task.id, result);
    }
}

// Returns the status that goes into the reply: 0 when the task was accepted, 1 when the worker is
// not running or the push failed. It does not wait, so the caller never learns here how the task
// ended.
uint32_t ManagementChannel::queue(uint32_t kind, int value)
{
    if (!worker_.isRunning()) {
        VLOG("ERROR: ManagementChannel - the worker does not run; task %u is not queued", kind);
        return 1;
    }
    return worker_.pushTask(WorkerTask{kind, 0, false, value}) ? 0 : 1;
}

std::string ManagementChannel::accountName(const char *what) const
{
    // The settings file is read again on each call, so an edited name counts from the next request
    // on.
    std::string name = account_.name();
    if (name.empty())
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: %s: could not retrieve usrname. Not configured correctly", what);
    return name;
}

// Returns 0 only when the revision grew by exactly count and the repository closed properly,
// otherwise -1. Name, GUID, password and count are checked first, so those refusals happen before
// the repository is opened. Checkpoints opened before a failure are not taken back.
int32_t ManagementChannel::incrementCheckpoints(uint32_t count)
{
    const std::string name = accountName("NGUI_RPC_INCCHECKPT");
    if (name.empty())
        return -1;
    std::string guid;
    bool token = false;
    if (!state_.accountInfo(name, guid, token)) {
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: could not find GUID for %s", name.c_str());
        return -1;
    }
    std::string password;
    if (!account_.password(guid, password)) {
        VLOG("ERROR: TarvenixGUIApp::login - could not retrieve password although in non-GUI mode. Aborting");
        return -1;
    }
    if (count > kMaxCheckpoints) {
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: %u checkpoints asked for; at most %u",
             count, kMaxCheckpoints);
        return -1;
    }
    const std::string folder = getRepositoryPath(guid);
    RepositoryAccess access;
    RepositoryAccess::Options options;
    options.openCheckpoint = false;
    std::string error;
    if (folder.empty() || !access.open(folder, password, options, &error)) {
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: cannot open %s: %s", folder.c_str(),
             error.c_str());
        return -1;
    }
    const uint32_t first = access.store().getCurRevID();
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t before = access.store().getCurRevID();
        // A zero result alone is not enough: the revision must also have moved, or the round
        // counts as failed. The break, unlike a return, still reaches the close below.
        if (access.fs().openNewCheckpoint() != 0 || access.store().getCurRevID() == before) {
            VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: Couldn't open a new checkpoint");
            break;
        }
    }
    // Read while the repository is still open. Starting at 12 with a count of 3, it must be 15; a
    // loop that broke off after one round leaves 13 and the request fails.
    const uint32_t last = access.store().getCurRevID();
    const bool closed = access.close();
    if (last != first + count) {
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: Revision number did not increment by "
             "correct amount: %d != %d",
             int(first + count), int(last));
        return -1;
    }
    if (!closed) {
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_INCCHECKPT: the last revision could not be closed");
        return -1;
    }
    return 0;
}

int ManagementChannel::processRPC(const uint8_t *record, uint32_t length, PktSender *sender)
{
    using namespace mgmt;
    Request request;
    // A record that does not parse is logged and answered with -1 to the caller only; no reply
    // packet is sent.
    switch (parseRequest(record, length, request)) {
    case Parse::Ok:
        break;
    case Parse::WrongId:
        VLOG("ERROR: NonGuiMngRpcSession::processRPC - invalid rpcID: 0x%x; expected: 0x%x", loadBE32(record),
             kRpcId);
        return -1;
    case Parse::UnknownCode:
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: unexpected code: 0x%x", request.code);
        return -1;
    case Parse::Short:
        VLOG("ERROR: NonGuiMngRpcSession::processRPC: a request of %u bytes is shorter than its arguments", length);
        return -1;
    }
    ReplyWriter reply(request.code);
    // Captures the reply by reference, so it sends whatever has been written by the time it is
    // called.
    auto send = [&] { sender->sendPkt(reply.bytes().data(), uint32_t(reply.bytes().size())); };
    // One snapshot serves the whole request. kOpenCheckpoint relies on it as the state before the
    // new checkpoint and fetches a second one to compare.
    const SessionState s = state_.state();
    // A negative progress means that no transfer runs; 0 already counts as syncing.
    const bool syncing = s.progress >= 0;
    switch (request.code) {
    case kStop:
        // The reply leaves before the worker is stopped, so the peer need not wait for that.
        // Returning here avoids the shared send at the end, which would send a second packet.
        reply.u32(0);
        send();
        running_.store(false);
        worker_.stop(10000);
        return 0;
    case kGetStatus:
        reply.u32(0).u32(uint32_t(status_.load()));
        break;
    case kTask2:
    case kLogout:
    case kLaunchVirtualBox:
        // The request code doubles as the task kind, so the codes of these three requests must
        // match the kinds execute switches on.
        reply.u32(queue(request.code, -1));
        break;
    case kGetGuid: {
        const std::string name = accountName("NGUI_RPC_GETGUID");
        std::string guid;
        bool token = false;
        if (name.empty()) {
            reply.u32(1);
        } else if (!state_.accountInfo(name, guid, token)) {
            VLOG("ERROR: NonGuiMngRpcSession::processRPC: NGUI_RPC_GETGUID: could not find GUID for %s", name.c_str());
            reply.u32(1);
        } else {
            reply.u32(0).u32(token ? 1 : 0).str(name).str(guid);
        }
        break;
    }
    case kGetComputerId:
        reply.u32(0).str(state_.computerId());
        break;
    case kSetComputerId: {
        // A longer identifier is cut to the limit, not refused.
        const std::string id = request.text.substr(0, kMaxComputerIdBytes);
        reply.u32(state_.setComputerId(id) ? 0 : 1);
        break;
    }
    case kIsSyncing:
        // Here the status itself is the answer, with 0 for yes and 1 for no. The other yes-or-no
        // requests send status 0 followed by 1 for yes.
        reply.u32(syncing ? 0 : 1);
        break;
    case kSetOption:
        reply.u32(0);
        break;
    case kGetMountPoint:
    case kGetRepositoryFolder: {
        const bool mount = request.code == kGetMountPoint;
        const std::string name = accountName(mount ? "NGUI_RPC_GETMOUNTPOINT" : "NGUI_RPC_SYNCFSPATH");
        const std::string &path = mount ? s.mountPoint : s.repositoryFolder;
        // A path is given out only while a session is active for the configured account; another
        // account's session gets the same failure reply as no session.
        if (!name.empty() && s.active && s.account == name && !path.empty())
            reply.u32(0).str(path);
        else
            reply.u32(0xFFFFFFFFu).u32(0);
        break;
    }
    case kIsLoginRunning:
        reply.u32(0).u32(s.loginRunning ? 1 : 0);
        break;
    case kIsLogoutRunning:
        reply.u32(0).u32(s.logoutRunning ? 1 : 0);
        break;
    case kGetTransferRate:
        reply.u32(0).u32(rateWhole(s.transferRate)).u32(rateHundredths(s.transferRate));
        break;
    case kTask15:
        // The reply is sent before the task is queued, so it says nothing about whether the queue
        // took it.
        reply.u32(0);
        send();
        queue(kTaskLog15, int(request.number));
        return 0;
    case kGetRevision:
        // The status is 0 even without a session; 0xFFFFFFFF in the second value then marks the
        // missing revision.
        reply.u32(0).u32(s.active ? s.revision : 0xFFFFFFFFu);
        break;
    case kIsSessionActive:
        reply.u32(0).u32(s.active ? 1 : 0);
        break;
    case kGetProperties: {
        RepositoryStruct props;
        if (s.active && state_.repositoryProperties(props))
            reply.u32(0).properties(props);
        else
            reply.u32(0xFFFFFFFFu);
        break;
    }
    case kOpenCheckpoint: {
        // While a transfer runs, the store counts no revision closed before
        // the transfer's end, and one closed meanwhile is given up to the next
        // one: it would stay listed without a readable tree. Refused then.
        if (s.active && syncing) {
            VLOG("ERROR: NonGuiMngRpcSession::processRPC: a transfer runs; no checkpoint is opened before its end");
            reply.u32(0xFFFFFFFFu);
            break;
        }
        // The file system answers success even when its store opened no new
        // revision: only a revision that grew counts as a checkpoint.
        bool opened = s.active && state_.openNewCheckpoint();
        if (opened) {
            const uint32_t now = state_.state().revision;
            // Going from 7 to 8 counts, staying at 7 does not. 0xFFFFFFFF means no revision and is
            // excluded on both sides, since as a plain number it would exceed any real revision.
            opened = now != 0xFFFFFFFFu && s.revision != 0xFFFFFFFFu && now > s.revision;
            if (!opened)
                VLOG("ERROR: NonGuiMngRpcSession::processRPC: no new checkpoint was opened (revision %u, then %u)",
                     s.revision, now);
        }
        reply.u32(opened ? 0 : 0xFFFFFFFFu);
        break;
    }
    case kGetProgress:
        if (syncing)
            reply.u32(0).u32(progressPercent(s.progress));
        else
            reply.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu);
        break;
    case kIncCheckpoints:
        // The cast turns -1 into 0xFFFFFFFF, the failure value other replies use too. The reply
        // waits until all the checkpoints are done.
        reply.u32(uint32_t(incrementCheckpoints(request.number)));
        break;
    }
    send();
    return 0;
}
