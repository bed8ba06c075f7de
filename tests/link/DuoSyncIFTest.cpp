// The sync engine in this process: without a device, the master mutex on
// every path, reads on demand during a stalled transfer, counts of chunks
// written locally meanwhile, a transfer thread that cannot start, the
// checksum record of the common revision, a file removed while pending, a
// chunk damaged on the device.
#include "DuoSyncFixture.h"
#include "RepositoryStruct.h"

#include "LogCapture.h"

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
    // Stalled until the reads are done (SIGUSR1 ends the stall): however
    // slow the machine, the reads come on demand.
    DeviceServer server(device_->path(), {"--conn", "2", "--stall-after", "5"});
    ASSERT_GT(server.port(), 0);
    {
        LocalClientFS fs(local().c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
        readAllThrough(&duo, *device_, "during the stall");
        EXPECT_NE(duo.syncState(), DuoSyncIF::SyncState::Complete) << "the stall ended before the reads";
        // The rate below is reported for a transfer of a second or more.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
        server.releaseStalls();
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

    // The rate counts the bytes fetched: every chunk the copy did not hold.
    std::map<std::string, uint32_t> before, after;
    auto sizes = [](const std::string &path) {
        std::map<std::string, uint32_t> out;
        LocalClientFS fs(path.c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
        std::list<ExtStoreDescID> chunks;
        store.getChunkInfo(0, &chunks);
        for (const ExtStoreDescID &c : chunks)
            out[testutil::toHex(c.id.id, 32)] = c.size;
        return out;
    };
    before = sizes(SharedDevice::get().initial);
    after = sizes(local());
    double fetched = 0;
    for (auto &[id, size] : after)
        if (!before.count(id))
            fetched += size;
    ASSERT_EQ(log_.rates.size(), 1u) << "the transfer took over a second";
    const double reported = double(log_.rates[0].first) * double(log_.rates[0].second);
    EXPECT_NEAR(reported, fetched, fetched * 0.02 + 1) << "bytes fetched";
}

// A device whose newest closed revision is older than this computer's copy
// cannot be mirrored from: it is detached, no interval is opened, nothing
// changes, and that is no failure.
TEST_F(DuoSync, OlderDeviceIsDetachedAndNothingChanges)
{
    std::string path = dir_.file("newer");
    std::filesystem::copy(device_->path(), path, std::filesystem::copy_options::recursive);
    std::string src = dir_.file("newer.txt");
    testutil::writeFile(src, "only on this computer\n");
    auto put = repo({"put", path, "/newer.txt", src, "--password-file", device_->passwordFile()});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    const std::string before = manifest(path);
    DeviceServer server(device_->path());
    {
        LocalClientFS fs(path.c_str());
        LocalSyncIF master(&fs);
        DuoSyncIF duo(&master, &host_);
        EXPECT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr));
        EXPECT_FALSE(duo.isSlaveConnected());
        EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Idle);
        uint32_t from = 0, to = 0;
        EXPECT_FALSE(duo.getSyncInterval(&from, &to));
    }
    server.stop();
    EXPECT_EQ(manifest(path), before);
    std::lock_guard<std::mutex> lock(log_.mutex);
    EXPECT_TRUE(log_.syncErrors.empty());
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
// The mirror holds the device's revision once the sync completed: its
// logical size is the device's figure, not the one it had before.
TEST_F(DuoSync, MirrorTakesTheDevicesLogicalSize)
{
    auto logicalSize = [](const std::string &path) {
        LocalClientFS fs(path.c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
        RepositoryStruct props{};
        store.getRepositoryProperties(&props);
        return props.logicalSize;
    };
    const uint64_t device = logicalSize(device_->path());
    ASSERT_GT(device, 0u);
    ASSERT_TRUE(syncOnce(local()));
    EXPECT_EQ(device, logicalSize(local()));
}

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

// The revision both sides hold last is where a sync starts. When the two
// checksum records of that revision differ, each field that differs is
// reported and neither record changes; the sync goes on and ends with equal
// copies.
TEST_F(DuoSync, DifferingChecksumRecordOfTheCommonRevision)
{
    struct Sum {
        uint32_t marker = 0, stamp = 0, sum = 0;
        bool operator==(const Sum &) const = default;
    };
    struct Case {
        const char *name;
        uint32_t addMarker, addStamp, addSum; // the computer's record: the device's plus these
    };
    const Case cases[] = {
        {"equal", 0, 0, 0},
        {"checksum differs", 0, 0, 0x5A5A},
        {"timestamp and marker differ", 3, 777, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        const std::string tag = std::to_string(&c - cases);
        std::string path = freshLocal("sums-" + tag);
        DeviceRepo device(*device_, dir_.file("sums-device-" + tag));
        uint32_t common = 0;
        auto read = [&](const std::string &repoPath) {
            LocalClientFS fs(repoPath.c_str());
            LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
            Sum s;
            EXPECT_TRUE(store.getRevChecksum(common, &s.marker, &s.stamp, &s.sum)) << c.name << ": " << repoPath;
            return s;
        };
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
            common = store.getClosedRevID();
        }
        const Sum deviceBefore = read(device.path());
        const Sum mine{deviceBefore.marker + c.addMarker, deviceBefore.stamp + c.addStamp,
                       deviceBefore.sum + c.addSum};
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF store(&fs);
            ASSERT_TRUE(store.setRevChecksum(common, mine.marker, mine.stamp, mine.sum)) << c.name;
            ASSERT_TRUE(store.flush()) << c.name;
        }
        ASSERT_EQ(read(path), mine) << c.name;

        testutil::LogCapture logged;
        DeviceServer server(device.path());
        ASSERT_GT(server.port(), 0) << c.name;
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF master(&fs);
            DuoSyncIF duo(&master, &host_);
            ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr)) << c.name;
            duo.waitForTransfer();
            EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Complete) << c.name;
        }
        server.stop();
        EXPECT_TRUE(read(path) == mine) << c.name << ": the computer's record changed";
        EXPECT_TRUE(read(device.path()) == deviceBefore) << c.name << ": the device's record changed";
        const std::pair<const char *, bool> lines[] = {
            {"ERROR: Mismatch in checksum at revID = ", c.addSum != 0},
            {"ERROR: Mismatch in Timestamp at revID = ", c.addStamp != 0},
            {"ERROR: Mismatch in Marker at revID = ", c.addMarker != 0},
        };
        for (const auto &[what, expected] : lines)
            EXPECT_EQ(logged.count(what + std::to_string(common) + ","), expected ? 1u : 0u)
                << c.name << ": " << what;
        expectEqualCopies(device, path, c.name);
    }
}

