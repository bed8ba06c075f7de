// The link server in this process serving a real repository on disk to a
// device on a loopback socket: the host table knows the account "alice", and
// progress reports are kept in order. A restore record's password can be
// marked as checked at once, so store calls are served.
#pragma once

#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LinkPeer.h"
#include "LinkServer.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "ServedStore.h"
#include "SessionStatus.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

constexpr uint32_t kCur = SyncIF::kCurrentRev;

inline std::mutex gMutex;
inline std::vector<float> gProgress; // every progress report, in order

inline void noteProgress(float f)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gProgress.push_back(f);
}

inline std::vector<float> progressReports()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gProgress;
}

inline bool guidFor(const char *account, char *out, int size)
{
    if (std::string(account) != "alice" || size <= int(kGuid.size()))
        return false;
    std::strcpy(out, kGuid.c_str());
    return true;
}

// Big-endian bytes as the device reads them.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(uint8_t(v >> shift));
        return *this;
    }
    Bytes &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Bytes &raw(const uint8_t *p, size_t n)
    {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

class TransferFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gProgress.clear();
        }
        host_.deviceType = HostAccessUtils::kComputer;
        host_.getGuidForUsrFnPtr = guidFor;
        host_.progressFnPtr = noteProgress;
        store_ = std::make_unique<LocalSyncIF>(&fs_);
        ASSERT_TRUE(store_->isUsable());
        served_.set(store_.get());
        port_ = server_.bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.run(); });
    }
    void TearDown() override
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
        served_.set(nullptr);
    }

    // Chunks and handles until the store lists `chunks` and `handles`.
    void grow(size_t chunks, size_t handles)
    {
        std::list<ExtStoreDescID> c;
        std::list<ExtHandleDesc> h;
        ASSERT_TRUE(store_->getChunkInfo(0, &c));
        ASSERT_TRUE(store_->getHandleInfo(0, &h));
        ASSERT_TRUE(store_->openNewDBCheckpoint());
        EncryptionDomain domain;
        for (size_t i = c.size(); i < chunks; i++) {
            auto data = testutil::randomBytes(100 + i % 50, uint32_t(i + 1));
            PackedData packed;
            ASSERT_TRUE(packed.pack(data.data(), data.size(), domain, 0x82, false));
            ASSERT_TRUE(store_->awriteChunkReq(packed.id, packed.block, packed.blockLength, kCur));
            ASSERT_TRUE(store_->awriteChunkRsp(packed.id, kCur));
        }
        std::vector<uint8_t> record(128);
        for (size_t i = h.size(); i < handles; i++) {
            const uint64_t handle = 1 + i;
            for (size_t k = 0; k < record.size(); k++)
                record[k] = uint8_t(handle * 31 + k);
            ASSERT_TRUE(store_->awriteHandleReq(handle, record.data(), uint32_t(record.size()), kCur, 0));
            ASSERT_TRUE(store_->awriteHandleRsp(handle, kCur));
        }
        ASSERT_TRUE(store_->closeDBCheckpoint());
    }

    // A restore record from 127.0.0.2 whose password was checked.
    void openRestore(Peer &device, size_t piece)
    {
        device.sendSession(devlink::RPC_RESTORE_ACC, "alice", piece);
        ASSERT_EQ(0u, device.reply().at(1));
        ASSERT_TRUE(server_.passwordChecked(kGuid));
        device.sendCall(devlink::RPC_SRV_READY, {}, piece);
        ASSERT_EQ((std::vector<uint32_t>{64, 0}), device.reply());
    }

    HostAccessUtils host_{};
    testutil::TempDir dir_;
    LocalClientFS fs_{dir_.path().c_str()};
    std::unique_ptr<LocalSyncIF> store_;
    ServedStore served_;
    devlink::LinkServer server_{&host_, &served_};
    int port_ = 0;
    std::thread thread_;
};

} // namespace linktest
