/*
 * Moves a repository to a new encryption domain in up to two steps: convertKey() re-encrypts the
 * handle records when the second key differs, then convertData() re-packs the file content when
 * the flags differ. Each step writes a journal record before the change it has to be able to
 * finish and removes it after a flush, so a stopped run leaves its record behind. The key step has
 * to come first, because convertData() reads the handle records with the new domain alone. New
 * blocks are written beside the old ones, and the old ones are wiped after the handle records have
 * been switched and flushed.
 */
#include "ModifyRepositoryEncryption.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "BufferedMemReader.h"
#include "ChunkTree.h"
#include "ClusterManager.h"
#include "LocalClientFS.h"
#include "RekeyJournal.h"
#include "RepackJournal.h"
#include "HandleAttrib.h"
#include "GenericNode.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "NodeCache.h"
#include "PackedData.h"
#include "RepositoryStruct.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <list>
#include <set>

namespace {

// The record decrypts under the domain into a record of a known kind. The
// cipher's padding alone lets about one wrong key in 256 through; the tag and
// version make a wrong key's success negligible.
bool decryptsToRecord(const uint8_t *stored, const EncryptionDomain &meta, uint8_t *plain)
{
    // Unpacking fails on bad padding; what gets through is judged by its first six bytes, a 4-byte
    // tag and a 2-byte version.
    if (!HandleEntry::unpackHandle(stored, plain, &meta))
        return false;
    uint32_t tag;
    memcpy(&tag, plain, 4);
    // The version is stored high byte first: bytes 01 02 give 258.
    const unsigned version = (unsigned(plain[4]) << 8) | plain[5];
    return version == HandleEntry::kRecordVersion &&
           (tag == HandleEntry::kTagDir || tag == HandleEntry::kTagFile || tag == HandleEntry::kTagSymlink);
}

} // namespace

// Re-encrypts each handle record in place. Returns -1 when the run has to stop, otherwise the
// number of records that neither key could decrypt. It can be run again after a stop, since
// records already under the new key are recognised and skipped.
int ModifyRepositoryEncryption::convertRecords(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                               const EncryptionDomain &newDomain)
{
    // Handle records use their own fixed flags, whatever data flags the two domains carry, so both
    // copies get them before any record is decrypted.
    EncryptionDomain oldMeta = oldDomain, newMeta = newDomain;
    oldMeta.flags = HandleEntry::kRecordFlags;
    newMeta.flags = HandleEntry::kRecordFlags;
    std::set<uint32_t> indices;
    if (!store.getHandleEntryIndices(&indices)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - cannot list the handle entries\n");
        return -1;
    }
    // The root's records last: until they change, the old password passes the
    // root check even without the run's record.
    std::vector<uint32_t> order, roots;
    for (uint32_t index : indices) {
        // This pass reads each record just for its handle, to sort the indices. Handle 0 is the
        // root, and its records go to the end of the order.
        uint8_t stored[HandleEntry::kStoredRecordSize];
        uint64_t handle = 0;
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue; // a deletion marker
        (handle == 0 ? roots : order).push_back(index);
    }
    order.insert(order.end(), roots.begin(), roots.end());
    int left = 0;
    for (uint32_t index : order) {
        uint8_t stored[HandleEntry::kStoredRecordSize];
        uint8_t plain[HandleEntry::kPlainRecordSize];
        uint64_t handle = 0;
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue;
        if (!decryptsToRecord(stored, oldMeta, plain)) {
            // A record that fails under the old key may have been converted by an earlier, stopped
            // run. It is counted as left when the new key fails too.
            if (!decryptsToRecord(stored, newMeta, plain)) {
                VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u (handle %llx) decrypts with neither "
                     "key; left as it is\n",
                     index, (unsigned long long)handle);
                left++;
            }
            continue;
        }
        uint8_t converted[HandleEntry::kStoredRecordSize];
        uint8_t check[HandleEntry::kPlainRecordSize];
        // The new form is decrypted again and compared with the plain record before it replaces
        // the stored one, as the write overwrites the sole form that is known to be readable.
        if (!HandleEntry::internalPackHandle(plain, converted, &newMeta) ||
            !decryptsToRecord(converted, newMeta, check) || memcmp(plain, check, sizeof(plain)) != 0) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be encrypted\n", index);
            return -1;
        }
        if (!store.writeHandleEntryData(index, converted, sizeof(converted))) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be written\n", index);
            return -1;
        }
    }
    return left;
}

