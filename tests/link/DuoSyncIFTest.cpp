// The sync engine in this process: without a device, the master mutex on
// every path, reads on demand during a stalled transfer, counts of chunks
// written locally meanwhile, a transfer thread that cannot start.
#include "DuoSyncFixture.h"

#include <atomic>
#include <thread>

using namespace synctest;

// Without a device every operation is the master's: a file system over the
// engine writes and reads a repository that checks clean afterwards.
TEST_F(DuoSync, WithoutDeviceEveryOperationIsTheMasters)
{
    {
        LocalClientFS fs(local().c_str());
        LocalSyncIF master(&fs);
        ASSERT_TRUE(master.isUsable());
        DuoSyncIF duo(&master, &host_);
        uint8_t a[16], b[16];
        ASSERT_TRUE(duo.getSalt(a));
        ASSERT_TRUE(master.getSalt(b));
        EXPECT_EQ(memcmp(a, b, 16), 0);
        EXPECT_FALSE(duo.isSlaveConnected());
        EXPECT_EQ(duo.getCurRevID(), master.getCurRevID());
        EXPECT_FALSE(duo.openSyncInterval(5, 9));

        RepositoryStruct props;
        duo.getRepositoryProperties(&props);
        EncryptionDomain domain;
        ASSERT_TRUE(domain.generateFromPassword(kPassword, a, uint8_t(props.dataFlags), 0));
        SyncFS files(&duo, &domain);
        ASSERT_TRUE(files.isValid());
        ClientFile *f = files.create("/written-locally", O_RDWR | O_CREAT, 0644);
        ASSERT_NE(f, nullptr);
        auto data = testutil::randomBytes(700000, 11);
        EXPECT_EQ(f->write(data.data(), data.size()), int(data.size()));
        f->close();
        delete f;
    }
    auto r = repo({"get", local(), "/written-locally", "--password-file", device_->passwordFile()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto data = testutil::randomBytes(700000, 11);
    EXPECT_TRUE(r.out == std::string(data.begin(), data.end()));
    auto check = repo({"check", local(), "--level", "2", "--password-file", device_->passwordFile()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
}

// The receiver writes into the master under the master mutex alone; every
// other use of the master through the engine must take it too (a race here
// is what ThreadSanitizer reports, and what corrupts the store's maps).
TEST_F(DuoSync, EveryPathToTheMasterTakesTheMasterMutex)
{
    LocalClientFS fs(local().c_str());
    LocalSyncIF master(&fs);
    ASSERT_TRUE(master.isUsable());
    DuoSyncIF duo(&master, &host_);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (uint32_t i = 0; i < 400; i++) {
            auto bytes = testutil::randomBytes(2000 + i, 1000 + i);
            StoreDescID id;
            id.calcHash(bytes.data(), bytes.size());
            std::lock_guard<std::recursive_mutex> lock(duo.masterMutex());
            master.awriteChunkReq(id, bytes.data(), uint32_t(bytes.size()), SyncIF::kCurrentRev);
            master.awriteChunkRsp(id, SyncIF::kCurrentRev);
            master.setRevChecksum(100 + i, i, i, i);
        }
        done = true;
    });
    uint32_t a, b, c;
    std::map<StoreDescID, uint32_t> rep;
    std::map<HandleRev, std::set<uint64_t>> revs;
    StoreDescID some;
    some.id[0] = 1;
    for (int round = 0; !done; round++) {
        duo.getSyncInterval(&a, &b);
        duo.getRevChecksum(100, &a, &b, &c);
        duo.setRevChecksum(99, 1, 2, 3);
        duo.setChunkRefCount(some, 1, SyncIF::kCurrentRev);
        duo.getChunkRefCount(some, &a, SyncIF::kCurrentRev);
        duo.deleteHandle(0x7777, SyncIF::kCurrentRev);
        duo.getHandleRevs(&revs);
        duo.resolveHandle(0x7777, 1, 0);
        duo.clearMarks(SyncIF::kCurrentRev);
        duo.markHandle(0, SyncIF::kCurrentRev);
        duo.markChunk(some, SyncIF::kCurrentRev);
        rep.clear();
        duo.getChunkDBrep(&rep);
        if (round % 50 == 0)
            duo.flush();
    }
    receiver.join();
    std::lock_guard<std::recursive_mutex> lock(duo.masterMutex());
    std::vector<std::string> problems;
    EXPECT_TRUE(master.check(1, &problems)) << (problems.empty() ? "" : problems.front());
}

// Everything the file system reads is fetched at once over the blocking
// connection while the second one stalls; what was read on demand is stored
// once, with the device's timestamps, and not again when its background
// answer comes after the stall.
TEST_F(DuoSync, OnDemandReadsWhileTheTransferStalls)
{
    DeviceServer server(device_->path(), {"--conn", "2", "--stall-after", "5,10"});
    ASSERT_GT(server.port(), 0);
    {
        LocalClientFS fs(local().c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
        readAllThrough(&duo, *device_, "during the stall");
        EXPECT_NE(duo.syncState(), DuoSyncIF::SyncState::Complete) << "the stall ended before the reads";
        duo.waitForTransfer();
        EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Complete);
        EXPECT_LE(duo.maxOutstandingSeen(), DuoSyncIF::kMaxInFlight);
    }
    server.stop();
    EXPECT_EQ(server.completes, std::vector<long long>{0});
    expectEqualCopies(*device_, local(), "after the stalled transfer");
    std::lock_guard<std::mutex> lock(log_.mutex);
    ASSERT_FALSE(log_.progress.empty());
    EXPECT_FLOAT_EQ(log_.progress.back(), -1.0f);
    EXPECT_TRUE(log_.syncErrors.empty());
    bool tokenMoved = false;
    for (auto &[key, value] : log_.keys)
        tokenMoved |= key == KEY_TOKEN && value == "guid-of-the-account";
    EXPECT_TRUE(tokenMoved);
}

// A chunk the file system writes while it is still pending is counted for
// the sync and for the local write alike, whether it lands before the
// transfer fetches it or after the sync: counts do not depend on timing.
TEST_F(DuoSync, ChunkWrittenLocallyMeanwhileKeepsTheSyncsCount)
{
    LocalClientFS devFs(device_->path().c_str());
    std::list<ExtStoreDescID> deviceChunks;
    std::map<StoreDescID, uint32_t> deviceCounts;
    std::map<StoreDescID, std::vector<uint8_t>> deviceBytes;
    {
        LocalSyncIF dev(&devFs, LocalSyncIF::Mode::Maintenance);
        dev.getChunkInfo(0, &deviceChunks);
        for (const ExtStoreDescID &c : deviceChunks) {
            uint32_t n = 0;
            if (!dev.getChunkRefCount(c.id, &n, SyncIF::kCurrentRev) || n == 0)
                continue;
            deviceCounts[c.id] = n;
            if (deviceBytes.size() < 3) {
                std::vector<uint8_t> buf(300000);
                uint32_t len = 0;
                ASSERT_TRUE(dev.readChunk(c.id, buf.data(), uint32_t(buf.size()), &len, false));
                buf.resize(len);
                deviceBytes[c.id] = buf;
            }
        }
    }
    ASSERT_EQ(deviceBytes.size(), 3u);

    enum When { BeforeFetch, AfterSync };
    struct Case {
        const char *name;
        When when;
    };
    const Case cases[] = {{"written while pending", BeforeFetch}, {"written after the sync", AfterSync}};
    std::vector<std::map<StoreDescID, uint32_t>> results;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = freshLocal(std::string("written-") + std::to_string(&c - cases));
        // The second connection holds its answers for 3 s after the first few.
        DeviceServer server(device_->path(), {"--conn", "2", "--stall-after", "5,3"});
        LocalClientFS fs(path.c_str());
        LocalSyncIF master(&fs);
        {
            DuoSyncIF duo(&master, &host_);
            auto writeLocally = [&] {
                ASSERT_TRUE(duo.openNewDBCheckpoint());
                for (auto &[id, bytes] : deviceBytes) {
                    ASSERT_TRUE(duo.awriteChunkReq(id, bytes.data(), uint32_t(bytes.size()), SyncIF::kCurrentRev));
                    ASSERT_TRUE(duo.awriteChunkRsp(id, SyncIF::kCurrentRev));
                }
                ASSERT_TRUE(duo.closeDBCheckpoint());
            };
            ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
            if (c.when == BeforeFetch) {
                for (auto &[id, bytes] : deviceBytes)
                    ASSERT_TRUE(duo.syncInfo().isChunkPresent(id)) << c.name << ": fetched before the stall";
                writeLocally();
            }
            duo.waitForTransfer();
            ASSERT_EQ(duo.syncState(), DuoSyncIF::SyncState::Complete) << c.name;
            if (c.when == AfterSync)
                writeLocally();
        }
        std::map<StoreDescID, uint32_t> counts;
        for (auto &[id, bytes] : deviceBytes) {
            uint32_t n = 0;
            ASSERT_TRUE(master.getChunkRefCount(id, &n, SyncIF::kCurrentRev)) << c.name;
            counts[id] = n;
            EXPECT_EQ(n, deviceCounts[id] + 1) << c.name << ": the device's references plus the local one";
        }
        results.push_back(counts);
        server.stop();
    }
    EXPECT_EQ(results[0], results[1]);
}

// A transfer thread that cannot start fails the sync; the process goes on.
TEST_F(DuoSync, TransferThreadThatCannotStartFailsTheSync)
{
    DeviceServer server(device_->path());
    {
        LocalClientFS fs(local().c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        duo.setTransferStackSize(size_t(1) << 47); // more than the address space
        EXPECT_FALSE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
        EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Failed);
        EXPECT_FALSE(duo.isSlaveConnected());
        EXPECT_TRUE(duo.syncInfo().isEmpty());
    }
    server.stop();
    ASSERT_EQ(server.completes.size(), 1u);
    EXPECT_NE(server.completes[0], 0);
    ASSERT_TRUE(syncOnce(local()));
    expectEqualCopies(*device_, local(), "after the failed start");
}
