/*
 * Brings a repository folder from disk to a usable file system, and back. open works in a fixed
 * order: choose the store mode, finish a stopped change of password, check the key, finish a
 * stopped re-packing, repair, and only then build the SyncFS and select or open a revision. Each
 * step relies on the one before, as nothing can be read until the key fits. close undoes this from
 * the file system down to the host folder.
 */
#include "RepositoryAccess.h"

#include "ClusterManager.h"
#include "IndexFileManager.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "RekeyJournal.h"
#include "RepackJournal.h"
#include "RepositoryMend.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "SyncFS.h"

#include <sys/stat.h>

// Defined here, like the destructor, because the header only forward-declares the classes held by
// unique_ptr, and deleting them needs their full definitions.
RepositoryAccess::RepositoryAccess() = default;

// The result of close() is lost here, so a caller that must know whether everything was written
// calls close() itself first.
RepositoryAccess::~RepositoryAccess()
{
    close();
}

bool RepositoryAccess::open(const std::string &folder, const std::string &password, const Options &options,
                            std::string *error)
{
    close();
    repaired_ = false;
    unreadableKept_ = 0;
    keyCheck_ = KeyCheck::Fits;
    // Releases the file system before the store it points to, and the store before its host
    // folder. It does not go through close(), so it asks for no revision to be closed.
    auto failWith = [&](const std::string &why) {
        *error = why;
        fs_.reset();
        store_.reset();
        clientFS_.reset();
        return false;
    };
    struct stat st;
    if (stat((folder + "/.repository").c_str(), &st) != 0)
        return failWith(folder + " is not a repository (no .repository)");
    clientFS_ = std::make_unique<LocalClientFS>(folder.c_str());
    // Maintenance: a revision left open stays open until repaired, also when
    // this open fails (a wrong password must not commit a crashed revision).
    readOnly_ = options.readOnly && options.revision == SyncIF::kCurrentRev;
    if (readOnly_) {
        // A reader finding a revision left open by a writer that is gone repairs
        // it first, as any writer would; beside a live writer (the lock is held)
        // or on read-only media it only reads.
        bool leftOpen = false;
        {
            // The inner block ends the probe before another store is created over the same folder.
            LocalSyncIF probe(clientFS_.get(), LocalSyncIF::Mode::ReadOnly);
            leftOpen = probe.isUsable() && probe.isDBCheckpointOpen();
        }
        if (leftOpen) {
            store_ = std::make_unique<LocalSyncIF>(clientFS_.get(), LocalSyncIF::Mode::Maintenance);
            if (store_->isUsable())
                readOnly_ = false;
            else
                store_.reset();
        }
    }
    if (!store_)
        store_ = std::make_unique<LocalSyncIF>(clientFS_.get(), readOnly_ ? LocalSyncIF::Mode::ReadOnly
                                                                          : LocalSyncIF::Mode::Maintenance);
    if (!store_->isUsable()) {
        // A positive value is the process id of the holder, 0 a holder that is not known; anything
        // else means the store failed for another reason.
        const int holder = store_->inUseBy();
        if (holder > 0)
            return failWith("repository is in use by process " + std::to_string(holder));
        if (holder == 0)
            return failWith("repository is in use by another process");
        if (!store_->notRegularFile().empty())
            return failWith(folder + "/" + store_->notRegularFile() + " is not a regular file");
        return failWith("cannot open the stores of " + folder);
    }
    if (readOnly_ && (store_->clusterManager() == nullptr || store_->clusterManager()->index() == nullptr ||
                      !store_->clusterManager()->index()->isValid()))
        return failWith("the chunk index (" + folder +
                        "/.idx) is missing, damaged or being rewritten by a writer; run repotool repair");
    // A re-keying run that stopped is finished first, with either password;
    // afterwards the domain holds the new keys.
    bool rekeyFinished = false;
    if (!readOnly_) {
        uint8_t salt[16];
        RepositoryStruct props;
        if (store_->getSalt(salt)) {
            store_->getRepositoryProperties(&props);
            // Without a salt or a derived key this step is skipped, and deriveAccountKey below
            // reports what is wrong.
            if (domain_.generateFromPassword(password, salt, uint8_t(props.dataFlags), 0)) {
                std::string why;
                switch (RekeyJournal::finishStoppedRekey(*store_, &domain_, &why)) {
                case RekeyJournal::Finish::WrongPassword:
                    keyCheck_ = KeyCheck::WrongPassword;
                    return failWith(describeKeyCheck(KeyCheck::WrongPassword));
                case RekeyJournal::Finish::Failed:
                    return failWith(why);
                case RekeyJournal::Finish::Finished:
                    rekeyFinished = true;
                    break;
                case RekeyJournal::Finish::NoRun:
                    break;
                }
            }
        }
    }
    KeyCheck key;
    if (rekeyFinished) {
        // The password given may have been the old one, which no longer yields the right keys. The
        // keys now in domain_ are therefore checked directly instead of being derived again.
        const int verified = verifyRootHandleKey(&domain_, store_.get());
        key = verified == 0 ? KeyCheck::Fits : verified == 1 ? KeyCheck::NoRootRecord : KeyCheck::WrongPassword;
    } else {
        key = deriveAccountKey(store_.get(), password, &domain_);
    }
    if (key != KeyCheck::Fits) {
        keyCheck_ = key;
        return failWith(describeKeyCheck(key));
    }
    // A re-packing run that stopped is finished before the repair; when it
    // cannot be, every file still reads back and the next open tries again.
    if (!readOnly_) {
        std::string why;
        if (!RepackJournal::finishStoppedRepack(*store_, domain_, &why))
            VLOG("ERROR: RepositoryAccess - %s\n", why.c_str());
    }
    // Asked again here because finishing a re-packing closes the revision it opened itself, but
    // leaves one open that a stopped writer left behind.
    if (!readOnly_ && (options.forceRepair || store_->isDBCheckpointOpen())) {
        if (!repair(error))
            return failWith(*error);
    }
    fs_ = std::make_unique<SyncFS>(store_.get(), &domain_);
    if (!fs_->isValid())
        return failWith(std::string("cannot open the file system: ") + SyncFS::describe(fs_->openState()));
    if (options.revision != SyncIF::kCurrentRev) {
        if (!fs_->setActiveRevID(options.revision))
            return failWith("revision " + std::to_string(options.revision) + " is not kept (revisions " +
                            std::to_string(store_->getOldestRevID()) + " to " +
                            std::to_string(store_->getClosedRevID()) + ")");
        return true;
    }
    // Both flags matter: a reader that took the Maintenance mode to repair has readOnly_ false but
    // options.readOnly still true, and must get no new revision.
    if (!readOnly_ && options.openCheckpoint && !options.readOnly && fs_->openNewCheckpoint() != 0)
        return failWith("cannot open a new revision");
    return true;
}

bool RepositoryAccess::repair(std::string *error)
{
    RepositoryMend mend(store_.get(), &domain_, clientFS_->root());
    if (!mend.run(error))
        return false;
    unreadableKept_ = mend.unreadableKept();
    repaired_ = true;
    return true;
}

bool RepositoryAccess::closeFileSystem()
{
    if (!fs_)
        return true;
    bool ok = fs_->flushAllTlbHandles();
    // The call stands left of "&& ok" so that the revision is closed even when a handle could not
    // be flushed.
    ok = fs_->closeCheckpoint() == 0 && ok;
    fs_.reset();
    return ok;
}

bool RepositoryAccess::close()
{
    if (!store_)
        return true;
    if (readOnly_) {
        fs_.reset();
        store_.reset();
        clientFS_.reset();
        return true;
    }
    bool ok = true;
    if (fs_) {
        ok = fs_->flushAllTlbHandles();
        ok = fs_->closeCheckpoint() == 0 && ok;
        fs_.reset();
    }
    // Also catches a revision left open after closeFileSystem() has dropped fs_: with current
    // revision 8 and closed revision 7 the result is false.
    ok = store_->getCurRevID() == store_->getClosedRevID() && ok;
    store_.reset();
    clientFS_.reset();
    return ok;
}