// Wraps convertRecords() in the rekey journal. When it fails after the journal was written, the
// journal stays, so the run can be finished later with both domains at hand.
bool ModifyRepositoryEncryption::convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                            const EncryptionDomain &newDomain)
{
    if (store.clusterManager() == nullptr)
        return false;
    const std::string folder = store.clusterManager()->clientFS()->root();
    if (!RekeyJournal::write(folder, oldDomain, newDomain)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - the run's record could not be written\n");
        // No handle record has changed yet, so whatever the failed write left behind must not
        // announce a run.
        RekeyJournal::remove(folder);
        return false;
    }
    const int left = convertRecords(store, oldDomain, newDomain);
    // Some records may already be under the new key here, so the journal has to stay.
    if (left < 0)
        return false;
    // Records that neither key opens do not fail the run: repeating it would not make them
    // readable.
    if (left > 0)
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - %d records were left as they were\n", left);
    // The record goes only once every converted record is durable.
    if (!store.flush()) {
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - the converted records could not be synced\n");
        return false;
    }
    return RekeyJournal::remove(folder);
}

namespace {

// The pairs of the nodes met, by node type (0 raw, 1 chunk node, 2-4 hybrid
// of level 0-2).
using LevelSets = std::array<std::set<HashAndKey>, 5>;

// A standalone position for one stored node of the scratch tree: loaded on
// construction, deleted (with the node and its child positions) at the end of
// the scope. Nothing is released in the store.
class LoadedNode {
public:
    LoadedNode(ChunkTree *tree, const HashAndKey &pair, uint64_t regionSize)
        : position_(new GenericNode(tree, nullptr, pair.hash, pair.key, regionSize))
    {
        // A failed load is kept as a flag, not reported from here, so callers check loaded()
        // before they use node() or type().
        loaded_ = position_->ensureLoaded(false);
    }
    ~LoadedNode() { delete position_; }
    // The destructor deletes the position, so a copy would delete it a second time.
    LoadedNode(const LoadedNode &) = delete;
    LoadedNode &operator=(const LoadedNode &) = delete;

    bool loaded() const { return loaded_; }
    AbstractNode *node() const { return position_->node; }
    int type() const { return position_->nodeType; }

private:
    GenericNode *position_;
    bool loaded_ = false;
};

} // namespace

