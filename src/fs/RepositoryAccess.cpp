#include "RepositoryAccess.h"

#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "RekeyJournal.h"
#include "RepackJournal.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "SyncFS.h"

#include <sys/stat.h>

RepositoryAccess::RepositoryAccess() = default;

RepositoryAccess::~RepositoryAccess()
{
    close();
}

bool RepositoryAccess::open(const std::string &folder, const std::string &password, const Options &options,
                            std::string *error)
{
    close();
    repaired_ = false;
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
        const int holder = store_->inUseBy();
        if (holder > 0)
            return failWith("repository is in use by process " + std::to_string(holder));
        if (holder == 0)
            return failWith("repository is in use by another process");
        return failWith("cannot open the stores of " + folder);
    }
    uint8_t salt[16];
    if (!store_->getSalt(salt))
        return failWith("the repository has no salt (.salt)");
    RepositoryStruct props;
    store_->getRepositoryProperties(&props);
    if (!domain_.generateFromPassword(password, salt, uint8_t(props.dataFlags), 0))
        return failWith("cannot derive the key from the password");
    // A re-keying run that stopped is finished first, with either password.
    if (!readOnly_) {
        std::string why;
        switch (RekeyJournal::finishStoppedRekey(*store_, &domain_, &why)) {
        case RekeyJournal::Finish::WrongPassword:
            return failWith("wrong password: the root directory record does not decrypt with this key");
        case RekeyJournal::Finish::Failed:
            return failWith(why);
        default:
            break;
        }
    }
    switch (verifyRootHandleKey(&domain_, store_.get())) {
    case 0:
        break;
    case 1:
        return failWith("the repository has no readable root directory record");
    default:
        return failWith("wrong password: the root directory record does not decrypt with this key");
    }
    // A re-packing run that stopped is finished before the repair; when it
    // cannot be, every file still reads back and the next open tries again.
    if (!readOnly_) {
        std::string why;
        if (!RepackJournal::finishStoppedRepack(*store_, domain_, &why))
            VLOG("ERROR: RepositoryAccess - %s\n", why.c_str());
    }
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
    if (!readOnly_ && options.openCheckpoint && !options.readOnly && fs_->openNewCheckpoint() != 0)
        return failWith("cannot open a new revision");
    return true;
}

bool RepositoryAccess::repair(std::string *error)
{
    if (store_->isDBCheckpointOpen())
        VLOG("INFO: RepositoryAccess - repository %s was not closed cleanly (revision %u open); repairing\n",
             clientFS_->root().c_str(), store_->getCurRevID());
    else
        VLOG("INFO: RepositoryAccess - repairing repository %s\n", clientFS_->root().c_str());
    // The repair belongs to a revision of its own, which it closes.
    if (!store_->isDBCheckpointOpen() && !store_->openNewDBCheckpoint()) {
        *error = "cannot open a revision for the repair";
        return false;
    }
    if (!store_->reconstruct(1))
        VLOG("ERROR: RepositoryAccess - the store's indexes were rebuilt with problems\n");
    bool ok = true;
    {
        SyncFS fs(store_.get(), &domain_);
        if (!fs.isValid()) {
            *error = std::string("cannot repair the file system: ") + SyncFS::describe(fs.openState());
            return false;
        }
        if (fs.repairFS(1) != 0) {
            *error = "cannot repair while a sync is in progress";
            return false;
        }
        ok = fs.flushAllTlbHandles();
    }
    if (!ok || !store_->closeDBCheckpoint()) {
        *error = "the repaired repository could not be written";
        return false;
    }
    repaired_ = true;
    return true;
}

bool RepositoryAccess::closeFileSystem()
{
    if (!fs_)
        return true;
    bool ok = fs_->flushAllTlbHandles();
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
    ok = store_->getCurRevID() == store_->getClosedRevID() && ok;
    store_.reset();
    clientFS_.reset();
    return ok;
}
