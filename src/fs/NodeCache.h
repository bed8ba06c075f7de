// Bounds the memory that the chunk trees of one file system hold and is the
// one place where tree nodes meet the store. Loaded node positions are kept in
// the order in which they were loaded; trim unloads the oldest first (packing
// and writing dirty ones) while more than 32 MiB of leaf data or more than
// 16,384 nodes are loaded. A node that cannot be unloaded yet (it has loaded
// children, or its chunk write failed) moves to the newest end. While pinned,
// nothing is unloaded. No lock inside: the caller serialises every call.
//
// Every chunk written here is written with awriteChunkReq and its result is
// taken at once with awriteChunkRsp; a refused write keeps the node loaded
// and dirty and is reported (false) to the caller.
#pragma once

#include "BlockChecker.h"
#include "LRUTrack.h"
#include "StoreDescID.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

class ChunkTree;
class GenericNode;
class PackJob;
class SyncIF;
class UnpackedData;
struct EncryptionDomain;

class NodeCache {
public:
    static constexpr int64_t kMaxLoadedBytes = 33554432; // 32 MiB of leaf data
    static constexpr size_t kMaxNodes = 16384;
    static constexpr uint32_t kReadBufferSize = 263095;

    explicit NodeCache(SyncIF *store);
    // Unloads every node (writing the dirty ones), then frees the read buffer.
    // Trees still open afterwards keep their nodes but no longer reach the
    // cache: they can only be destroyed.
    ~NodeCache();
    NodeCache(const NodeCache &) = delete;
    NodeCache &operator=(const NodeCache &) = delete;

    // Adds a position at the newest end unless it is present.
    void notifyLoad(GenericNode *node);
    // Removes a position; false (and a log line) for null.
    bool notifyUnload(GenericNode *node);
    // Packs, writes and releases one node; false when it stays loaded.
    bool unloadEntry(GenericNode *node);
    // Packs and writes one node, keeping it loaded; false on failure.
    bool packEntry(GenericNode *node);
    // Unloads oldest nodes while a limit is exceeded (nothing while pinned).
    // The dirty leaves among the oldest are packed first, together, on the
    // pack pool; the writes then go out one by one, oldest first.
    void trim();
    // Packs the chunks of dirty loaded leaves on the pack pool ahead of their
    // pack (see RawNode::prepack). Other nodes in the list are passed over.
    static void prepackLeaves(const std::vector<GenericNode *> &nodes);
    // Dirty loaded leaves under a dirty node (itself included), children
    // before parents, added to `out`.
    static void collectDirtyLeaves(GenericNode *node, std::vector<GenericNode *> *out);
    // Packs the dirty leaves and the child lists of the dirty inner nodes at
    // and below `root` on the pack pool ahead of their pack (see
    // RawNode::prepack, AbstractNode::setPackedAhead), level by level: the
    // leaves, each chunk node as soon as its last dirty leaf is packed, then
    // the nodes above, a level at a time, up to the root. An entry is taken
    // from the block made ahead for the child, so nothing is written and no
    // reference changes here: the flush's walk writes the blocks in its
    // usual order. A node whose child has no block made ahead is left to
    // that walk, as are the nodes above it. Nothing happens without pool
    // workers.
    static void prepackTree(GenericNode *root, const EncryptionDomain &domain);
    // Child-list blocks that a pack took from prepackTree (tests, benchmarks).
    uint64_t innerPacksAhead() const { return innerPacksAhead_; }
    void countInnerPackAhead() { innerPacksAhead_++; }
    // Write-behind packing. A leaf changed by a write is packed in the
    // background once a later write has left it (the write after a write
    // into the same leaf usually goes on in it: appends, sequential
    // rewrites), so flushes, fsyncs and evictions mostly find its block made.
    // At most kMaxBackgroundJobs per pool thread are on their way; beyond that
    // the oldest is waited for (or packed here), which paces a writer to the
    // pool.
    static constexpr size_t kMaxBackgroundJobs = 8;
    // A leaf of this cache changed (RawNode calls it).
    void leafChanged(GenericNode *leaf);
    // A tree write ended: the leaves that the previous write changed and this
    // one did not are handed to the pack pool.
    void writeEnded();
    // Leaves whose block came from a background pack (tests, benchmarks).
    uint64_t backgroundPacks() const { return backgroundPacks_; }
    void countBackgroundPack() { backgroundPacks_++; }
    // Block checks that ran beside the unpack (tests, benchmarks).
    uint64_t checksBesideUnpack() const { return checker_.checksOnThread(); }

