// What a repaired repository must satisfy: every chunk's reference count in
// the store equals how often the trees of the handles reachable from the root
// list it.
#pragma once

#include "SyncFS.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace fstest {

inline ::testing::AssertionResult refCountsMatchReachableTrees(SyncFS &fs)
{
    std::set<uint64_t> handles;
    std::map<StoreDescID, uint32_t> counts;
    uint64_t bytes = 0;
    if (!fs.countReachable(&handles, &counts, &bytes))
        return ::testing::AssertionFailure() << "some reachable handle could not be read or listed";
    size_t wrong = 0;
    std::string first;
    for (const auto &[id, count] : counts) {
        uint32_t stored = 0;
        if (!fs.store()->getChunkRefCount(id, &stored, SyncIF::kCurrentRev) || stored != count) {
            if (wrong++ == 0)
                first = id.getFilename() + " listed " + std::to_string(count) + " times, counted " +
                        std::to_string(stored);
        }
    }
    if (wrong != 0)
        return ::testing::AssertionFailure() << wrong << " of " << counts.size() << " chunks miscounted, e.g. "
                                             << first;
    return ::testing::AssertionSuccess() << counts.size() << " chunks";
}

} // namespace fstest
