// Handle entries over a real local store in a folder of their own: the store
// (counting handle writes, with switches that refuse handle or chunk writes),
// the node cache, the account's two domains, and a small file-system host for
// open files that caches entries like the repository file system does.
#pragma once

#include "ChunkTree.h"
#include "DirEntry.h"
#include "EncryptionDomain.h"
#include "FileEntry.h"
#include "HandleEntry.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NodeCache.h"
#include "SymlinkEntry.h"
#include "SyncFileHost.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace entrytest {

constexpr uint32_t kCur = SyncIF::kCurrentRev;
constexpr uint64_t kMaskedHandle = 0x0102030405060708ull;

class CountingStore : public LocalSyncIF {
public:
    using LocalSyncIF::LocalSyncIF;

    bool refuseHandleWrites = false;
    bool refuseChunkWrites = false;
    int handleWrites = 0; // accepted awriteHandleReq calls
    int shortRecordLength = 0; // when set, readHandle reports this length
    bool anyCopy = false;      // readHandle serves the newest copy whatever timestamp is asked

    bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                         uint64_t timestamp) override
    {
        if (refuseHandleWrites)
            return false;
        handleWrites++;
        return LocalSyncIF::awriteHandleReq(handleID, data, size, revID, timestamp);
    }
    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        return !refuseChunkWrites && LocalSyncIF::awriteChunkReq(id, data, size, revID);
    }
    bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        return !refuseChunkWrites && LocalSyncIF::awriteHashedChunkReq(id, data, size, revID);
    }
    bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                    uint64_t *timestamp, uint64_t wantedTimestamp) override
    {
        if (anyCopy)
            wantedTimestamp = 0;
        bool ok = LocalSyncIF::readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
        if (ok && shortRecordLength)
            *len = uint32_t(shortRecordLength);
        return ok;
    }
};

inline EncryptionDomain accountDomain(uint8_t seed)
{
    EncryptionDomain d;
    for (int i = 0; i < 32; i++) {
        d.firstKey.id[i] = uint8_t(seed + i);
        d.secondKey.id[i] = uint8_t(seed * 7 + 3 * i + 1);
    }
    d.flags = 0x82;
    return d;
}

inline EncryptionDomain metaOf(const EncryptionDomain &d)
{
    EncryptionDomain m = d;
    m.flags = 0x42;
    return m;
}

// A repository folder (fresh temporary one, or `root`) with an open
// checkpoint, its node cache and the account's domains.
class Repo {
public:
    explicit Repo(const std::string &root = "")
        : data(accountDomain(5)), meta(metaOf(data)), root_(root.empty() ? dir_.path() : root), fs_(root_.c_str())
    {
        store_ = std::make_unique<CountingStore>(&fs_);
        EXPECT_TRUE(store_->isUsable());
        EXPECT_TRUE(store_->openNewDBCheckpoint());
        cache_ = std::make_unique<NodeCache>(store_.get());
    }
    ~Repo()
    {
        cache_.reset();
        store_.reset();
    }

    CountingStore &store() { return *store_; }
    NodeCache *cache() { return cache_.get(); }

    template <class Entry>
    std::unique_ptr<Entry> make(uint64_t handle)
    {
        return std::make_unique<Entry>(store_.get(), handle, &data, &meta, cache_.get());
    }
    std::unique_ptr<HandleEntry> open(uint64_t handle, uint32_t rev = kCur, uint64_t timestamp = 0)
    {
        return std::unique_ptr<HandleEntry>(
            HandleEntry::open(store_.get(), handle, &data, &meta, cache_.get(), rev, timestamp));
    }
    // The 128 bytes the store holds for a handle (empty when it has none).
    std::vector<uint8_t> stored(uint64_t handle, uint32_t rev = kCur)
    {
        std::vector<uint8_t> buf(128);
        uint32_t len = 0;
        if (!store_->readHandle(handle, buf.data(), 128, &len, rev, nullptr, 0))
            return {};
        buf.resize(len);
        return buf;
    }
    // The plain 127 bytes of a stored record (empty when it does not unpack).
    std::vector<uint8_t> plain(uint64_t handle)
    {
        std::vector<uint8_t> s = stored(handle);
        std::vector<uint8_t> p(127);
        if (s.size() != 128 || !HandleEntry::unpackHandle(s.data(), p.data(), &meta))
            return {};
        return p;
    }
    // Writes 128 raw bytes as a handle's record.
    bool putStored(uint64_t handle, const uint8_t *bytes)
    {
        return store_->awriteHandleReq(handle, bytes, 128, kCur, 0) && store_->awriteHandleRsp(handle, kCur);
    }
    uint32_t refCount(const StoreDescID &id)
    {
        uint32_t n = 0;
        return store_->getChunkRefCount(id, &n, kCur) ? n : 0;
    }

