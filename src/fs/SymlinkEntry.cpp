/*
 * Keeps a link's target as a string and moves it to and from the tail of its handle record, either
 * inside the record or in a chunk tree. readTail and writeTail mirror each other: a form byte
 * picks the branch, and the same applyHandleMask call masks the tree's hash and key on writing and
 * unmasks them on reading. setTarget touches just the string and the dirty mark; the tree follows
 * when writeTail runs. The entry owns tree_, which is null while the target is inline.
 */
#include "SymlinkEntry.h"

#include "BufferedFileReader.h"
#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "ChunkTree.h"
#include "FileContainerFile.h"
#include "Log.h"
#include "NodeCache.h"
#include "NodeChunk.h"
#include "UnpackedData.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Form byte of the record tail.
constexpr uint8_t kInline = 0;
constexpr uint8_t kInTree = 1;
// Stored sizes below this keep the target in the record (targets up to 72 bytes).
constexpr uint32_t kInlineLimit = 77;

// The number of bytes a stored tree really holds, read from its root chunk.
// The record gives s = (L + 7) & ~3 while the tree holds only the u16 length
// and the L target bytes (or, after a shorter target replaced a longer one, up
// to s bytes); the tree has to be opened with the size its root chunk states.
bool storedTreeSize(NodeCache *cache, const uint8_t *hash, const uint8_t *key, const EncryptionDomain *domain,
                    uint64_t *size)
{
    StoreDescID h, k;
    memcpy(h.id, hash, 32);
    memcpy(k.id, key, 32);
    // A zero hash and key mean an empty tree: there is no chunk to read, so this is settled before
    // the cache is needed.
    if (h.isZero() && k.isZero()) {
        *size = 0;
        return true;
    }
    if (cache == nullptr || domain == nullptr)
        return false;
    UnpackedData data;
    if (cache->readNodeChunk(h, k, &data, *domain) < 0 || data.length == 0)
        return false;
    // The last unpacked byte is the node type. In a raw leaf everything before it is content, so
    // 103 unpacked bytes mean a size of 102.
    const uint8_t type = data.data[data.length - 1];
    if (type == NodeChunk::kTypeRaw) {
        *size = data.length - 1;
        return true;
    }
    if (type < NodeChunk::kTypeChunk || type > NodeChunk::kTypeHybrid2)
        return false;
    std::vector<NodeChunk::ChildEntry> entries;
    uint16_t count = 0, version = 0;
    if (NodeChunk::parseChildList(data.data, data.length - 1, &entries, &count, &version) != NodeChunk::ParseResult::ok)
        return false;
    // The root's child entries state how many bytes each child covers, so their sum is the size
    // and no deeper node is read.
    uint64_t total = 0;
    for (const NodeChunk::ChildEntry &e : entries)
        total += e.regionSize;
    *size = total;
    return true;
}

} // namespace

SymlinkEntry::~SymlinkEntry()
{
    delete tree_;
}

void SymlinkEntry::releaseTree()
{
    delete tree_;
    tree_ = nullptr;
}

