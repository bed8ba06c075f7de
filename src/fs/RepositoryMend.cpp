#include "RepositoryMend.h"

#include "ClusterManager.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "StoreDescID.h"
#include "SyncFS.h"

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <utility>

RepositoryMend::RepositoryMend(LocalSyncIF *store, EncryptionDomain *domain, std::string folder)
    : store_(store), domain_(domain), folder_(std::move(folder))
{
}

void RepositoryMend::dropDamagedChunks()
{
    std::list<StoreDescID> damaged;
    store_->clusterManager()->listDamagedUnreferenced(&damaged);
    if (damaged.empty())
        return;
    // A chunk an older closed revision lists stays: that revision's file is
    // damaged, and check names it there.
    std::set<StoreDescID> candidates(damaged.begin(), damaged.end());
    const uint32_t closed = store_->getClosedRevID();
    for (uint32_t rev = std::max(1u, store_->getOldestRevID()); rev <= closed && !candidates.empty(); rev++) {
        SyncFS fs(store_, domain_);
        std::set<uint64_t> handles;
        std::map<StoreDescID, uint32_t> counts;
        uint64_t bytes = 0;
        if (!fs.isValid() || !fs.setActiveRevID(rev) || !fs.countReachable(&handles, &counts, &bytes)) {
            VLOG("ERROR: RepositoryMend - revision %u could not be listed; damaged chunks are kept\n", rev);
            return;
        }
        for (const auto &[id, count] : counts)
            candidates.erase(id);
    }
    for (const StoreDescID &id : candidates) {
        VLOG("ERROR: RepositoryMend - chunk %s does not match its id and nothing references it; removed\n",
             id.getFilename().c_str());
        store_->clusterManager()->removeChunk(id);
    }
}

bool RepositoryMend::run(std::string *error)
{
    leftOpen_ = store_->isDBCheckpointOpen();
    if (leftOpen_)
        VLOG("INFO: RepositoryMend - repository %s was not closed cleanly (revision %u open); repairing\n",
             folder_.c_str(), store_->getCurRevID());
    else
        VLOG("INFO: RepositoryMend - repairing repository %s\n", folder_.c_str());
    // The repair belongs to a revision of its own, which it closes.
    if (!leftOpen_ && !store_->openNewDBCheckpoint()) {
        *error = "cannot open a revision for the repair";
        return false;
    }
    if (!store_->reconstruct(1))
        VLOG("ERROR: RepositoryMend - the store's indexes were rebuilt with problems\n");
    bool ok = true;
    {
        SyncFS fs(store_, domain_);
        if (!fs.isValid()) {
            *error = std::string("cannot repair the file system: ") + SyncFS::describe(fs.openState());
            return false;
        }
        // A put's temporary is proven left over only in the revision its
        // killed writer left open.
        if (fs.repairFS(1, leftOpen_) != 0) {
            *error = "cannot repair while a sync is in progress";
            return false;
        }
        unreadableKept_ = fs.unreadableKept();
        ok = fs.flushAllTlbHandles();
    }
    // Chunks the repair left without references (a killed put's among them)
    // whose bytes do not match their id go now; their space is freed when the
    // revision closes. After an incomplete walk references were not
    // recounted, so nothing is dropped.
    if (unreadableKept_ == 0)
        dropDamagedChunks();
    if (!ok || !store_->closeDBCheckpoint()) {
        *error = "the repaired repository could not be written";
        return false;
    }
    return true;
}