// Works in phases: collect the file roots, walk their trees, re-pack every node bottom up, switch
// the handle records, then wipe the old blocks. Failures before the switch change no handle
// record, and new blocks are taken back by undo(). Failures after it keep the repack journal.
// Returns 0 when complete, -1 when the store cannot be examined at all, otherwise a positive count
// of problems.
int ModifyRepositoryEncryption::convertData(LocalSyncIF &store, const EncryptionDomain &newDomain)
{
    ClusterManager *clusters = store.clusterManager();
    if (clusters == nullptr)
        return -1;
    const std::string folder = clusters->clientFS()->root();
    EncryptionDomain meta = newDomain;
    meta.flags = HandleEntry::kRecordFlags;
    // Old blocks may be plain: refusing them here would refuse what is to be
    // converted. Only the packing takes the new flags.
    EncryptionDomain readDomain = newDomain;
    readDomain.flags = uint8_t(newDomain.flags & ~0x40);
    std::set<uint32_t> indices;
    if (!store.getHandleEntryIndices(&indices)) {
        VLOG("ERROR: convertData: failed to retrieve handle entries\n");
        return -1;
    }
    // A stopped run's old chunks, released with this run's.
    std::set<StoreDescID> release;
    // If this run fails before its own journal is written, the earlier journal still lists these
    // ids.
    if (auto earlier = RepackJournal::read(folder))
        release.insert(earlier->oldIds.begin(), earlier->oldIds.end());
    int problems = 0;

    // Roots of every file content, every revision and copy included, with the
    // bytes each node covers (a root: the file's size).
    std::set<HashAndKey> work;
    std::map<HashAndKey, uint64_t> regionOf;
    for (uint32_t index : indices) {
        uint8_t stored[HandleEntry::kStoredRecordSize], plain[HandleEntry::kPlainRecordSize];
        uint64_t handle = 0;
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue; // a deletion marker
        if (!HandleEntry::unpackHandle(stored, plain, &meta)) {
            VLOG("ERROR: convertData: unable to decrypt handle %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        HashAndKey root;
        // The hash and key are written straight into the two members of root. Records without file
        // keys give false and are passed over.
        if (HandleEntry::getFileKeys(handle, plain, sizeof(plain), reinterpret_cast<uint8_t *>(&root.hash),
                                     reinterpret_cast<uint8_t *>(&root.key))) {
            HandleAttrib attributes;
            // The attributes start at byte 10 of the plain record. Their size is needed because
            // the root's node is created with the number of bytes it covers.
            BufferedMemReader in(plain + 10, int(sizeof(plain)) - 10);
            if (attributes.read(in) != 0) {
                VLOG("ERROR: convertData: unable to decrypt handle %llx\n", (unsigned long long)handle);
                problems++;
                continue;
            }
            work.insert(root);
            regionOf[root] = attributes.size;
        }
    }
    // One unreadable record stops the run: the blocks it names would be missing from the walk, and
    // it could not be switched to new ones.
    if (problems > 0) {
        VLOG("ERROR: convertData: %d records cannot be read; nothing was changed\n", problems);
        return problems;
    }

    // A new chunk written by this run, with the reference count its id had
    // before (to undo the run).
    struct Made {
        StoreDescID id;
        bool existed;
        uint32_t before;
    };
    std::vector<Made> made;
    auto undo = [&]() {
        // Goes backwards because two old nodes can pack to the same new block. Say the id was
        // absent and got count 2, then count 5 from a second node: the entries hold "absent" and
        // "before 2", so undoing in reverse sets 2, then 0. Forward order would end at 2 and keep
        // the block.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->existed) {
                clusters->setChunkRefCount(it->id, it->before, ClusterManager::kCurrentRev);
            } else {
                uint32_t current = 0;
                // The write may have failed to leave a count for this id, so it is set to 0 just
                // when one exists. The purge below then takes the block away.
                if (clusters->getChunkRefCount(it->id, &current, ClusterManager::kCurrentRev))
                    clusters->setChunkRefCount(it->id, 0, ClusterManager::kCurrentRev);
            }
        }
        clusters->purgeZeroRefChunks();
        if (!store.flush())
            VLOG("ERROR: convertData: the store could not be synced after undoing the run\n");
    };

    std::map<HashAndKey, HashAndKey> remap;
    const HashAndKey zero{};
    // The zero pair maps to itself and is taken out of the walk below, so a record that holds it
    // is found in the map and left unchanged.
    remap[zero] = zero;
    {
        // The node cache goes after the scratch tree (declared first, so destroyed last).
        NodeCache cache(&store);
        ChunkTree scratch;
        scratch.init(&cache, nullptr, nullptr, 0, &readDomain);

        // Walk: every node once, its type noted.
        LevelSets levels;
        // Nodes can be shared between files and revisions. Checking this set before a child is
        // queued keeps a shared subtree from being walked again.
        std::set<HashAndKey> visited;
        work.erase(zero);
        while (!work.empty()) {
            const HashAndKey pair = *work.begin();
            work.erase(work.begin());
            // Each pair in work had its size put into regionOf when it was queued, so this lookup
            // finds an entry.
            LoadedNode node(&scratch, pair, regionOf[pair]);
            visited.insert(pair);
            // The type becomes an index into levels, so it is checked against the array first. A
            // failed node does not end the walk, which lets the log name each bad chunk, but the
            // re-packing is then skipped.
            if (!node.loaded() || node.type() < 0 || node.type() >= int(levels.size())) {
                VLOG("ERROR: convertData: Unable to load chunk: %s\n", pair.hash.getFilename().c_str());
                problems++;
                continue;
            }
            levels[size_t(node.type())].insert(pair);
            std::list<GenericNode *> children;
            // The list includes children that are not loaded; their positions already carry the
            // hash, key and size needed to queue them.
            node.node()->getChildren(&children);
            for (GenericNode *child : children) {
                const HashAndKey childPair{child->node->hash, child->node->key};
                if (!(childPair == zero) && !visited.contains(childPair)) {
                    work.insert(childPair);
                    regionOf[childPair] = child->node->regionSize;
                }
            }
        }

        // Re-pack, children before parents, each new block beside the old.
        for (size_t level = 0; level < levels.size() && problems == 0; level++) {
            // The sets are taken by rising node type, and a parent has a higher type than its
            // children, so the children's new pairs are in remap when the parent is packed. A
            // break leaves this loop, and the raised problem count ends the outer one.
            for (const HashAndKey &pair : levels[level]) {
                LoadedNode node(&scratch, pair, regionOf[pair]);
                if (!node.loaded()) {
                    VLOG("ERROR: convertData: Unable to load chunk: %s\n", pair.hash.getFilename().c_str());
                    problems++;
                    break;
                }
                // The node was just loaded and has no change of its own, and pack() writes nothing
                // for a clean node.
                node.node()->markDirty();
                PackedData block;
                // The tree was read with readDomain, but the block is packed with newDomain and
                // its flags. The remap gives the child entries their new hashes and keys.
                const int result = node.node()->pack(&block, newDomain, &remap);
                if (result != AbstractNode::kPackWritten) {
                    VLOG("ERROR: convertData: Problem with repacking %s: %d\n", pair.hash.getFilename().c_str(),
                         result);
                    problems++;
                    break;
                }
                // Entered even when the id did not change, since parents and the record pass look
                // up every pair here.
                remap[pair] = HashAndKey{block.id, block.key};
                if (block.id == pair.hash)
                    continue;
                uint32_t before = 0, oldRefs = 0;
                // Asked before the write, because undo() needs to know what the store held without
                // this run's block.
                const bool existed = clusters->getChunkRefCount(block.id, &before, ClusterManager::kCurrentRev);
                if (!clusters->writeChunk(block.id, block.block, block.blockLength, ClusterManager::kCurrentRev)) {
                    VLOG("ERROR: convertData: Unable to write %s (for %s): %s\n", block.id.getFilename().c_str(),
                         pair.hash.getFilename().c_str(), strerror(errno));
                    problems++;
                    break;
                }
                // Listed before the count is set, so that undo() also covers a block whose count
                // could not be set.
                made.push_back({block.id, existed, before});
                // The new chunk takes over the old one's references (counts
                // merged with an existing chunk's may come out high, never low).
                clusters->getChunkRefCount(pair.hash, &oldRefs, ClusterManager::kCurrentRev);
                // With before 2 and oldRefs 3 the count becomes 5. An old chunk with no count
                // still gives 1, because a new block left at 0 would be taken by
                // purgeZeroRefChunks().
                if (!clusters->setChunkRefCount(block.id, before + std::max(oldRefs, 1u),
                                                ClusterManager::kCurrentRev)) {
                    problems++;
                    break;
                }
            }
        }
        scratch.destroy();
    }
    // No handle record names a new block yet, so taking the new blocks back restores the earlier
    // state.
    if (problems > 0) {
        VLOG("ERROR: convertData: %d nodes could not be re-packed; the run is undone\n", problems);
        undo();
        return problems;
    }

    // Every new block durable, then the record of the old ids, before any
    // record changes.
    std::set<StoreDescID> targets;
    for (const auto &[from, to] : remap) {
        targets.insert(to.hash);
        // A block that kept its id is still in use and is not listed for release.
        if (!(from.hash == to.hash))
            release.insert(from.hash);
    }
    // An id can be the old block of one node and the new block of another, or come from the
    // earlier journal and be in use again. Wiping it would destroy live data, so each id that is a
    // target is taken out.
    for (const StoreDescID &id : targets)
        release.erase(id);
    release.erase(StoreDescID{});
    RepackJournal::Content content;
    content.flags = newDomain.flags;
    content.oldIds.assign(release.begin(), release.end());
    // The order within the condition matters: the journal is written after the blocks are synced,
    // so it never lists old ids whose replacements could still be lost.
    if (!clusters->syncFiles() || !RepackJournal::write(folder, content)) {
        VLOG("ERROR: convertData: the new blocks or the run's record could not be written; the run is undone\n");
        // An earlier run's record stays as it was (it is replaced whole or not at all).
        undo();
        return 1;
    }

    // Records: every file points at its new root.
    for (uint32_t index : indices) {
        uint8_t stored[HandleEntry::kStoredRecordSize], plain[HandleEntry::kPlainRecordSize];
        uint64_t handle = 0;
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue;
        if (!HandleEntry::unpackHandle(stored, plain, &meta)) {
            VLOG("ERROR: convertData: unable to decrypt handle %llx (pass2)\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        HashAndKey root;
        if (!HandleEntry::getFileKeys(handle, plain, sizeof(plain), reinterpret_cast<uint8_t *>(&root.hash),
                                      reinterpret_cast<uint8_t *>(&root.key)))
            continue;
        auto it = remap.find(root);
        // Each root from the first pass has an entry, so a miss means the record now names content
        // that was not converted.
        if (it == remap.end()) {
            VLOG("convertData: unable to remap handle %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        // The file's root block did not change, so its record needs no write.
        if (it->second == root)
            continue;
        if (!HandleEntry::replaceFileKeys(handle, plain, sizeof(plain),
                                          reinterpret_cast<const uint8_t *>(&it->second.hash),
                                          reinterpret_cast<const uint8_t *>(&it->second.key))) {
            VLOG("ERROR: convertData: Unable to set new handle properties: %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        // stored is reused for the new form: the plain record with its replaced keys is encrypted
        // over the bytes that were read.
        if (!HandleEntry::internalPackHandle(plain, stored, &meta)) {
            VLOG("ERROR: convertData: Unable to pack handle: %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        if (!store.writeHandleEntryData(index, stored, sizeof(stored))) {
            VLOG("ERROR: convertData: Unable to store converted handle: %llx\n", (unsigned long long)handle);
            problems++;
        }
    }
    // The old chunks stay until no record names them, durably.
    if (problems > 0 || !store.flush()) {
        VLOG("ERROR: convertData: not every record could be switched; the old blocks stay and the run's record "
             "too\n");
        // A failed flush can arrive here with no problems counted, and returning 0 would report
        // success.
        return std::max(problems, 1);
    }

    // Nothing of the old blocks may stay readable in the cluster files.
    for (const StoreDescID &id : release) {
        // A chunk that cannot be wiped does not stop the others, but it is counted, and that keeps
        // the journal so its id is not forgotten.
        if (!clusters->wipeChunk(id)) {
            VLOG("ERROR: convertData: the old chunk %s could not be overwritten\n", id.getFilename().c_str());
            problems++;
        }
    }
    clusters->purgeZeroRefChunks();
    RepositoryStruct props;
    // The properties are read first so that the fields not set here keep their values.
    store.getRepositoryProperties(&props);
    props.dataFlags = newDomain.flags;
    // dataFlags is replaced, while usedFlags collects the flags ever used: 0x01 with new flags
    // 0x40 becomes 0x41.
    props.usedFlags = uint8_t(props.usedFlags | newDomain.flags);
    if (!store.setRepositoryProperties(props)) {
        VLOG("ERROR: convertData: the new flags could not be recorded\n");
        problems++;
    }
    // The journal is removed last, after a flush that succeeded, because without it nothing lists
    // the old ids any more.
    if (problems > 0 || !store.flush() || !RepackJournal::remove(folder)) {
        VLOG("ERROR: convertData: the run could not be completed; its record stays for the next open\n");
        return std::max(problems, 1);
    }
    return 0;
}

// Runs the steps whose inputs differ and returns true when nothing is left to do. If the data step
// fails after the key step, the handle records stay under the new key.
bool ModifyRepositoryEncryption::convert(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                         const EncryptionDomain &newDomain)
{
    if (!(oldDomain.secondKey == newDomain.secondKey) && !convertKey(store, oldDomain, newDomain)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convert - Unable to convert key...\n");
        return false;
    }
    // With equal flags the stored blocks already have the wanted form, so no content is read.
    if (oldDomain.flags == newDomain.flags)
        return true;
    const int problems = convertData(store, newDomain);
    if (problems < 0) {
        VLOG("ERROR: ModifyRepositoryEncryption::convert - Unable to convert data...\n");
        return false;
    }
    // A positive count fails the call just as -1 does; the two differ in what is logged.
    if (problems > 0) {
        VLOG("ModifyRepositoryEncryption::convert - encountered %d problems...\n", problems);
        return false;
    }
    return true;
}
