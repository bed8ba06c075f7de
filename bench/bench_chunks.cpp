// Chunk store throughput and chunk index look-ups, each against a plain
// reference measured in the same run:
//
//  BM_WriteChunk  writeChunk of 64 KiB packed blocks (which verifies each
//                 block's SHA-256 against its id) against pwrite of the same
//                 bytes at the same offsets, and against pwrite plus SHA-256.
//                 "ratio" = pwrite time / writeChunk time (1.0 = no overhead);
//                 "ratio_vs_pwrite_sha" counts the hash in the reference;
//                 "ratio_without_verify" takes the measured hash time out.
//  BM_ReadChunk   readChunk of the same blocks (which verifies each block's
//                 SHA-256 against its id) against pread; "ratio_vs_unchecked"
//                 = readStoredChunk time / readChunk time: the read path
//                 without the check (as it was) against the checked one.
//  BM_Index/N     N chunks with random ids placed by IndexFileManager::allocChunk
//                 (insert rate, table doublings included), then findEntry hits
//                 and misses against std::unordered_map<StoreDescID, uint32_t>
//                 ("hit_ratio" = map time / index time), memory and file sizes.
//
// Files go to a size-limited tmpfs mounted for the run when we are root, else
// to a folder under /tmp; everything is removed at the end of each benchmark.
#include "ClusterManager.h"
#include "EncryptionDomain.h"
#include "IndexFileManager.h"
#include "LocalClientFS.h"
#include "PackedData.h"
#include "RepositoryProperties.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch folder: a tmpfs of `size` when possible, else a plain folder.
class Scratch {
public:
    explicit Scratch(const char *size)
    {
        char tmpl[] = "/tmp/vorrel-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        path_ = tmpl;
        if (geteuid() == 0) {
            std::string options = std::string("size=") + size;
            mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        }
    }
    ~Scratch()
    {
        std::error_code ec;
        if (mounted_ && umount2(path_.c_str(), 0) != 0)
            umount2(path_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    const char *kind() const { return mounted_ ? "tmpfs" : "/tmp"; }
    // An empty repository folder of its own.
    std::string newRepo(const std::string &name) const
    {
        std::string root = path_ + "/" + name;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        mkdir(root.c_str(), 0700);
        mkdir((root + "/.idx").c_str(), 0700);
        mkdir((root + "/.chunks").c_str(), 0700);
        return root;
    }
    void remove(const std::string &root) const
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// A repository: folder, header and cluster manager.
struct Store {
    LocalClientFS fs;
    RepositoryProperties props;
    ClusterManager cm;
    explicit Store(const std::string &root) : fs(root.c_str()), props(&fs), cm(&fs, &props)
    {
        props.setCurRevID(1);
    }
};

// 64 KiB of random data each, packed without compression or cipher.
struct Blocks {
    std::vector<PackedData> packed;
    std::vector<uint64_t> offsets; // where the store puts them: consecutive 512-byte segments
    uint64_t bytes = 0;

    explicit Blocks(size_t count)
    {
        std::mt19937_64 rng(42);
        std::vector<uint8_t> data(65536);
        EncryptionDomain domain;
        uint64_t offset = 0;
        for (size_t i = 0; i < count; i++) {
            for (size_t j = 0; j < data.size(); j += 8) {
                uint64_t v = rng();
                memcpy(&data[j], &v, 8);
            }
            PackedData p;
            if (!p.pack(data.data(), data.size(), domain, 0x00, false))
                abort();
            offsets.push_back(offset);
            offset += (uint64_t(p.blockLength) + 511) / 512 * 512;
            bytes += p.blockLength;
            packed.push_back(std::move(p));
        }
    }
};

constexpr size_t kBlocks = 512; // 32 MiB per pass, within one cluster file

// Best of `rounds` of each, alternating so both see the same machine state.
template <class Op, class Ref>
void bestOf(int rounds, double *opBest, double *refBest, Op &&op, Ref &&ref)
{
    *opBest = *refBest = 1e30;
    for (int r = 0; r < rounds; r++) {
        *opBest = std::min(*opBest, op());
        *refBest = std::min(*refBest, ref());
    }
}

void BM_WriteChunk(benchmark::State &state)
{
    Scratch scratch("256m");
    Blocks blocks(kBlocks);
    int pass = 0;

    auto writeChunks = [&]() {
        std::string root = scratch.newRepo("repo" + std::to_string(pass++));
        double t;
        {
            Store store(root);
            auto start = Clock::now();
            for (const PackedData &p : blocks.packed) {
                if (!store.cm.writeChunk(p.id, p.block, p.blockLength, ClusterManager::kCurrentRev))
                    abort();
            }
            t = secondsSince(start);
        }
        scratch.remove(root);
        return t;
    };
    auto pwriteBlocks = [&](bool hash) {
        std::string file = scratch.path() + "/plain";
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        StoreDescID check;
        auto start = Clock::now();
        for (size_t i = 0; i < blocks.packed.size(); i++) {
            const PackedData &p = blocks.packed[i];
            if (hash) {
                check.calcHash(p.block, p.blockLength);
                benchmark::DoNotOptimize(check);
            }
            if (pwrite(fd, p.block, p.blockLength, off_t(blocks.offsets[i])) != ssize_t(p.blockLength))
                abort();
        }
        double t = secondsSince(start);
        close(fd);
        unlink(file.c_str());
        return t;
    };

    for (auto _ : state)
        state.SetIterationTime(writeChunks());
    double op = 0, ref = 0, refSha = 0, opAgain = 0;
    bestOf(5, &op, &ref, writeChunks, [&] { return pwriteBlocks(false); });
    bestOf(5, &opAgain, &refSha, writeChunks, [&] { return pwriteBlocks(true); });
    op = std::min(op, opAgain);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blocks.bytes));
    state.counters["writeChunk_MB/s"] = double(blocks.bytes) / op / 1e6;
    state.counters["pwrite_MB/s"] = double(blocks.bytes) / ref / 1e6;
    state.counters["pwrite_sha_MB/s"] = double(blocks.bytes) / refSha / 1e6;
    state.counters["ratio"] = ref / op;
    state.counters["ratio_vs_pwrite_sha"] = refSha / op;
    // The hash alone, per block, and the ratio once it is taken out of both sides.
    const double hash = std::max(0.0, refSha - ref);
    state.counters["sha_us_per_block"] = hash / double(kBlocks) * 1e6;
    state.counters["ratio_without_verify"] = ref / std::max(op - hash, 1e-9);
    state.SetLabel(std::string(scratch.kind()) + ", " + std::to_string(kBlocks) + " blocks of " +
                   std::to_string(blocks.packed[0].blockLength) + " bytes");
}

void BM_ReadChunk(benchmark::State &state)
{
    Scratch scratch("256m");
    Blocks blocks(kBlocks);
    std::string root = scratch.newRepo("repo");
    Store store(root);
    for (const PackedData &p : blocks.packed) {
        if (!store.cm.writeChunk(p.id, p.block, p.blockLength, ClusterManager::kCurrentRev))
            abort();
    }
    std::string file = scratch.path() + "/plain";
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (size_t i = 0; i < blocks.packed.size(); i++)
        pwrite(fd, blocks.packed[i].block, blocks.packed[i].blockLength, off_t(blocks.offsets[i]));
    std::vector<uint8_t> buf(ClusterManager::kCheckBufferSize);

    auto readChunks = [&]() {
        auto start = Clock::now();
        for (const PackedData &p : blocks.packed) {
            uint32_t got = 0;
            if (!store.cm.readChunk(p.id, buf.data(), uint32_t(buf.size()), &got, true) || got != p.blockLength)
                abort();
        }
        return secondsSince(start);
    };
    auto readUnchecked = [&]() {
        auto start = Clock::now();
        for (const PackedData &p : blocks.packed) {
            uint32_t got = 0;
            if (!store.cm.readStoredChunk(p.id, buf.data(), uint32_t(buf.size()), &got, true) ||
                got != p.blockLength)
                abort();
        }
        return secondsSince(start);
    };
    auto preadBlocks = [&]() {
        auto start = Clock::now();
        for (size_t i = 0; i < blocks.packed.size(); i++) {
            const PackedData &p = blocks.packed[i];
            if (pread(fd, buf.data(), p.blockLength, off_t(blocks.offsets[i])) != ssize_t(p.blockLength))
                abort();
        }
        return secondsSince(start);
    };

    for (auto _ : state)
        state.SetIterationTime(readChunks());
    double op = 0, ref = 0, opAgain = 0, unchecked = 0;
    bestOf(7, &op, &ref, readChunks, preadBlocks);
    bestOf(7, &opAgain, &unchecked, readChunks, readUnchecked);
    op = std::min(op, opAgain);
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blocks.bytes));
    state.counters["readChunk_MB/s"] = double(blocks.bytes) / op / 1e6;
    state.counters["pread_MB/s"] = double(blocks.bytes) / ref / 1e6;
    state.counters["unchecked_MB/s"] = double(blocks.bytes) / unchecked / 1e6;
    state.counters["ratio"] = ref / op;
    state.counters["ratio_vs_unchecked"] = unchecked / op;
    state.counters["unchecked_ratio"] = ref / unchecked;
    state.SetLabel(scratch.kind());
}

