// The sync engine in this process, over a real local repository, against a
// device played by devicesim serve on loopback (see DeviceRepoFixture.h):
// a host table that records what the engine told the host, blocking clients
// attached as the controller hands them over, and a reader of every file
// through a file system over any store.
#pragma once

#include "DeviceRepoFixture.h"

#include "BRemoteSyncIF.h"
#include "ConnectionSettings.h"
#include "DuoSyncIF.h"
#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "SyncFS.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


namespace synctest {

// What the engine told the host, from any thread.
struct HostLog {
    std::mutex mutex;
    std::vector<int> syncErrors;
    std::vector<float> progress;
    std::vector<std::pair<int, std::string>> keys; // (key, value or "null")
};
inline HostLog *gLog = nullptr;

inline void onSyncError(int code)
{
    std::lock_guard<std::mutex> lock(gLog->mutex);
    gLog->syncErrors.push_back(code);
}
inline void onProgress(float f)
{
    std::lock_guard<std::mutex> lock(gLog->mutex);
    gLog->progress.push_back(f);
}
inline void onKey(int key, const char *value)
{
    std::lock_guard<std::mutex> lock(gLog->mutex);
    gLog->keys.push_back({key, value ? value : "null"});
}

using devlink::BRemoteSyncIF;
using devlink::DuoSyncIF;

class DuoSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLog = &log_;
        host_ = HostAccessUtils{};
        host_.deviceType = HostAccessUtils::kComputer;
        host_.syncErrorFnPtr = onSyncError;
        host_.progressFnPtr = onProgress;
        host_.writeKeyValNVFnPtr = onKey;
        device_ = SharedDevice::get().device.get();
    }
    void TearDown() override { gLog = nullptr; }

    // A fresh copy of the device's first revision.
    std::string freshLocal(const std::string &name) { return SharedDevice::get().freshLocal(dir_.path(), name); }
    std::string local() { return localPath_.empty() ? (localPath_ = freshLocal("local")) : localPath_; }

    // One whole sync into `path` from a healthy device; true when it completed.
    bool syncOnce(const std::string &path)
    {
        DeviceServer server(device_->path());
        LocalClientFS fs(path.c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        bool ok = duo.connectSlave(attach(server), "guid-of-the-account", nullptr);
        duo.waitForTransfer();
        return ok && duo.syncState() == DuoSyncIF::SyncState::Complete;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.syncErrors.clear();
        log_.progress.clear();
        log_.keys.clear();
    }

    // A blocking client attached to the device, as the controller hands it over.
    BRemoteSyncIF *attach(const DeviceServer &server)
    {
        settings_.computerID = kComputerId;
        settings_.deviceGUID = "guid-of-the-account";
        settings_.address = "127.0.0.1";
        settings_.port = server.port();
        auto *slave = new BRemoteSyncIF(kComputerId, &host_);
        EXPECT_EQ(slave->connectToServer(&settings_, true), 0);
        slave->sendAuthOutcome(0);
        return slave;
    }

    int hostError() { return std::atomic_ref<int>(host_.error).load(); }

    testutil::TempDir dir_;
    HostLog log_;
    HostAccessUtils host_{};
    devlink::ConnectionSettings settings_;
    std::string localPath_;
    DeviceRepo *device_ = nullptr;
};

// Reads every file of the device's head through a file system over the engine.
inline void readAllThrough(SyncIF *store, const DeviceRepo &device, const std::string &what)
{
    uint8_t salt[16];
    ASSERT_TRUE(store->getSalt(salt)) << what;
    RepositoryStruct props;
    store->getRepositoryProperties(&props);
    EncryptionDomain domain;
    ASSERT_TRUE(domain.generateFromPassword(kPassword, salt, uint8_t(props.dataFlags), 0)) << what;
    SyncFS fs(store, &domain);
    ASSERT_TRUE(fs.isValid()) << what;
    for (const auto &[name, bytes] : device.files()) {
        if (bytes.rfind("->", 0) == 0) {
            EXPECT_EQ("->" + fs.readLink(name.c_str()), bytes) << what << " " << name;
            continue;
        }
        ClientFile *f = fs.open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(f, nullptr) << what << " open " << name;
        std::string got;
        std::vector<char> buf(65536);
        int n;
        while ((n = f->read(buf.data(), buf.size())) > 0)
            got.append(buf.data(), size_t(n));
        f->close();
        delete f;
        EXPECT_TRUE(got == bytes) << what << ": " << name << " read " << got.size() << " bytes, expected "
                                  << bytes.size();
    }
}

} // namespace synctest
