// The sync engine over loopback: a device (devicesim serve, its own process)
// holding 1 GiB of random data and 10,000 small files is mirrored into an
// empty folder. Reported beside figures of the same run:
//  - mirror MB/s against LocalSyncIF::awriteChunkReq of the same packed
//    chunks into an empty store (ratio; 0.8 or better is the aim);
//  - p50 and p99 of 64 KiB reads on demand while a transfer runs, against the
//    same reads from the complete mirror;
//  - peak RSS of this process (the computer) and of the device process.
// VORREL_BENCH_MIRROR_MB sets the size of the large file (default 1024).
// VORREL_BENCH_MIRROR_DEVICE names a folder that keeps the device repository
// between runs (built there when missing), for repeated profiling;
// VORREL_BENCH_MIRROR_ONLY=1 runs the mirror alone (no reference, no reads).
#include "BenchDir.h"
#include "BRemoteSyncIF.h"
#include "Spawn.h"
#include "ConnectionSettings.h"
#include "DuoSyncIF.h"
#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "RepositoryAccess.h"
#include "SyncFS.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kPassword = "bench password";
const std::string kComputerId = "bec0ffee-0000-4000-8000-000000000001";

std::string program(const std::string &relative) { return std::string(VORREL_BUILD_DIR) + "/" + relative; }