// A file removed in a later revision of the device: its removal reaches the
// copy when the sync starts, while its older revision is still pending. The
// removed file stays removed at the head whether that older revision arrives
// through a read on demand or through the transfer, and reads back at its own
// revision with the device's bytes.
TEST_F(DuoSync, RemovedOnTheDeviceWhilePending)
{
    struct Gone {
        uint64_t handle;
        uint32_t liveRev, goneRev;
        std::string bytes;
        uint64_t stamp;
    };
    std::vector<Gone> gone;
    uint32_t common = 0;
    {
        LocalClientFS fs(SharedDevice::get().initial.c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
        common = store.getClosedRevID();
    }
    {
        LocalClientFS fs(device_->path().c_str());
        LocalSyncIF dev(&fs, LocalSyncIF::Mode::ReadOnly);
        std::list<ExtHandleDesc> handles;
        ASSERT_TRUE(dev.getHandleInfo(common, &handles));
        for (const ExtHandleDesc &d : handles) {
            if (!d.deleted)
                continue;
            for (const ExtHandleDesc &h : handles) {
                if (h.handleID != d.handleID || h.deleted || h.revID >= d.revID)
                    continue;
                Gone g{h.handleID, h.revID, d.revID, "", 0};
                uint8_t buf[512];
                uint32_t len = 0;
                ASSERT_TRUE(dev.readHandle(h.handleID, buf, sizeof(buf), &len, h.revID, &g.stamp, 0));
                g.bytes.assign((char *)buf, len);
                gone.push_back(g);
            }
        }
    }
    ASSERT_GE(gone.size(), 2u) << "the device removes two files";

    struct Case {
        const char *name;
        bool onDemand, mirror;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        // The second connection holds its answers for 4 s after the first.
        {"read on demand", true, true, {"--conn", "2", "--stall-after", "1,4"}},
        {"stored by the transfer", false, true, {}},
        // Without mirroring the removal itself stays pending and is applied
        // by the read, after the older revision.
        {"read on demand without mirroring", true, false, {}},
    };
    auto expectGone = [&](SyncIF *store, const std::string &what) {
        for (const Gone &g : gone) {
            uint8_t buf[512];
            uint32_t len = 0;
            uint64_t stamp = 0;
            EXPECT_FALSE(store->readHandle(g.handle, buf, sizeof(buf), &len, SyncIF::kCurrentRev, &stamp, 0))
                << what << ": handle " << g.handle << " removed at " << g.goneRev << " reads at the head";
            ASSERT_TRUE(store->readHandle(g.handle, buf, sizeof(buf), &len, g.liveRev, &stamp, 0))
                << what << ": handle " << g.handle << " at " << g.liveRev;
            EXPECT_EQ(std::string((char *)buf, len), g.bytes) << what << ": handle " << g.handle;
            EXPECT_EQ(stamp, g.stamp) << what << ": handle " << g.handle;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::string path = freshLocal(std::string("gone-") + std::to_string(&c - cases));
        DeviceServer server(device_->path(), c.faults);
        ASSERT_GT(server.port(), 0) << c.name;
        {
            LocalClientFS fs(path.c_str());
            LocalSyncIF master(&fs);
            DuoSyncIF duo(&master, &host_);
            ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr, c.mirror)) << c.name;
            if (c.onDemand) {
                for (const Gone &g : gone) {
                    ASSERT_TRUE(duo.syncInfo().isHandlePresent(g.handle, g.liveRev))
                        << c.name << ": handle " << g.handle << " was fetched before the stall";
                    EXPECT_EQ(duo.syncInfo().isHandlePresent(g.handle, g.goneRev), !c.mirror)
                        << c.name << ": the removal of handle " << g.handle;
                }
                expectGone(&duo, std::string(c.name) + ", during the sync");
                for (const Gone &g : gone)
                    EXPECT_FALSE(duo.syncInfo().isHandlePresent(g.handle)) << c.name << ": still pending";
            }
            if (c.mirror) {
                duo.waitForTransfer();
                EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Complete) << c.name;
            } else {
                duo.disconnectSlave();
            }
            expectGone(&duo, std::string(c.name) + ", after the sync");
        }
        server.stop();
        if (c.mirror)
            expectEqualCopies(*device_, path, c.name);
    }
}