    // Blocks up to this size are hashed on the calling thread, larger ones on
    // the checker's thread while the caller unpacks them.
    static constexpr uint32_t kInlineCheckBytes = 16384;
    // Reads and unpacks one node chunk; the block's flags byte or -1 (errno
    // EIO when the block read does not hash to its id). A chunk read ahead
    // is taken from its read-ahead.
    int readNodeChunk(const StoreDescID &hash, const StoreDescID &key, UnpackedData *out,
                      const EncryptionDomain &domain);

    // Read-ahead for sequential readers. While a sequential read loads a
    // stored leaf, the chunks of the next kReadAheadLeaves stored leaves
    // after it are read from the store here and hashed and unpacked on the
    // pack pool, so that the reader finds them unpacked (readNodeChunk takes
    // them; one not begun yet is unpacked by the taker). At most
    // kReadAheadLeaves per pool thread are kept; the oldest goes first.
    // Nothing is read ahead without pool workers.
    static constexpr size_t kReadAheadLeaves = 2;
    void leafLoadedByRead(GenericNode *leaf);
    // A tree read begins; `sequential` tells whether it goes on where the
    // tree's previous read ended, or asks for at least kSequentialReadBytes
    // from the start (see ChunkTree::read). Reads elsewhere, such as a disk
    // image's random reads that now and then load two neighbouring leaves,
    // read nothing ahead.
    static constexpr int kSequentialReadBytes = 32768;
    void readBegins(bool sequential) { sequentialRead_ = sequential; }
    // Chunks read ahead and not taken yet (tests).
    size_t readAheadCount() const { return readAhead_.size(); }
    uint64_t readAheadTaken() const { return readAheadTaken_; }

    void addLoadedBytes(int64_t delta) { loadedBytes_ += delta; }
    void pin() { pins_++; }
    void unpin()
    {
        if (pins_ > 0)
            pins_--;
    }

    // Pins for the lifetime of the object (a null cache is allowed).
    class Pin {
    public:
        explicit Pin(NodeCache *cache) : cache_(cache)
        {
            if (cache_)
                cache_->pin();
        }
        ~Pin()
        {
            if (cache_)
                cache_->unpin();
        }
        Pin(const Pin &) = delete;
        Pin &operator=(const Pin &) = delete;

    private:
        NodeCache *cache_;
    };

    SyncIF *store() const { return store_; }
    int64_t loadedBytes() const { return loadedBytes_; }
    size_t nodeCount() const { return list_.size(); }
    int pinCount() const { return pins_; }
    bool contains(GenericNode *node) const { return list_.contains(node); }
    // The loaded positions, oldest (next to unload) first.
    std::vector<GenericNode *> nodesOldestFirst() const
    {
        return {std::make_reverse_iterator(list_.end()), std::make_reverse_iterator(list_.begin())};
    }

    // Trees register so that the cache can detach them when it goes first.
    void attachTree(ChunkTree *tree) { trees_.insert(tree); }
    void detachTree(ChunkTree *tree) { trees_.erase(tree); }

private:
    GenericNode *oldest() const;
    // Prepacks the dirty leaves that the next trim steps will unload. Trim
    // calls it when the next node to leave is a dirty leaf without its block
    // (needsPrepack): clean nodes leave at no cost, and a cache that only
    // reads does not scan for dirty leaves at every step.
    void prepackOldest();
    static bool needsPrepack(const GenericNode *node);
    // unloadEntry with the pack result (or a marker for "has loaded children").
    bool unloadEntry(GenericNode *node, int *result);

    SyncIF *store_;
    LRUTrack<GenericNode *> list_; // newest first
    int pins_ = 0;
    int64_t loadedBytes_ = 0;
    uint8_t *readBuffer_ = nullptr;
    std::set<ChunkTree *> trees_;
    // Leaves changed by the current and by the previous write (positions
    // leave these lists when they leave the cache).
    std::vector<GenericNode *> touched_;
    std::vector<GenericNode *> previous_;
    std::deque<std::shared_ptr<PackJob>> jobs_; // started, oldest first
    uint64_t backgroundPacks_ = 0;
    uint64_t innerPacksAhead_ = 0;
    BlockChecker checker_;
    struct ReadAhead;
    std::deque<std::shared_ptr<ReadAhead>> readAhead_; // oldest first
    bool sequentialRead_ = false; // the current tree read is a sequential one
    uint64_t readAheadTaken_ = 0;
    void startReadAhead(const StoreDescID &hash, const StoreDescID &key, const EncryptionDomain &domain);
    // Unpacks a read-ahead chunk into `out`; the flags byte or -1.
    static int takeReadAhead(ReadAhead &job, UnpackedData *out);

    void startBackgroundPack(GenericNode *leaf);
    static void forget(std::vector<GenericNode *> *list, GenericNode *node);
};
