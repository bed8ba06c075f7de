// Content-defined cut points inside a chunk node's leaves.
//
// After a write into a leaf, only the windows that touch the written bytes are
// searched for cut points, so a small write into a large leaf costs a scan of
// about len + 96 bytes. Cuts are at least kSearchSkip + 48 = 2049 bytes after
// the start of the leaf and after each other; a tail shorter than kMinTail
// bytes after the last cut is merged into the next leaf by the caller.
#pragma once

#include <cstdint>
#include <list>

struct ChunkBoundaries {
    static constexpr int kSearchSkip = 2001;             // bytes skipped after a leaf start or a cut
    static constexpr int kMinTail = 2048;                // a shorter tail after the last cut is merged on
    static constexpr int kMinCutLeaf = 2049;             // shortest leaf that a cut can produce
    static constexpr int kMaxLeafSize = 262071;          // largest leaf (its chunk adds one type byte)
    static constexpr uint64_t kMaxChunkNodeSize = 4194304; // bytes one chunk node holds (4 MiB)

    // Searches a leaf of `leafSize` bytes at `leafData`, into which `len` bytes
    // were just written at `relOffset`, for cut points. The search covers
    // [max(relOffset - 49, 2001), min(leafSize, relOffset + len + 47)); cut
    // offsets inside the leaf are appended to `cuts` in ascending order.
    // Returns true when the last cut recorded leaves a tail of fewer than
    // kMinTail bytes at the end of the leaf (the search reached the end of the
    // leaf), which the caller must merge into the next leaf; cuts recorded
    // before a false result are still to be applied. A cut exactly at the end
    // of the leaf is never recorded. Never reads outside [0, leafSize).
    static bool findChunkBoundaries(const uint8_t *leafData, int leafSize, int relOffset, int len,
                                    std::list<int> *cuts);
};
