// A repository folder with a handle store over it, and helpers to build ids for
// given buckets, make records and check the structure of the two files; shared
// by the HandleManager*Test programs.
#pragma once

#include "BigEndian.h"
#include "HandleManager.h"
#include "LogCapture.h"
#include "PathHelper.h"
#include "StoreRepo.h"
#include "TestUtil.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace hmtest {

using testutil::LogCapture;

using Record = std::array<uint8_t, 128>;

// A record whose bytes depend on `seed` (never all zero).
inline Record makeRecord(uint64_t seed)
{
    Record r;
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    for (size_t i = 0; i < r.size(); i++) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        r[i] = uint8_t(x);
    }
    r[0] = uint8_t(seed | 1);
    return r;
}

// An id in bucket `bucket` of a table of 2^bits buckets; `low` fills the other bits.
inline uint64_t idInBucket(uint32_t bucket, uint32_t bits, uint64_t low)
{
    return (uint64_t(bucket) << (64 - bits)) | (low & ((uint64_t(1) << (64 - bits)) - 1));
}

// A repository in a fresh temporary folder.
class Repo : public testutil::StoreRepo<HandleManager> {
public:
    Repo()
    {
        ::mkdir(dir_.file(".handles").c_str(), 0777);
        open();
    }

    HandleManager &hm() { return *store_; }
    std::string handles(const std::string &name) const { return dir_.file(".handles/" + name); }
    std::string registry(uint32_t rev) const { return handles(".deleted" + PathHelper::handle2Filename(rev)); }

    bool write(uint64_t h, uint32_t rev, uint64_t seed, uint64_t timestamp = 0)
    {
        Record r = makeRecord(seed);
        return store_->writeHandle(h, r.data(), 128, rev, timestamp);
    }

    // The record read at `rev`, or empty when the read fails.
    std::vector<uint8_t> read(uint64_t h, uint32_t rev, uint64_t *timestamp = nullptr, uint64_t wanted = 0)
    {
        uint8_t buf[128];
        uint32_t len = 0;
        if (!store_->readHandle(h, buf, sizeof(buf), &len, rev, timestamp, wanted))
            return {};
        return std::vector<uint8_t>(buf, buf + len);
    }
    static std::vector<uint8_t> rec(uint64_t seed)
    {
        Record r = makeRecord(seed);
        return std::vector<uint8_t>(r.begin(), r.end());
    }

    // Writes the entry's bytes at `offset` of record `index` of .handles/.entries
    // through the mapping (a corruption seen by the next access).
    void poke(uint32_t index, uint32_t offset, uint8_t value)
    {
        uint8_t *base = store_->entriesFile().address();
        base[uint64_t(index) * 256 + offset] = value;
    }

    // The structure of both files: every bucket chain holds handles of that
    // bucket with the right high word, chained flag and in-use count; each
    // handle's revisions descend; no entry is reached twice and every reached
    // one is used and not pending release; the free list holds only unused
    // entries, and free + other entries make up the file. With
    // `everyLiveIndexed`, each used entry not pending release is reached.
    ::testing::AssertionResult structureSound(bool everyLiveIndexed = true)
    {
        HandleManager &m = *store_;
        const MmapRW &ix = m.indexFile();
        uint32_t n = m.bucketCount();
        if (ix.length() != 16 + 8ull * n)
            return ::testing::AssertionFailure() << "index of " << ix.length() << " bytes for " << n << " buckets";
        const uint8_t *p = ix.address();
        uint32_t records = m.recordCount();
        std::vector<int> seen(records, 0);
        uint32_t used = 0;
        for (uint32_t b = 0; b < n; b++) {
            uint32_t word = loadBE32(p + 16 + 8 * b);
            uint32_t high = loadBE32(p + 20 + 8 * b);
            uint32_t first = word & 0x7FFFFFFF;
            if (first == 0) {
                if (word != 0 || high != 0)
                    return ::testing::AssertionFailure() << "empty bucket " << b << " not zero";
                continue;
            }
            used++;
            uint32_t handles = 0;
            for (uint32_t e = first; e != 0;) {
                if (e >= records || seen[e])
                    return ::testing::AssertionFailure() << "bucket " << b << " chain reaches " << e << " again";
                HandleEntriesItem top = m.entryAt(e);
                uint64_t id = top.handleID();
                if (m.bucketBits() && (id >> (64 - m.bucketBits())) != b)
                    return ::testing::AssertionFailure() << "handle " << std::hex << id << " in bucket " << b;
                if (e == first && uint32_t(id >> 32) != high)
                    return ::testing::AssertionFailure() << "high word of bucket " << b;
                handles++;
                uint32_t lastRev = 0;
                bool firstRev = true;
                for (uint32_t r = e; r != 0;) {
                    if (r >= records || seen[r])
                        return ::testing::AssertionFailure() << "revision chain reaches " << r << " again";
                    seen[r] = 1;
                    HandleEntriesItem it = m.entryAt(r);
                    if (it.handleID() != id || !it.isUsed() || it.isFreedPending())
                        return ::testing::AssertionFailure() << "entry " << r << " in chain of " << std::hex << id;
                    if (r != e && it.chainLink() != 0)
                        return ::testing::AssertionFailure() << "older entry " << r << " has a chain link";
                    if (!firstRev && it.revID() >= lastRev)
                        return ::testing::AssertionFailure() << "revisions of " << std::hex << id << " not descending";
                    lastRev = it.revID();
                    firstRev = false;
                    r = it.olderLink();
                }
                e = top.chainLink();
            }
            if (handles > 1 && !(word & 0x80000000u))
                return ::testing::AssertionFailure() << "bucket " << b << " holds " << handles << " without chained flag";
        }
        if (used != m.bucketsInUse())
            return ::testing::AssertionFailure() << "in use " << m.bucketsInUse() << " counted " << used;
        uint32_t free = 0;
        for (uint32_t e = m.freeListHead(); e != 0; e = m.entryAt(e).chainLink()) {
            if (e >= records || seen[e])
                return ::testing::AssertionFailure() << "free list reaches " << e << " again";
            if (m.entryAt(e).flags() != 0)
                return ::testing::AssertionFailure() << "free entry " << e << " has flags";
            seen[e] = 2;
            free++;
        }
        uint32_t others = 0;
        for (uint32_t i = 1; i < records; i++) {
            HandleEntriesItem it = m.entryAt(i);
            if (it.flags() != 0)
                others++;
            if (everyLiveIndexed && it.isUsed() && !it.isFreedPending() && seen[i] != 1)
                return ::testing::AssertionFailure() << "live entry " << i << " not indexed";
            if (it.isFreedPending() && !m.freedEntries().count(i))
                return ::testing::AssertionFailure() << "entry " << i << " pending but not in the set";
        }
        if (free + others != records - 1)
            return ::testing::AssertionFailure()
                   << free << " free + " << others << " other entries of " << records - 1;
        return ::testing::AssertionSuccess();
    }
};

} // namespace hmtest
