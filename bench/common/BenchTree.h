// A chunk tree over a fresh local store in a scratch folder (BenchDir), with
// a fixed account key: what the tree benchmarks write into. The folder is
// removed when the object goes.
#pragma once

#include "ChunkTree.h"
#include "EncryptionDomain.h"

#include <cstdint>
#include <memory>
#include <string>

class LocalClientFS;
class LocalSyncIF;
class NodeCache;

class BenchTree {
public:
    explicit BenchTree(const char *tag);
    ~BenchTree();
    BenchTree(const BenchTree &) = delete;
    BenchTree &operator=(const BenchTree &) = delete;

    // Null when the tree is usable, else what failed.
    const char *error() const { return error_; }
    ChunkTree &tree() { return tree_; }
    NodeCache &cache() { return *cache_; }
    // Drops the tree's nodes, the cache and the store (files closed); the folder stays.
    void close();
    // Bytes in the folder's files.
    uint64_t storedBytes() const;

private:
    std::string dir_;
    EncryptionDomain domain_;
    std::unique_ptr<LocalClientFS> fs_;
    std::unique_ptr<LocalSyncIF> store_;
    std::unique_ptr<NodeCache> cache_;
    ChunkTree tree_;
    const char *error_ = nullptr;
};
