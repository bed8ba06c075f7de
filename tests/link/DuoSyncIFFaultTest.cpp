// The sync engine in this process against a device that fails: second
// connections cut, blocking reads that fail, teardown while transferring.
#include "DuoSyncFixture.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace synctest;

// A transfer that loses its second connection closes the interval as failed,
// reports the error once, leaves nothing pending and tells the device a
// non-zero outcome; the next sync completes with both copies equal.
TEST_F(DuoSync, FailedTransferEndsCleanlyAndTheNextCompletes)
{
    struct Case {
        const char *name;
        std::vector<std::string> faults;
    };
    const std::vector<Case> cases = {
        {"second connection cut after 20 replies", {"--conn", "2", "--cut-after", "20"}},
        {"second connection cut with reads in flight", {"--conn", "2", "--delay", "20", "--cut-after", "30"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::string path = freshLocal(std::string("failed-") + std::to_string(&c - cases.data()));
        DeviceServer server(device_->path(), c.faults);
        ASSERT_GT(server.port(), 0) << c.name;
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF master(&fs);
            DuoSyncIF duo(&master, &host_);
            EXPECT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr)) << c.name;
            duo.waitForTransfer();
            EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Failed) << c.name;
            EXPECT_EQ(duo.lastError(), 1) << c.name;
            EXPECT_TRUE(duo.syncInfo().isEmpty()) << c.name;
            EXPECT_EQ(duo.outstandingOps(), 0) << c.name;
            EXPECT_FALSE(duo.isSlaveConnected()) << c.name;
            EXPECT_EQ(hostError(), 0) << c.name;
            std::lock_guard<std::mutex> lock(log_.mutex);
            EXPECT_EQ(log_.syncErrors, std::vector<int>{1}) << c.name;
            for (auto &[key, value] : log_.keys)
                EXPECT_NE(key, KEY_TOKEN) << c.name << ": the key token moved after a failed sync";
        }
        server.stop();
        ASSERT_EQ(server.completes.size(), 1u) << c.name;
        EXPECT_NE(server.completes[0], 0) << c.name << ": the device was told the transfer succeeded";

        clearLog();
        ASSERT_TRUE(syncOnce(path)) << c.name;
        expectEqualCopies(*device_, path, c.name);
    }
}

// On-demand reads over a blocking connection that fails every third read:
// a failed read leaves its item pending, so the transfer still stores it and
// the copies end equal.
TEST_F(DuoSync, FailingOnDemandReadsLoseNothing)
{
    DeviceServer server(device_->path(), {"--conn", "1", "--fail-every", "3"});
    ASSERT_GT(server.port(), 0);
    {
        LocalClientFS fs(local().c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
        // Reads fail now and then; each file is tried until it reads whole.
        for (int attempt = 0; attempt < 20; attempt++) {
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter quiet(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                readAllThrough(&duo, *device_, "with failing reads");
            }
            if (failures.size() == 0)
                break;
        }
        duo.waitForTransfer();
        EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Complete);
    }
    server.stop();
    expectEqualCopies(*device_, local(), "after failing on-demand reads");
}

// Detaching the device or destroying the engine while the transfer runs
// (with on-demand reads going on) stops the transfer and joins it first; the
// device hears a non-zero outcome and the next sync completes.
TEST_F(DuoSync, TeardownWhileTransferring)
{
    enum How { Disconnect, Destroy };
    struct Case {
        const char *name;
        How how;
    };
    const Case cases[] = {{"disconnectSlave", Disconnect}, {"destroy the engine", Destroy}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::string path = freshLocal(std::string("teardown-") + std::to_string(&c - cases));
        // The second connection holds its answers from the 20th on, for good.
        DeviceServer server(device_->path(), {"--conn", "2", "--stall-after", "20"});
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF master(&fs);
            auto duo = std::make_unique<DuoSyncIF>(&master, &host_);
            ASSERT_TRUE(duo->connectSlave(attach(server), "guid-of-the-account", nullptr));
            std::atomic<bool> stop{false};
            // The teardown starts once the reader has read a few chunks on
            // demand (or found nothing left), so that it cuts into its reads.
            std::mutex readMutex;
            std::condition_variable readsDone;
            int reads = 0;
            bool listEmptied = false;
            std::thread reader([&] {
                std::vector<uint8_t> buf(300000);
                for (int round = 0; !stop; round++) {
                    std::list<ExtStoreDescID> pending;
                    duo->syncInfo().getChunks(&pending);
                    if (pending.empty()) {
                        std::lock_guard<std::mutex> lock(readMutex);
                        listEmptied = true;
                        readsDone.notify_all();
                    }
                    for (const ExtStoreDescID &p : pending) {
                        uint32_t len = 0;
                        if (duo->readChunk(p.id, buf.data(), uint32_t(buf.size()), &len, false)) {
                            std::lock_guard<std::mutex> lock(readMutex);
                            reads++;
                            readsDone.notify_all();
                        }
                        if (stop)
                            break;
                    }
                }
            });
            {
                std::unique_lock<std::mutex> lock(readMutex);
                EXPECT_TRUE(readsDone.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return reads >= 8 || listEmptied; }))
                    << c.name << ": the reads on demand did not start";
            }
            if (c.how == Disconnect) {
                duo->disconnectSlave();
                EXPECT_FALSE(duo->isSlaveConnected()) << c.name;
                EXPECT_NE(duo->syncState(), DuoSyncIF::SyncState::Complete) << c.name;
                stop = true;
                reader.join();
                duo.reset();
            } else {
                stop = true;
                reader.join();
                duo.reset();
            }
            std::lock_guard<std::mutex> lock(log_.mutex);
            EXPECT_TRUE(log_.syncErrors.empty()) << c.name << ": a stop asked for is not a sync error";
        }
        server.stop();
        ASSERT_EQ(server.completes.size(), 1u) << c.name;
        EXPECT_NE(server.completes[0], 0) << c.name;
        ASSERT_TRUE(syncOnce(path)) << c.name;
        expectEqualCopies(*device_, path, c.name);
    }
}