int run(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// devicesim serve as a child; its port from the "port N" line.
struct Device {
    pid_t pid = -1;
    int port = 0;
    explicit Device(const std::string &repo)
    {
        // Without the test's fault layer: the device's own server alone.
        pid = testutil::spawnServer({program("tools/devicesim/devicesim"), "serve", repo, "--computer-id", kComputerId,
                                     "--port", "0", "--direct"},
                                    port);
    }
    // Peak resident set of the device process, in KiB.
    long peakKiB() const { return testutil::peakResidentKiB(pid); }
    ~Device() { testutil::stopProcess(pid); }
};

void ignoreKeyValue(int, const char *) {}

long selfPeakKiB()
{
    return testutil::peakResidentKiB(0);
}

// The device's repository: one large random file and many small ones.
bool buildDevice(const std::string &path, size_t largeBytes, int smallFiles)
{
    std::string pw = path + ".pw";
    std::ofstream(pw) << kPassword << "\n";
    if (run({program("tools/repotool/repotool"), "init", path, "--password-file", pw}) != 0)
        return false;
    RepositoryAccess access;
    std::string error;
    if (!access.open(path, kPassword, RepositoryAccess::Options(), &error))
        return false;
    SyncFS &fs = access.fs();
    std::mt19937_64 rng(42);
    std::vector<uint64_t> piece(1 << 17); // 1 MiB
    ClientFile *f = fs.create("/large.bin", O_RDWR | O_CREAT, 0644);
    if (!f)
        return false;
    for (size_t done = 0; done < largeBytes; done += piece.size() * 8) {
        for (auto &w : piece)
            w = rng();
        size_t n = std::min(largeBytes - done, piece.size() * 8);
        if (f->write(piece.data(), n) != int(n))
            return false;
    }
    f->close();
    delete f;
    fs.mkdir("/small", 0755);
    for (int i = 0; i < smallFiles; i++) {
        if (i % 100 == 0)
            fs.mkdir(("/small/" + std::to_string(i / 100)).c_str(), 0755);
        std::string name = "/small/" + std::to_string(i / 100) + "/f" + std::to_string(i);
        ClientFile *s = fs.create(name.c_str(), O_RDWR | O_CREAT, 0644);
        if (!s)
            return false;
        std::string text = "small file " + std::to_string(i) + " " + std::to_string(rng());
        s->write(text.data(), text.size());
        s->close();
        delete s;
    }
    return access.close();
}

struct Latencies {
    double p50 = 0, p99 = 0;
    size_t count = 0;
};

Latencies percentiles(std::vector<double> v)
{
    Latencies l;
    l.count = v.size();
    if (v.empty())
        return l;
    std::sort(v.begin(), v.end());
    l.p50 = v[v.size() / 2];
    l.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return l;
}

// 64 KiB reads at random offsets of the large file, through a file system
// over `store`, until `stop` or `maxReads`; their latencies in microseconds.
std::vector<double> timedReads(SyncIF *store, size_t largeBytes, const std::atomic<bool> *stop, size_t maxReads)
{
    std::vector<double> out;
    uint8_t salt[16];
    if (!store->getSalt(salt))
        return out;
    RepositoryStruct props;
    store->getRepositoryProperties(&props);
    EncryptionDomain domain;
    domain.generateFromPassword(kPassword, salt, uint8_t(props.dataFlags), 0);
    SyncFS fs(store, &domain);
    if (!fs.isValid())
        return out;
    ClientFile *f = fs.open("/large.bin", O_RDONLY, 0);
    if (!f)
        return out;
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf(65536);
    while (out.size() < maxReads && !(stop && *stop)) {
        uint64_t offset = (rng() % (largeBytes / 65536)) * 65536;
        auto t0 = Clock::now();
        f->lseek(offset, SEEK_SET);
        int n = f->read(buf.data(), buf.size());
        auto t1 = Clock::now();
        if (n != int(buf.size()))
            break;
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    f->close();
    delete f;
    return out;
}

// An empty mirror takes the device repository's salt and properties first.
void takeHeaderOf(const std::string &devicePath, LocalSyncIF &master)
{
    LocalClientFS devFs(devicePath.c_str());
    LocalSyncIF dev(&devFs, LocalSyncIF::Mode::ReadOnly);
    uint8_t salt[16];
    dev.getSalt(salt);
    master.setSalt(salt);
    RepositoryStruct props;
    dev.getRepositoryProperties(&props);
    master.setRepositoryProperties(props);
}

// Reads every file of the device's repository once, so that the mirror reads
// it from memory as the reference does (which reads it before its clock runs):
// the figure is the engine's, not the disk's after a cold start.
void warmDevice(const std::string &devicePath)
{
    std::vector<char> buf(1 << 20);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(devicePath)) {
        if (!entry.is_regular_file())
            continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

// Connects the sync engine to the device as the computer it admitted.
void connectToDevice(devlink::DuoSyncIF &duo, HostAccessUtils &host, devlink::ConnectionSettings &settings)
{
    auto *slave = new devlink::BRemoteSyncIF(kComputerId, &host);
    slave->connectToServer(&settings, true);
    slave->sendAuthOutcome(0);
    duo.connectSlave(slave, settings.deviceGUID, nullptr);
}

void BM_MirrorOverLoopback(benchmark::State &state)
{
    const char *env = getenv("VORREL_BENCH_MIRROR_MB");
    const size_t largeBytes = size_t(env ? atol(env) : 1024) << 20;
    const int smallFiles = 10000;
    const char *only = getenv("VORREL_BENCH_MIRROR_ONLY");
    const bool mirrorOnly = only && *only == '1';
    std::string dir = BenchDir::make("mirror");
    if (dir.empty()) {
        state.SkipWithError("cannot make a scratch folder");
        return;
    }
    std::string devicePath = dir + "/device";
    const char *kept = getenv("VORREL_BENCH_MIRROR_DEVICE");
    if (kept && *kept)
        devicePath = kept;
    // The engine's log of this run, for a mirror that does not complete.
    if (const char *logDir = getenv("VORREL_BENCH_LOG_DIR"))
        openLogFile(logDir);
    const std::string built = devicePath + ".built-" + std::to_string(largeBytes);
    if (!std::filesystem::exists(built)) {
        std::filesystem::remove_all(devicePath);
        if (!buildDevice(devicePath, largeBytes, smallFiles)) {
            state.SkipWithError("cannot build the device repository");
            std::filesystem::remove_all(dir);
            return;
        }
        if (kept && *kept)
            std::ofstream(built) << "built\n";
    }

    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kComputer;
    host.writeKeyValNVFnPtr = ignoreKeyValue;
    devlink::ConnectionSettings settings;
    settings.computerID = kComputerId;
    settings.deviceGUID = "bench-guid";
    settings.address = "127.0.0.1";

    double mirrorSeconds = 0, referenceSeconds = 0, startSeconds = 0;
    uint64_t chunkBytes = 0;
    long devicePeak = 0, computerPeak = 0;
    Latencies during, complete;

    for (auto _ : state) {
        warmDevice(devicePath);
        // 1. The mirror into an empty folder.
        std::string local = dir + "/local";
        {
            Device device(devicePath);
            settings.port = device.port;
            std::filesystem::create_directory(local);
            LocalClientFS fs(local.c_str());
            LocalSyncIF master(&fs);
            takeHeaderOf(devicePath, master);
            auto t0 = Clock::now();
            {
                devlink::DuoSyncIF duo(&master, &host);
                connectToDevice(duo, host, settings);
                startSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
                duo.waitForTransfer();
                if (duo.syncState() != devlink::DuoSyncIF::SyncState::Complete)
                    state.SkipWithError("the mirror did not complete");
            }
            mirrorSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            devicePeak = device.peakKiB();
            computerPeak = selfPeakKiB();
        }

        state.SetIterationTime(mirrorSeconds);
        if (mirrorOnly)
            continue;

        // 2. Reference: the same packed chunks into an empty store.
        {
            std::string ref = dir + "/reference";
            std::filesystem::create_directory(ref);
            LocalClientFS devFs(devicePath.c_str());
            LocalSyncIF dev(&devFs, LocalSyncIF::Mode::Maintenance);
            LocalClientFS refFs(ref.c_str());
            LocalSyncIF target(&refFs);
            std::list<ExtStoreDescID> chunks;
            dev.getChunkInfo(0, &chunks);
            std::vector<uint8_t> buf(1 << 20);
            Clock::duration spent{};
            for (const ExtStoreDescID &c : chunks) {
                uint32_t len = 0;
                if (!dev.readChunk(c.id, buf.data(), uint32_t(buf.size()), &len, false))
                    continue;
                chunkBytes += len;
                auto t0 = Clock::now();
                target.awriteChunkReq(c.id, buf.data(), len, SyncIF::kCurrentRev);
                target.awriteChunkRsp(c.id, SyncIF::kCurrentRev);
                spent += Clock::now() - t0;
            }
            auto t0 = Clock::now();
            target.flush();
            spent += Clock::now() - t0;
            referenceSeconds = std::chrono::duration<double>(spent).count();
        }

        // 3. Reads on demand while a second mirror runs, then from the complete one.
        {
            std::string second = dir + "/second";
            std::filesystem::create_directory(second);
            Device device(devicePath);
            settings.port = device.port;
            LocalClientFS fs(second.c_str());
            LocalSyncIF master(&fs);
            takeHeaderOf(devicePath, master);
            devlink::DuoSyncIF duo(&master, &host);
            connectToDevice(duo, host, settings);
            std::atomic<bool> stop{false};
            std::thread watcher([&] {
                duo.waitForTransfer();
                stop = true;
            });
            during = percentiles(timedReads(&duo, largeBytes, &stop, 2000));
            watcher.join();
        }
        {
            LocalClientFS fs(local.c_str());
            LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
            complete = percentiles(timedReads(&store, largeBytes, nullptr, during.count ? during.count : 500));
        }
    }

    state.counters["mirror_s"] = mirrorSeconds;
    // Of it, the sync's start (lists asked for and applied) before the transfer.
    state.counters["mirror_start_s"] = startSeconds;
    const double mirrorMBs = double(chunkBytes) / 1e6 / mirrorSeconds;
    const double referenceMBs = double(chunkBytes) / 1e6 / referenceSeconds;
    state.counters["mirror_MBps"] = mirrorMBs;
    state.counters["awriteChunkReq_MBps"] = referenceMBs;
    state.counters["ratio"] = mirrorMBs / referenceMBs;
    state.counters["ondemand_p50_us"] = during.p50;
    state.counters["ondemand_p99_us"] = during.p99;
    state.counters["ondemand_reads"] = double(during.count);
    state.counters["mirror_p50_us"] = complete.p50;
    state.counters["mirror_p99_us"] = complete.p99;
    state.counters["computer_peak_MiB"] = double(computerPeak) / 1024;
    state.counters["device_peak_MiB"] = double(devicePeak) / 1024;
    state.counters["packed_MB"] = double(chunkBytes) / 1e6;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MirrorOverLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
