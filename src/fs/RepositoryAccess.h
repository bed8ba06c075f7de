// A local repository folder opened for its file system: the folder's host file
// system, its store, the account key derived from the password and the
// repository file system over them. Every program that changes a repository
// (repotool, the mount, the NFS server, the controller) opens it through here,
// so that a repository left with a revision open by a writer that did not end
// cleanly (killed, power lost) is rebuilt and repaired before anything else
// touches it:
// the steps of RepositoryMend.
// The password is checked against the root record before any of this, so a
// wrong password changes nothing.
//
// Members are released in reverse order: the file system writes everything
// and closes its revision, then the store closes, then the host folder.
// Not thread-safe itself; the SyncFS it holds is.
#pragma once

#include "EncryptionDomain.h"
#include "RootKeyCheck.h"
#include "SyncIF.h"

#include <cstdint>
#include <memory>
#include <string>

class LocalClientFS;
class LocalSyncIF;
class SyncFS;

class RepositoryAccess {
public:
    struct Options {
        // Repair even when the repository was closed cleanly.
        bool forceRepair = false;
        // Open a new revision for the changes of this session (head only).
        bool openCheckpoint = true;
        // An older closed revision to show read-only (kCurrentRev: the head).
        uint32_t revision = SyncIF::kCurrentRev;
        // Read the head without the writer's lock: no repair, no new revision,
        // nothing written (read-only media, a repository a writer holds).
        bool readOnly = false;
    };

    RepositoryAccess();
    // close()
    ~RepositoryAccess();
    RepositoryAccess(const RepositoryAccess &) = delete;
    RepositoryAccess &operator=(const RepositoryAccess &) = delete;

    // Opens (and when needed repairs) the repository in `folder`. False with a
    // one-line reason in *error; nothing is left open then.
    bool open(const std::string &folder, const std::string &password, const Options &options,
              std::string *error);
    // Writes everything and closes the revision and the store. False when a
    // handle or the revision could not be written.
    bool close();
    // Writes everything and closes the file system alone, leaving the store
    // open for whole-repository work (re-encryption). False when something
    // could not be written.
    bool closeFileSystem();

    // The open found a revision left open (or was told to repair) and repaired.
    bool repaired() const { return repaired_; }
    // Handles or listings the repair could not read and kept (0 without a repair).
    int unreadableKept() const { return unreadableKept_; }
    // Why the password was refused (Fits when it was not).
    KeyCheck keyCheck() const { return keyCheck_; }
    bool isOpen() const { return store_ != nullptr; }
    SyncFS &fs() { return *fs_; }
    LocalSyncIF &store() { return *store_; }
    EncryptionDomain &domain() { return domain_; }

private:
    bool repair(std::string *error);

    std::unique_ptr<LocalClientFS> clientFS_;
    std::unique_ptr<LocalSyncIF> store_;
    EncryptionDomain domain_;
    std::unique_ptr<SyncFS> fs_;
    bool repaired_ = false;
    int unreadableKept_ = 0;
    KeyCheck keyCheck_ = KeyCheck::Fits;
    bool readOnly_ = false;
};