// A refused target leaves the old one and the dirty mark alone, and setting the same target again
// causes no write.
bool SymlinkEntry::setTarget(const std::string &target)
{
    if (target.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    if (target.size() > kMaxTargetLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (target != target_) {
        target_ = target;
        dirty = true;
    }
    return true;
}

int SymlinkEntry::readTail(BufferedReader &in)
{
    uint8_t form;
    if (in.read8(form) != 0)
        return -1;
    if (form == kInline) {
        uint64_t id;
        // The record repeats its own handle id; a tail that belongs to another handle is refused.
        if (in.read64(id) != 0 || id != handleID)
            return -1;
        // Read into a local first, so that a short record fails with target_ and tree_ unchanged.
        std::string target;
        if (in.readString16(target) != 0)
            return -1;
        releaseTree();
        target_ = target;
        return 0;
    }
    if (form != kInTree)
        return -1;
    uint8_t hash[32], key[32];
    uint32_t size;
    if (in.readDescID(hash) || in.readDescID(key) || in.read32(size))
        return -1;
    applyHandleMask(handleID, hash, key);
    releaseTree();
    uint64_t held = 0;
    // For a 100-byte target the record says (100 + 7) & ~3 = 104 while the tree holds 102 bytes.
    // Fewer than stated is normal, more is refused.
    if (!storedTreeSize(nodeCache, hash, key, metaDomain, &held) || held > size) {
        VLOG("ERROR: SymlinkEntry::readTail - unusable target tree for handle %llu\n", (unsigned long long)handleID);
        return -1;
    }
    tree_ = new ChunkTree();
    if (!tree_->init(nodeCache, hash, key, held, metaDomain))
        return -1;
    FileContainerFile file;
    file.tree = tree_;
    file.position = 0;
    file.open = true;
    BufferedFileReader content(&file);
    std::string target;
    if (content.readString16(target) != 0)
        return -1;
    target_ = target;
    return 0;
}

int SymlinkEntry::writeTail(BufferedWriter &out)
{
    const size_t length = target_.size();
    if (length > kMaxTargetLength)
        return -1;
    const uint32_t stored = storedSize(length);
    // 72 bytes give 79 & ~3 = 76 and stay inline; 73 give 80 and need a tree.
    if (stored < kInlineLimit) {
        // A tree left from a longer target gives back its chunks.
        if (tree_ != nullptr) {
            // If the reset fails, tree_ stays set, so a later write can try again to give the
            // chunks back.
            if (!tree_->reset())
                return -1;
            releaseTree();
        }
        if (out.write8(kInline) != 0 || out.write64(handleID) != 0 || out.writeString16(target_) != 0)
            return -1;
        return 0;
    }
    if (tree_ == nullptr) {
        tree_ = new ChunkTree();
        if (!tree_->init(nodeCache, nullptr, nullptr, 0, metaDomain)) {
            releaseTree();
            return -1;
        }
    }
    std::string content;
    content.reserve(2 + length);
    // The length goes first, high byte first: 300 is stored as 01 2C.
    content += char(uint8_t(length >> 8));
    content += char(uint8_t(length));
    content += target_;
    if (tree_->write(0, reinterpret_cast<const uint8_t *>(content.data()), content.size()) != int64_t(content.size()))
        return -1;
    // Writing at offset 0 does not shorten the tree. When 100 bytes replace 200, the tree still
    // has 202 bytes and is cut to 104, of which the first 102 count.
    if (tree_->getSize() > stored && !tree_->truncate(stored))
        return -1;
    // The flush comes before the hash and key are asked for, because the record must name the root
    // as it was written.
    if (!tree_->flush())
        return -1;
    uint8_t hash[32], key[32];
    if (!tree_->getHash(hash)) {
        VLOG("ERROR: writing hash in SymlinkEntry::writeTail\n");
        return -1;
    }
    if (!tree_->getKey(key)) {
        VLOG("ERROR: writing key in SymlinkEntry::writeTail\n");
        return -1;
    }
    applyHandleMask(handleID, hash, key);
    if (out.write8(kInTree) != 0 || out.write(hash, 32) != 32 || out.write(key, 32) != 32 || out.write32(stored) != 0)
        return -1;
    return 0;
}

bool SymlinkEntry::flush()
{
    return HandleEntry::flush();
}

bool SymlinkEntry::close()
{
    return flush();
}

// An inline target has nothing to free and succeeds. After a failed reset the tree is kept, so the
// call can be repeated.
bool SymlinkEntry::deleteContainer()
{
    if (tree_ != nullptr) {
        if (!tree_->reset())
            return false;
        releaseTree();
    }
    return true;
}

bool SymlinkEntry::listChunks(std::list<StoreDescID> *out)
{
    return tree_ == nullptr || tree_->listChunks(out);
}
