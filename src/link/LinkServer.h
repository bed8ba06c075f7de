// This computer's end of the device link: a TCP listener, its connections
// and the one session record of the device, all served by one thread in a
// poll loop (run()). Session calls are answered here and reach the host
// through the host-access table; store calls go to answerStoreCall on the
// served store.
//
// Who may act: a record reaches SYNCIF_AUTH_SUCCESS only after this
// computer checked the account password for it (passwordChecked()); a
// connect also needs the device's outcome 0. Only connections from the
// record's address act on it; others are served as having no record. Wire
// strings are checked before anything keeps or logs them.
//
// Limits: sockets never block; each connection holds at most one input frame
// and about two output frames, and has at most 32 frames answered per pass of
// the loop before the others get their turn (so a peer with a backlog of
// calls delays no other device by more than that); 8 connections per
// address, 64 in all; a connection without a record that completes no frame
// for 60 s is closed; a record without connections that is pending or a
// file-system session is dropped after 60 s. Errors are kept per connection; the host table's
// `error` is written only to report one.
//
// On a mobile host (deviceType 1) the salt goes to a checked record before
// the outcome (the computer checks its password with it), and the end of a
// transfer gives the key token to the record's GUID instead of clearing it.
//
// Thread use: run() on one thread; stop(), port(), setAuthStatus(),
// passwordChecked(), removeRecord(), keepRecord() and recordInfo() from any
// thread.
#pragma once

#include "HostAccessUtils.h"
#include "ServedStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace devlink {

struct RecordInfo {
    std::string account, device, guid, address;
    int port = 0;
    int status = 0;
    int connectionType = -1;
    bool checked = false; // this computer checked the password for it
};

class LinkServer {
public:
    static constexpr int kPerAddress = 8;
    static constexpr int kTotal = 64;
    static constexpr int64_t kRecordIdleSeconds = 60;

    LinkServer(HostAccessUtils *host, ServedStore *store);
    ~LinkServer();
    LinkServer(const LinkServer &) = delete;
    LinkServer &operator=(const LinkServer &) = delete;

    // Binds `port` on `address` (empty: all), or the next free port upward.
    // The port bound, or -1 (error() says why).
    int bind(const std::string &address, int port);
    const std::string &bindError() const { return bindError_; }
    int port() const { return port_; }

    // Serves until stop().
    void run();
    void stop();

    // One line per request the device makes: "KIND ACCOUNT DEVICE ADDRESS".
    std::function<void(const std::string &)> onRequest;

    // The record's status, set by the session controller. SUCCESS is refused
    // (false) unless the password was checked for the record.
    bool setAuthStatus(const std::string &guid, int status);
    // This computer checked the account password for the record with this
    // GUID: connect-back and restore become authenticated, a connect once
    // the device's outcome 0 came too. The GUID and address are remembered
    // for later connect-backs and file-system sessions of this run.
    bool passwordChecked(const std::string &guid);
    void removeRecord();
    bool recordInfo(RecordInfo &out);
    // A standing record, as a device keeps for the computer it pairs with:
    // installed now with its password taken as checked, and made again
    // whenever the record is removed (a transfer's end, a refusal, a drop),
    // so the computer's outcome 0 admits it at any later connection.
    void keepRecord(const RecordInfo &info);
    // The port reported to RPC_GET_NFS_PORT (-1: none).
    void setNfsPort(int port) { nfsPort_ = port; }
    // Called on the server thread with the device's address when the port
    // was given to the checked device of the open session (the NFS server
    // may then admit that address).
    std::function<void(const std::string &address)> onNfsPortGiven;
    // Seconds source, for tests of the idle rules (default: a steady clock).
    std::function<int64_t()> clock;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string bindError_;
    std::atomic<int> port_{-1};
    std::atomic<int> nfsPort_{-1};
};

} // namespace devlink