    EncryptionDomain data;
    EncryptionDomain meta;

private:
    testutil::TempDir dir_;
    std::string root_;
    LocalClientFS fs_;
    std::unique_ptr<CountingStore> store_;
    std::unique_ptr<NodeCache> cache_;
};

// A chunk tree's whole content.
inline std::string treeContent(Repo &repo, const uint8_t *hash, const uint8_t *key, uint64_t size,
                               const EncryptionDomain &domain, uint64_t readLength)
{
    ChunkTree tree;
    if (!tree.init(repo.cache(), hash, key, size, &domain))
        return "<no tree>";
    std::string out(readLength, '\0');
    int got = 0;
    if (readLength && (!tree.read(0, reinterpret_cast<uint8_t *>(&out[0]), int(readLength), &got) ||
                       uint64_t(got) != readLength))
        return "<short read>";
    return out;
}

// The host that open files talk to: a recursive mutex, entries cached by
// handle (owned), the logical free space and delta. Checks that the mutex is
// held whenever an entry is asked for.
class TestHost : public SyncFileHost {
public:
    explicit TestHost(Repo &repo) : repo_(repo) {}
    ~TestHost()
    {
        for (auto &[h, e] : entries_)
            delete e;
    }

    void lockFS() override
    {
        mutex_.lock();
        if (depth_++ == 0)
            owner_ = std::this_thread::get_id();
    }
    void unlockFS() override
    {
        if (--depth_ == 0)
            owner_ = {};
        mutex_.unlock();
    }
    bool fetchHandleInfo(uint64_t handle, HandleEntry **entry, uint32_t revID, uint64_t timestamp) override
    {
        EXPECT_EQ(owner_, std::this_thread::get_id()) << "entry fetched without the mutex";
        fetches++;
        auto it = entries_.find(handle);
        if (it == entries_.end()) {
            HandleEntry *e = HandleEntry::open(&repo_.store(), handle, &repo_.data, &repo_.meta, repo_.cache(),
                                               revID, timestamp);
            if (e == nullptr)
                return false;
            it = entries_.emplace(handle, e).first;
        }
        *entry = it->second;
        return true;
    }
    uint64_t getLogicalFreeSpace() override { return freeSpace; }
    void addLogicalDelta(int64_t delta) override { logicalDelta += delta; }

    // Eviction as the file system does it: flush, and delete only what is
    // safely written. False (entry kept) when the flush failed.
    bool evict(uint64_t handle)
    {
        auto it = entries_.find(handle);
        if (it == entries_.end())
            return true;
        if (!it->second->flush())
            return false;
        delete it->second;
        entries_.erase(it);
        return true;
    }
    HandleEntry *cached(uint64_t handle)
    {
        auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : it->second;
    }

    uint64_t freeSpace = uint64_t(1) << 40;
    int64_t logicalDelta = 0;
    int fetches = 0;

private:
    Repo &repo_;
    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::thread::id owner_;
    std::map<uint64_t, HandleEntry *> entries_;
};

inline std::string hex(const std::vector<uint8_t> &v, size_t from, size_t n)
{
    return testutil::toHex(v.data() + from, n);
}

} // namespace entrytest
