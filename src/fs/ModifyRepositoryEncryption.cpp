#include "ModifyRepositoryEncryption.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "BufferedMemReader.h"
#include "ChunkTree.h"
#include "HandleAttrib.h"
#include "GenericNode.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "NodeCache.h"
#include "PackedData.h"
#include "RepositoryStruct.h"

#include <array>
#include <list>
#include <set>

bool ModifyRepositoryEncryption::convertKey(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                            const EncryptionDomain &newDomain)
{
    EncryptionDomain oldMeta = oldDomain, newMeta = newDomain;
    oldMeta.flags = HandleEntry::kRecordFlags;
    newMeta.flags = HandleEntry::kRecordFlags;
    std::set<uint32_t> indices;
    if (!store.getHandleEntryIndices(&indices)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convertKey - cannot list the handle entries\n");
        return false;
    }
    for (uint32_t index : indices) {
        uint8_t stored[HandleEntry::kStoredRecordSize];
        uint8_t plain[HandleEntry::kPlainRecordSize];
        uint64_t handle = 0;
        // Deletion markers have no record to convert.
        if (!store.readHandleEntryData(index, stored, sizeof(stored), &handle))
            continue;
        if (!HandleEntry::unpackHandle(stored, plain, &oldMeta)) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u (handle %llx) does not decrypt\n", index,
                 (unsigned long long)handle);
            continue;
        }
        if (!HandleEntry::internalPackHandle(plain, stored, &newMeta)) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be encrypted\n", index);
            continue;
        }
        if (!store.writeHandleEntryData(index, stored, sizeof(stored))) {
            VLOG("ERROR: ModifyRepositoryEncryption::convertKey - entry %u cannot be written\n", index);
            return false;
        }
    }
    return true;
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
        loaded_ = position_->ensureLoaded(false);
    }
    ~LoadedNode() { delete position_; }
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

int ModifyRepositoryEncryption::convertData(LocalSyncIF &store, const EncryptionDomain &newDomain)
{
    EncryptionDomain meta = newDomain;
    meta.flags = HandleEntry::kRecordFlags;
    std::set<uint32_t> indices;
    if (!store.getHandleEntryIndices(&indices)) {
        VLOG("ERROR: convertData: failed to retrieve handle entries\n");
        return -1;
    }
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
        if (HandleEntry::getFileKeys(handle, plain, sizeof(plain), reinterpret_cast<uint8_t *>(&root.hash),
                                     reinterpret_cast<uint8_t *>(&root.key))) {
            HandleAttrib attributes;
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

    std::map<HashAndKey, HashAndKey> remap;
    const HashAndKey zero{};
    remap[zero] = zero;
    {
        // The node cache goes after the scratch tree (declared first, so destroyed last).
        NodeCache cache(&store);
        ChunkTree scratch;
        scratch.init(&cache, nullptr, nullptr, 0, &newDomain);

        // Walk: every node once, its type noted.
        LevelSets levels;
        std::set<HashAndKey> visited;
        work.erase(zero);
        while (!work.empty()) {
            const HashAndKey pair = *work.begin();
            work.erase(work.begin());
            LoadedNode node(&scratch, pair, regionOf[pair]);
            visited.insert(pair);
            if (!node.loaded() || node.type() < 0 || node.type() >= int(levels.size())) {
                VLOG("ERROR: convertData: Unable to load chunk: %s\n", pair.hash.getFilename().c_str());
                problems++;
                continue;
            }
            levels[size_t(node.type())].insert(pair);
            std::list<GenericNode *> children;
            node.node()->getChildren(&children);
            for (GenericNode *child : children) {
                const HashAndKey childPair{child->node->hash, child->node->key};
                if (!(childPair == zero) && !visited.contains(childPair)) {
                    work.insert(childPair);
                    regionOf[childPair] = child->node->regionSize;
                }
            }
        }

        // Re-pack, children before parents.
        for (const auto &level : levels) {
            for (const HashAndKey &pair : level) {
                LoadedNode node(&scratch, pair, regionOf[pair]);
                if (!node.loaded()) {
                    VLOG("ERROR: convertData: Unable to load chunk: %s\n", pair.hash.getFilename().c_str());
                    problems++;
                    continue;
                }
                node.node()->markDirty();
                PackedData block;
                const int result = node.node()->pack(&block, newDomain, &remap);
                if (result != AbstractNode::kPackWritten) {
                    VLOG("ERROR: convertData: Problem with repacking %s: %d\n", pair.hash.getFilename().c_str(),
                         result);
                    problems++;
                    continue;
                }
                remap[pair] = HashAndKey{block.id, block.key};
                if (block.id == pair.hash)
                    continue;
                if (!store.overwriteChunk(pair.hash, block.id, block.block, block.blockLength)) {
                    VLOG("ERROR: convertData: Unable to replace %s with %s\n", pair.hash.getFilename().c_str(),
                         block.id.getFilename().c_str());
                    problems++;
                }
            }
        }
        scratch.destroy();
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
        if (it == remap.end()) {
            VLOG("convertData: unable to remap handle %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
        if (!HandleEntry::replaceFileKeys(handle, plain, sizeof(plain),
                                          reinterpret_cast<const uint8_t *>(&it->second.hash),
                                          reinterpret_cast<const uint8_t *>(&it->second.key))) {
            VLOG("ERROR: convertData: Unable to set new handle properties: %llx\n", (unsigned long long)handle);
            problems++;
            continue;
        }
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

    if (!store.reconstruct(2)) {
        VLOG("ERROR: convertData: problems repairing DB\n");
        problems++;
    }
    RepositoryStruct props;
    store.getRepositoryProperties(&props);
    props.dataFlags = newDomain.flags;
    props.usedFlags = uint8_t(props.usedFlags | newDomain.flags);
    if (!store.setRepositoryProperties(props)) {
        VLOG("ERROR: convertData: the new flags could not be recorded\n");
        problems++;
    }
    return problems;
}

bool ModifyRepositoryEncryption::convert(LocalSyncIF &store, const EncryptionDomain &oldDomain,
                                         const EncryptionDomain &newDomain)
{
    if (!(oldDomain.secondKey == newDomain.secondKey) && !convertKey(store, oldDomain, newDomain)) {
        VLOG("ERROR: ModifyRepositoryEncryption::convert - Unable to convert key...\n");
        return false;
    }
    if (oldDomain.flags == newDomain.flags)
        return true;
    const int problems = convertData(store, newDomain);
    if (problems < 0) {
        VLOG("ERROR: ModifyRepositoryEncryption::convert - Unable to convert data...\n");
        return false;
    }
    if (problems > 0) {
        VLOG("ModifyRepositoryEncryption::convert - encountered %d problems...\n", problems);
        return false;
    }
    return true;
}
