// One byte string of 0 to 2^55 bytes (a file's data, a directory listing, a
// long symbolic-link target) held as a tree of nodes that are stored as
// chunks and loaded on demand through the node cache. The root's hash, key
// and size name the tree in its handle record.
//
// Every call comes under the caller's lock. Reads and writes trim the node
// cache afterwards; truncate, reset and flush do not.
#pragma once

#include "StoreDescID.h"

#include <cstdint>
#include <list>

class GenericNode;
class NodeCache;
struct EncryptionDomain;

class ChunkTree {
public:
    // Largest content: a hybrid node of level 2 covers 2^55 bytes.
    static constexpr uint64_t kMaxTreeSize = uint64_t(1) << 55;

    ChunkTree() = default;
    // destroy().
    ~ChunkTree();
    ChunkTree(const ChunkTree &) = delete;
    ChunkTree &operator=(const ChunkTree &) = delete;

    // Opens the tree whose root chunk is (hash, key) holding `size` bytes; null
    // or all-zero hash and key give a fresh, empty tree. Only a placeholder
    // for the root is made. False without a cache or a domain.
    bool init(NodeCache *cache, const uint8_t *hash, const uint8_t *key, uint64_t size,
              const EncryptionDomain *domain);
    // Deletes every node in memory; writes nothing and releases nothing.
    void destroy();

    // The root chunk's hash and key (after flush: the stored tree); false without a root.
    bool getHash(uint8_t out[32]) const;
    bool getKey(uint8_t out[32]) const;
    uint64_t getSize() const;
    bool isDirty() const;

    // Reads up to len bytes at offset; *got is the count read.
    bool read(uint64_t offset, uint8_t *dst, int len, int *got);
    // Writes len bytes at offset (at most the current size: no holes); len or -1.
    int64_t write(uint64_t offset, const uint8_t *src, uint64_t len);
    // Shrinks the content to size bytes (never grows it).
    bool truncate(uint64_t size);
    // Releases every chunk reference of the tree and makes it fresh and empty.
    bool reset();
    // Packs and writes every dirty node, bottom-up; nodes stay loaded. False
    // when a node could not be packed or its chunk not written: those nodes
    // stay dirty and a later flush tries again.
    bool flush();
    // Appends the ids of the chunks that the tree holds, once per place that
    // holds each (a chunk node with one leaf: the leaf's, once). False when a
    // node cannot be loaded.
    bool listChunks(std::list<StoreDescID> *out);
    // Unloads every loaded node at and below `node` (children first).
    bool unload(GenericNode *node);

    NodeCache *nodeCache() const { return cache_; }
    const EncryptionDomain *domain() const { return domain_; }
    GenericNode *getRoot() const { return root_; }

private:
    friend class NodeCache;
    // The cache is being destroyed: the tree no longer reaches it.
    void detachCache() { cache_ = nullptr; }
    bool flushSubtree(GenericNode *node);
    bool listSubtree(GenericNode *node, std::list<StoreDescID> *out);

    GenericNode *root_ = nullptr;
    NodeCache *cache_ = nullptr;
    const EncryptionDomain *domain_ = nullptr;
    uint64_t readEnd_ = UINT64_MAX; // where the previous read ended
};