namespace {

// Flips one byte in the middle of the stored bytes of the largest chunk the
// copy at localPath lacks, in the device repository at devicePath; its id.
StoreDescID damagePendingChunk(const std::string &devicePath, const std::string &localPath)
{
    ExtStoreDescID victim;
    std::string stored;
    {
        LocalClientFS devFs(devicePath.c_str());
        LocalSyncIF dev(&devFs, LocalSyncIF::Mode::Maintenance);
        LocalClientFS copyFs(localPath.c_str());
        LocalSyncIF copy(&copyFs, LocalSyncIF::Mode::ReadOnly);
        std::list<ExtStoreDescID> chunks;
        EXPECT_TRUE(dev.getChunkInfo(0, &chunks));
        for (const ExtStoreDescID &c : chunks)
            if (!copy.isChunkPresent(c.id) && c.size > victim.size)
                victim = c;
        EXPECT_GE(victim.size, 64u) << "the device holds no chunk the copy lacks";
        stored.resize(victim.size);
        uint32_t len = 0;
        EXPECT_TRUE(dev.readChunk(victim.id, reinterpret_cast<uint8_t *>(stored.data()), victim.size, &len, false));
    }
    int found = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(devicePath)) {
        if (!entry.is_regular_file())
            continue;
        std::string bytes = testutil::readFile(entry.path());
        for (size_t at = bytes.find(stored); at != std::string::npos; at = bytes.find(stored, at + 1)) {
            bytes[at + stored.size() / 2] ^= 0x20;
            found++;
        }
        if (found > 0) {
            testutil::writeFile(entry.path(), bytes);
            break;
        }
    }
    EXPECT_EQ(found, 1) << "the chunk's stored bytes were not found once";
    return victim.id;
}

} // namespace

// The device hands over its chunks as stored: one damaged on its disk reaches
// this computer, which refuses it. It is never stored nor handed on, neither
// by the transfer (which fails with error 2) nor by a read on demand (which
// fails and leaves it pending).
TEST_F(DuoSync, AChunkDamagedOnTheDeviceIsRefused)
{
    DeviceRepo damaged(*device_, dir_.path() + "/damaged");
    const StoreDescID bad = damagePendingChunk(damaged.path(), local());
    struct Case {
        const char *name;
        bool mirror; // the transfer runs; else reads on demand only
    } cases[] = {{"the transfer", true}, {"a read on demand", false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        clearLog();
        const std::string path = freshLocal(tc.mirror ? "refused-by-transfer" : "refused-on-demand");
        DeviceServer server(damaged.path());
        ASSERT_GT(server.port(), 0);
        LocalClientFS fs(path.c_str());
        LocalSyncIF master(&fs);
        {
            DuoSyncIF duo(&master, &host_);
            ASSERT_TRUE(duo.connectSlave(attach(server), "guid-of-the-account", nullptr, tc.mirror));
            if (tc.mirror) {
                duo.waitForTransfer();
                EXPECT_EQ(duo.syncState(), DuoSyncIF::SyncState::Failed);
                EXPECT_EQ(duo.lastError(), 2);
                std::lock_guard<std::mutex> lock(log_.mutex);
                EXPECT_EQ(log_.syncErrors, std::vector<int>{2});
            } else {
                std::vector<uint8_t> buf(1 << 20, 0);
                uint32_t len = 0;
                EXPECT_FALSE(duo.readChunk(bad, buf.data(), uint32_t(buf.size()), &len, false));
                EXPECT_TRUE(duo.isChunkPending(bad));
            }
        }
        EXPECT_FALSE(master.isChunkPresent(bad));
        server.stop();
    }
}
