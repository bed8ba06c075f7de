#include "ChunkBoundaries.h"

#include "ChunkHash.h"

#include <algorithm>

bool ChunkBoundaries::findChunkBoundaries(const uint8_t *leafData, int leafSize, int relOffset, int len,
                                          std::list<int> *cuts)
{
    if (leafData == nullptr || cuts == nullptr || leafSize <= 0 || relOffset < 0 || len < 0)
        return false;
    const int64_t size = leafSize;
    // End of the last 48-byte window that touches the written bytes.
    const int64_t windowEnd = int64_t(relOffset) + len + (kChunkHashWindow - 1);
    const bool reachesEnd = windowEnd >= size;
    const int64_t end = std::min(size, windowEnd);
    // The first window that can touch the written bytes, but never a cut
    // within the first kMinCutLeaf bytes of the leaf.
    int64_t start = std::max<int64_t>(int64_t(relOffset) - (kChunkHashWindow + 1), kSearchSkip);
    while (start < end) {
        int found = findChunkBoundary(leafData + start, int(end - start));
        if (found < 0)
            return false;
        int64_t cut = start + found;
        if (reachesEnd && size - cut < kMinTail) {
            if (cut == size)
                return false; // nothing would remain to cut off
            cuts->push_back(int(cut));
            return true;
        }
        cuts->push_back(int(cut));
        start = cut + kSearchSkip;
    }
    return false;
}
