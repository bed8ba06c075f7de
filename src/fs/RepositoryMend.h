// The mending steps run when a repository is opened for writing after a
// writer did not end cleanly (or when a repair is asked for), in order:
//   1. the store's indexes are rebuilt from its records (reconstruct),
//   2. the file system settles duplicated handle copies, removes the temporary
//      of a put killed in the revision left open, recounts every chunk's
//      references from the reachable trees and sweeps what nothing reaches;
//      reads may unlink a handle record failing its CRC (SyncFS::repairFS),
//   3. chunks whose bytes do not match their id and that no kept revision
//      references lose their entries,
//   4. the repaired revision is closed (which frees the swept chunks' space).
// A handle or listing that cannot be read is kept and counted: nothing is
// dropped because it could not be read.
#pragma once

#include <string>

class LocalSyncIF;
struct EncryptionDomain;

class RepositoryMend {
public:
    RepositoryMend(LocalSyncIF *store, EncryptionDomain *domain, std::string folder);

    // Runs every step. False with a one-line reason in *error when the repair
    // could not run or its revision could not be written.
    bool run(std::string *error);

    // Handles or listings the repair could not read and kept.
    int unreadableKept() const { return unreadableKept_; }
    // The repository had a revision left open by a writer that did not end.
    bool foundLeftOpen() const { return leftOpen_; }

private:
    // Step 3: damaged chunks nothing now and no closed revision references.
    void dropDamagedChunks();

    LocalSyncIF *store_;
    EncryptionDomain *domain_;
    std::string folder_;
    int unreadableKept_ = 0;
    bool leftOpen_ = false;
};
