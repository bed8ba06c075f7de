// Pieces the device-client tests share: a device repository with known
// chunks and handle revisions, a simple running transfer (TransferHooks over
// two pending sets and a count of reads in flight), a local store that
// counts the writes it is given, and a computer's host that counts what the
// client tells it.
#pragma once

#include "ExtHandleDesc.h"
#include "HostAccessUtils.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "StoreDescID.h"
#include "TestUtil.h"
#include "TransferHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace testutil {

using HandleRevKey = std::pair<uint64_t, uint32_t>; // handle, revision

// What a device client told its host: sync errors (and the last one's code)
// and completed connections. The host's callbacks are plain functions, so a
// test program has one set of counts; countingHost starts them from zero.
inline std::atomic<int> gSyncErrors{0};
inline std::atomic<int> gCompletes{0};
inline std::atomic<int> gReported{0};

// Makes `host` a computer's host whose callbacks count above.
inline void countingHost(HostAccessUtils &host)
{
    gSyncErrors = 0;
    gCompletes = 0;
    gReported = 0;
    host = HostAccessUtils{};
    host.deviceType = HostAccessUtils::kComputer;
    host.syncErrorFnPtr = [](int code) {
        gSyncErrors++;
        gReported = code;
    };
    host.connectIsCompleteFnPtr = [](int) { gCompletes++; };
    host.writeKeyValNVFnPtr = [](int, const char *) {};
}

// A repository folder filled with `chunks` random blocks (ids are their
// SHA-256, sizes 200 to maxChunk bytes) and `handles` x `revisions` handle
// records, one checkpoint per revision. Closed again once built.
struct DeviceRepo {
    TempDir dir;
    std::map<StoreDescID, std::vector<uint8_t>> chunks;
    std::map<HandleRevKey, std::vector<uint8_t>> handles;

    DeviceRepo(int chunkCount, int handleCount, int revisions, uint32_t seed = 7, int maxChunk = 4000)
    {
        LocalClientFS fs(dir.path().c_str());
        LocalSyncIF store(&fs);
        EXPECT_TRUE(store.isUsable());
        std::vector<uint64_t> ids;
        for (int r = 0; r < revisions; r++) {
            EXPECT_TRUE(store.openNewDBCheckpoint());
            uint32_t rev = store.getCurRevID();
            if (r == 0) {
                for (int c = 0; c < chunkCount; c++) {
                    auto block = randomBytes(200 + (c * 37) % (maxChunk - 199), seed * 100003 + uint32_t(c));
                    StoreDescID id;
                    id.calcHash(block.data(), block.size());
                    EXPECT_TRUE(store.awriteChunkReq(id, block.data(), uint32_t(block.size()), SyncIF::kCurrentRev));
                    EXPECT_TRUE(store.awriteChunkRsp(id, SyncIF::kCurrentRev));
                    chunks[id] = std::move(block);
                }
                for (int h = 0; h < handleCount; h++) {
                    uint64_t id = 0;
                    EXPECT_TRUE(store.allocNewHandle(&id));
                    ids.push_back(id);
                }
            }
            for (uint64_t h : ids) {
                auto rec = randomBytes(128, uint32_t(h * 131 + rev + seed));
                uint64_t ts = (uint64_t(1700000000 + rev) << 32) | uint32_t(h);
                EXPECT_TRUE(store.awriteHandleReq(h, rec.data(), 128, SyncIF::kCurrentRev, ts));
                EXPECT_TRUE(store.awriteHandleRsp(h, SyncIF::kCurrentRev));
                handles[{h, rev}] = std::move(rec);
            }
            EXPECT_TRUE(store.closeDBCheckpoint());
        }
    }
    const std::string &path() const { return dir.path(); }
};

// The running transfer as the client sees it.
class SimpleHooks : public devlink::TransferHooks {
public:
    SimpleHooks(std::set<StoreDescID> chunks, std::set<HandleRevKey> handles, uint32_t rev)
        : chunks_(std::move(chunks)), handles_(std::move(handles)), rev_(rev)
    {
    }

    bool isChunkPending(const StoreDescID &id) override
    {
        std::lock_guard<std::mutex> lock(m_);
        return chunks_.count(id) != 0;
    }
    bool isHandlePending(uint64_t h, uint32_t rev) override
    {
        std::lock_guard<std::mutex> lock(m_);
        return handles_.count({h, rev}) != 0;
    }
    bool popChunk(const StoreDescID &id) override
    {
        std::lock_guard<std::mutex> lock(m_);
        return chunks_.erase(id) != 0;
    }
    bool popHandleRev(const ExtHandleDesc &rec) override
    {
        std::lock_guard<std::mutex> lock(m_);
        return handles_.erase({rec.handleID, rec.revID}) != 0;
    }
    uint32_t syncToRev() override { return rev_; }
    void decOutstandingOps() override
    {
        std::lock_guard<std::mutex> lock(m_);
        answered_++;
        inFlight_--;
        changed_.notify_all();
    }

    // The transfer's side: one more read sent.
    void sent()
    {
        std::lock_guard<std::mutex> lock(m_);
        inFlight_++;
    }
    // A read that could not be sent after all.
    void unsent()
    {
        std::lock_guard<std::mutex> lock(m_);
        inFlight_--;
        changed_.notify_all();
    }
    // Waits until fewer than `limit` reads are in flight; false after `wait`.
    bool waitBelow(int limit, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, wait, [&] { return inFlight_ < limit; });
    }
    int answered()
    {
        std::lock_guard<std::mutex> lock(m_);
        return answered_;
    }
    int inFlight()
    {
        std::lock_guard<std::mutex> lock(m_);
        return inFlight_;
    }
    size_t chunksLeft()
    {
        std::lock_guard<std::mutex> lock(m_);
        return chunks_.size();
    }
    size_t handlesLeft()
    {
        std::lock_guard<std::mutex> lock(m_);
        return handles_.size();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::set<StoreDescID> chunks_;
    std::set<HandleRevKey> handles_;
    uint32_t rev_;
    int answered_ = 0;
    int inFlight_ = 0;
};

// A local repository that counts what it is asked to store. Calls come under
// the client's local lock.
class CountingStore : public LocalSyncIF {
public:
    explicit CountingStore(LocalClientFS *fs) : LocalSyncIF(fs) {}

    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        chunkWrites[id]++;
        return LocalSyncIF::awriteChunkReq(id, data, size, revID);
    }
    bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        chunkWrites[id]++;
        if (failingWrites.count(id))
            return false;
        return LocalSyncIF::awriteHashedChunkReq(id, data, size, revID);
    }
    bool awriteHandleReq(uint64_t h, const uint8_t *data, uint32_t size, uint32_t revID, uint64_t ts) override
    {
        handleWrites[{h, revID}]++;
        return LocalSyncIF::awriteHandleReq(h, data, size, revID, ts);
    }

    std::map<StoreDescID, int> chunkWrites;
    std::map<HandleRevKey, int> handleWrites;
    // Checked chunks whose write fails (set before the transfer starts).
    std::set<StoreDescID> failingWrites;
};

} // namespace testutil
