// The management channel: answers the requests another program of this
// user sends over the management server (ManagementServer), from the
// session's state (ManagementState), and runs the long ones (logout,
// VirtualBox launch) on its worker thread, one session operation at a time.
//
// Commands (code: arguments -> results after the reply's id and code; a
// status word is 0 for success):
//   -1           -> 0; then the worker stops (at most 10 s)
//    1           -> 0, the status value (setStatus; -1 at start)
//    2, 3, 7     -> 0 when worker task 2, 3 (logout) or 7 (launch
//                   VirtualBox) was queued; 1 when the worker does not run
//    4           -> 0, key-token flag, account name, GUID; 1 without the
//                   management account or its GUID
//    5           -> 0, this computer's id
//    6: string   -> 0 when preference 5 took the id's first 63 bytes; 1 when
//                   the settings file cannot hold it (white space, control
//                   characters)
//    8           -> 0 while a transfer runs, else 1
//    9: u32      -> 0 (the option has no meaning)
//   10, 11       -> 0, the mount point (10) or the repository folder (11) of
//                   the management account's active session; else -1, ""
//   12, 13       -> 0, 1 while a login (12) or logout (13) runs, else 0
//   14           -> 0, the transfer rate's whole bytes per second, hundredths
//   15: u32      -> 0; worker task 15 is queued (it only logs)
//   16           -> 0, the active revision, or -1 without a session
//   17           -> 0, 1 while a session is active, else 0
//   18           -> 0 and the repository's figures, or -1
//   19           -> 0 when a new checkpoint was opened in the session (its
//                   revision grew), or -1; -1 without trying while a transfer
//                   runs (a revision closed inside it would not be readable)
//   20           -> 0, progress times 100 while a transfer runs; else -1, -1
//   21: u32 n    -> 0 when n new revisions were opened and closed in the
//                   management account's repository, or -1
// A request with another id, an unknown code or too short for its arguments
// gets no reply (logged; processRPC answers -1) and the connection stays.
//
// Command 21 opens the repository through RepositoryAccess: the password is
// checked on the root record first, a repository left open is repaired
// first, and the store's lock refuses it while another holder (the open
// session's controller among them) has it.
//
// Threads: processRPC runs on the management server's thread only; the
// worker's executor on its own thread.
#pragma once

#include "ManagementWire.h"
#include "TcpHandler.h"
#include "WorkerThread.h"

#include <atomic>
#include <cstdint>

class ManagementAccount;
class ManagementState;

class ManagementChannel {
public:
    // Worker task kinds (the request codes that queue them).
    static constexpr uint32_t kTaskLog2 = 2, kTaskLogout = 3, kTaskLaunch = 7, kTaskLog15 = 15;
    // The most revisions command 21 opens at once.
    static constexpr uint32_t kMaxCheckpoints = 1000;

    ManagementChannel(ManagementState &state, const ManagementAccount &account);
    // Stops the worker.
    ~ManagementChannel();
    ManagementChannel(const ManagementChannel &) = delete;
    ManagementChannel &operator=(const ManagementChannel &) = delete;

    // Starts the worker and marks the channel running: 0, or the error.
    int start();
    bool isRunning() const { return running_.load(); }
    void clearRunning() { running_.store(false); }
    void setStatus(int value) { status_.store(value); }
    WorkerThread &worker() { return worker_; }

    // One request record: 0 when it was answered, -1 when it got no reply.
    int processRPC(const uint8_t *record, uint32_t length, PktSender *sender);

private:
    struct Worker : WorkerThread {
        Worker(ManagementChannel *c);
        ManagementChannel *channel;
    };
    static void *executor(void *worker);
    void execute(Worker &worker);

    // Queues a worker task: 0, or 1 when the worker does not run.
    uint32_t queue(uint32_t kind, int value);
    // The management account's name, or empty after logging `what`.
    std::string accountName(const char *what) const;
    int32_t incrementCheckpoints(uint32_t count);

    ManagementState &state_;
    const ManagementAccount &account_;
    Worker worker_;
    std::atomic<bool> running_{false};
    std::atomic<int> status_{-1};
};