StoreDescID randomId(std::mt19937_64 &rng)
{
    StoreDescID id;
    for (int i = 0; i < 32; i += 8) {
        uint64_t v = rng();
        memcpy(id.id + i, &v, 8);
    }
    return id;
}

// Resident set size now, in bytes.
double rssBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

double peakRssBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024;
}

double fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

void BM_Index(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    const size_t probes = 1000000;
    Scratch scratch("3g");
    std::string root = scratch.newRepo("repo");

    std::mt19937_64 rng(n);
    std::vector<StoreDescID> ids(n);
    for (StoreDescID &id : ids)
        id = randomId(rng);
    std::vector<StoreDescID> hits(probes), misses(probes);
    for (StoreDescID &id : hits)
        id = ids[rng() % n];
    for (StoreDescID &id : misses)
        id = randomId(rng);

    LocalClientFS fs(root.c_str());
    RepositoryProperties props(&fs);
    props.setCurRevID(1);
    double rssBase = rssBytes();
    auto ifm = std::make_unique<IndexFileManager>(&fs, &props);

    double insertSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ClusterFields place;
        for (const StoreDescID &id : ids) {
            if (!ifm->allocChunk(id, 4096, 1, false, true, &place))
                abort();
        }
        insertSeconds = secondsSince(start);
        state.SetIterationTime(insertSeconds);
    }
    double rssIndex = rssBytes() - rssBase;

    auto timeLookups = [&](const std::vector<StoreDescID> &probe, auto &&find) {
        uint64_t found = 0;
        auto start = Clock::now();
        for (const StoreDescID &id : probe)
            found += find(id) ? 1 : 0;
        double t = secondsSince(start);
        benchmark::DoNotOptimize(found);
        return t / double(probe.size());
    };
    auto ifmFind = [&](const StoreDescID &id) { return ifm->findEntry(id) != 0; };
    double ifmHit = 1e30, ifmMiss = 1e30;
    for (int r = 0; r < 3; r++) {
        ifmHit = std::min(ifmHit, timeLookups(hits, ifmFind));
        ifmMiss = std::min(ifmMiss, timeLookups(misses, ifmFind));
    }
    double sizeIndex = fileSize(root + "/.idx/.index");
    double sizeEntries = fileSize(root + "/.idx/.entries");
    double sizeMeta = fileSize(root + "/.idx/.meta");
    uint32_t buckets = ifm->bucketCount();

    // The reference: an in-memory hash map of the same ids (no reserve, so
    // that its rehashing is counted as the index's doublings are).
    double rssBeforeMap = rssBytes();
    double mapInsertSeconds = 0, mapHit = 1e30, mapMiss = 1e30, mapRss = 0;
    {
        std::unordered_map<StoreDescID, uint32_t, StoreDescIDHash> map;
        auto start = Clock::now();
        for (size_t i = 0; i < n; i++)
            map.emplace(ids[i], uint32_t(i + 1));
        mapInsertSeconds = secondsSince(start);
        mapRss = rssBytes() - rssBeforeMap;
        auto mapFind = [&](const StoreDescID &id) { return map.find(id) != map.end(); };
        for (int r = 0; r < 3; r++) {
            mapHit = std::min(mapHit, timeLookups(hits, mapFind));
            mapMiss = std::min(mapMiss, timeLookups(misses, mapFind));
        }
    }

    state.counters["insert_per_s"] = double(n) / insertSeconds;
    state.counters["map_insert_per_s"] = double(n) / mapInsertSeconds;
    state.counters["hit_ns"] = ifmHit * 1e9;
    state.counters["map_hit_ns"] = mapHit * 1e9;
    state.counters["hit_ratio"] = mapHit / ifmHit;
    state.counters["miss_ns"] = ifmMiss * 1e9;
    state.counters["map_miss_ns"] = mapMiss * 1e9;
    state.counters["miss_ratio"] = mapMiss / ifmMiss;
    state.counters["buckets"] = double(buckets);
    state.counters["index_MB"] = sizeIndex / 1e6;
    state.counters["entries_MB"] = sizeEntries / 1e6;
    state.counters["meta_MB"] = sizeMeta / 1e6;
    state.counters["rss_index_MB"] = rssIndex / 1e6;
    state.counters["rss_map_MB"] = mapRss / 1e6;
    state.counters["peak_rss_MB"] = peakRssBytes() / 1e6;
    state.SetLabel(scratch.kind());

    ifm.reset();
}

} // namespace

BENCHMARK(BM_WriteChunk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChunk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index)->Arg(1000000)->Arg(5000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
