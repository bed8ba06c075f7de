// Where a fresh sequential write places leaf ends in a chunk tree.
//
// Follows the append path of a chunk tree: the content is split into chunk
// nodes of 4 MiB (each a child of a hybrid node, starting with one empty
// leaf); within a chunk node every write appends to the last leaf up to its
// maximum size (a full last leaf starts a new one), the leaf is searched with
// ChunkBoundaries::findChunkBoundaries over the written region, it is split at
// the cuts found, and a short tail after the last cut becomes the new last
// leaf. The next write appends to that last leaf.
//
// The result does not depend on how the content is split into write calls.
#pragma once

#include <cstdint>
#include <vector>

class SequentialChunker {
public:
    SequentialChunker();

    // Appends `len` bytes, as one write call at the current end of the
    // content. Leaf ends that become final are appended to the list that
    // takeEnds returns.
    void write(const uint8_t *src, uint64_t len);

    // Ends the content: the last leaf, when not empty, ends at size().
    void finish();

    // Total bytes written so far.
    uint64_t size() const { return total_; }

    // Leaf ends (absolute offsets, ascending) found since the last call.
    std::vector<uint64_t> takeEnds();

    // Every leaf end of `len` bytes written sequentially from offset 0,
    // including the end of the last leaf (len itself when len > 0).
    static std::vector<uint64_t> leafEnds(const uint8_t *data, uint64_t len);

private:
    void appendToNode(const uint8_t *src, int len);

    uint64_t total_ = 0;          // bytes written
    uint64_t nodeStart_ = 0;      // offset of the current chunk node
    uint64_t nodeSize_ = 0;       // bytes in the current chunk node
    uint64_t leafStart_ = 0;      // offset of the last leaf
    std::vector<uint8_t> leaf_;   // the last leaf's bytes
    std::vector<uint64_t> ends_;  // leaf ends not yet taken
    bool finished_ = false;
};
