// A repository folder with a chunk index over it, and helpers to look at the
// index files, shared by the IndexFileManager*Test programs.
#pragma once

#include "IndexFileManager.h"
#include "LogCapture.h"
#include "PathHelper.h"
#include "StoreRepo.h"
#include "TestUtil.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ifmtest {

using testutil::LogCapture;
using Counters = testutil::ByteCounters;

// An id whose bytes 28..31 give key K (byte 28 least significant); the other
// bytes come from `seed`, so ids with equal keys still differ.
inline StoreDescID makeId(uint32_t seed, uint32_t key)
{
    StoreDescID id;
    for (int i = 0; i < 28; i++)
        id.id[i] = uint8_t((seed >> ((i % 4) * 8)) + i * 13 + 1);
    id.id[0] = uint8_t(seed);
    id.id[1] = uint8_t(seed >> 8);
    id.id[2] = uint8_t(seed >> 16);
    id.id[3] = uint8_t(seed >> 24);
    id.id[28] = uint8_t(key);
    id.id[29] = uint8_t(key >> 8);
    id.id[30] = uint8_t(key >> 16);
    id.id[31] = uint8_t(key >> 24);
    return id;
}

// A key for bucket `bucket` of a table of 2^bits buckets (the low bits vary with `salt`).
inline uint32_t keyForBucket(uint32_t bucket, uint32_t bits, uint32_t salt = 0)
{
    return (bucket << (32 - bits)) | (salt & ((1u << (32 - bits)) - 1));
}

class Repo : public testutil::StoreRepo<IndexFileManager> {
public:
    // A repository in a fresh temporary folder, or in `root` when given.
    explicit Repo(const std::string &root = "") : StoreRepo(root)
    {
        ::mkdir((root_ + "/.idx").c_str(), 0777);
        ::mkdir((root_ + "/.chunks").c_str(), 0777);
        open();
    }

    IndexFileManager &ifm() { return *store_; }
    std::string idx(const std::string &name) const { return root_ + "/.idx/" + name; }
    std::string cluster(uint32_t n) const { return root_ + "/.chunks/" + PathHelper::handle2Filename(n); }

    IFMEntriesItem entry(uint32_t i) const
    {
        IFMEntriesItem e{};
        store_->readEntry(i, &e);
        return e;
    }
    IFMMetaItem meta(uint32_t i) const
    {
        IFMMetaItem m{};
        store_->readMeta(i, &m);
        return m;
    }
    ClusterFields place(const StoreDescID &id)
    {
        ClusterFields p;
        EXPECT_TRUE(store_->lookupChunk(id, &p, false));
        return p;
    }
    int64_t total(const StoreDescID &id) const
    {
        uint32_t e = store_->findEntry(id);
        return e ? entry(e).total() : -1000;
    }

    // Creates (or cuts) a cluster file to `length` bytes.
    void setClusterLength(uint32_t n, uint64_t length) const
    {
        int fd = ::open(cluster(n).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(length)), 0);
        ::close(fd);
    }

    // A chunk written at the current revision outside any sync interval.
    bool write(const StoreDescID &id, uint32_t size, ClusterFields *place = nullptr)
    {
        ClusterFields p;
        uint32_t cur = props_.getCurRevID();
        return store_->allocChunk(id, size, cur, false, true, place ? place : &p);
    }

    // Checks every bucket of the table against the chains in the entries:
    // each chained entry belongs to its bucket, the chained bit and the key
    // agree, the used count is the number of non-empty buckets, and every
    // chunk entry is reachable exactly once.
    ::testing::AssertionResult tableConsistent()
    {
        IndexFileManager &m = *store_;
        std::string raw = testutil::readFile(idx(".index"));
        uint32_t buckets = m.bucketCount();
        if (raw.size() != 16 + 8ull * buckets)
            return ::testing::AssertionFailure() << "index file of " << raw.size() << " bytes for " << buckets;
        uint32_t bits = 0;
        while ((1u << bits) < buckets)
            bits++;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(raw.data());
        uint32_t used = 0;
        std::vector<int> seen(m.entryRecordCount(), 0);
        for (uint32_t b = 0; b < buckets; b++) {
            uint32_t word = loadBE32(p + 16 + 8 * b);
            uint32_t key = loadBE32(p + 20 + 8 * b);
            uint32_t first = word & 0x7FFFFFFF;
            if (first == 0)
                continue;
            used++;
            uint32_t length = 0;
            for (uint32_t e = first; e != 0; e = entry(e).chainNext()) {
                if (e >= seen.size() || ++length > seen.size())
                    return ::testing::AssertionFailure() << "broken chain in bucket " << b;
                seen[e]++;
                StoreDescID id = entry(e).id();
                uint32_t k = uint32_t(id.id[28]) | (uint32_t(id.id[29]) << 8) | (uint32_t(id.id[30]) << 16) |
                             (uint32_t(id.id[31]) << 24);
                if ((bits ? k >> (32 - bits) : 0) != b)
                    return ::testing::AssertionFailure() << "entry " << e << " in bucket " << b;
                if (e == first && k != key)
                    return ::testing::AssertionFailure() << "key of bucket " << b;
            }
            if (((word & 0x80000000u) != 0) != (length > 1))
                return ::testing::AssertionFailure() << "chained bit of bucket " << b << " length " << length;
        }
        if (used != loadBE32(p + 8))
            return ::testing::AssertionFailure() << "used " << loadBE32(p + 8) << " counted " << used;
        for (uint32_t i = 1; i < seen.size(); i++) {
            bool chunk = entry(i).hasId();
            if (seen[i] != (chunk ? 1 : 0))
                return ::testing::AssertionFailure() << "entry " << i << " reached " << seen[i] << " times";
        }
        return ::testing::AssertionSuccess();
    }
};

} // namespace ifmtest
