// Handle store speed against references measured in the same run:
//  - writes and reads of 128-byte records by handle id, against an
//    std::unordered_map<uint64_t, std::array<uint8_t, 128>> doing the same;
//  - the rebuild of the index from the entries, against reading the entries
//    file sequentially with read() in 1 MiB blocks.
// Each benchmark's time is the handle store's; the counters give both rates
// and the ratio (store time / reference time).
#include "BenchDir.h"
#include "HandleManager.h"
#include "LocalClientFS.h"
#include "RepositoryProperties.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Record = std::array<uint8_t, 128>;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A repository folder with a handle store over it, removed afterwards.
class Store {
public:
    Store()
    {
        path_ = BenchDir::make("handles", "/tmp");
        if (path_.empty())
            throw std::runtime_error("mkdtemp failed");
        ::mkdir((path_ + "/.handles").c_str(), 0777);
        fs_ = std::make_unique<LocalClientFS>(path_.c_str());
        props_ = std::make_unique<RepositoryProperties>(fs_.get());
        props_->setCurRevID(1);
        hm_ = std::make_unique<HandleManager>(fs_.get(), props_.get());
    }
    ~Store()
    {
        hm_.reset();
        props_.reset();
        fs_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    HandleManager &hm() { return *hm_; }
    std::string entriesPath() const { return path_ + "/.handles/.entries"; }

private:
    std::string path_;
    std::unique_ptr<LocalClientFS> fs_;
    std::unique_ptr<RepositoryProperties> props_;
    std::unique_ptr<HandleManager> hm_;
};

std::vector<uint64_t> makeIds(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> ids(n);
    for (auto &id : ids)
        id = rng() | 1;
    return ids;
}

Record recordFor(uint64_t id)
{
    Record r;
    for (size_t i = 0; i < r.size(); i++)
        r[i] = uint8_t(id >> ((i % 8) * 8)) ^ uint8_t(i);
    return r;
}

void fill(HandleManager &hm, const std::vector<uint64_t> &ids)
{
    for (uint64_t id : ids) {
        Record r = recordFor(id);
        if (!hm.writeHandle(id, r.data(), 128, HandleManager::kCurrentRev, 0))
            throw std::runtime_error("write failed");
    }
}

void setRates(benchmark::State &state, const char *what, double ops, double storeSec, double refSec)
{
    state.counters[std::string("store_") + what + "/s"] = benchmark::Counter(ops / storeSec);
    state.counters[std::string("map_") + what + "/s"] = benchmark::Counter(ops / refSec);
    state.counters["store/map_time"] = benchmark::Counter(storeSec / refSec);
}

// N writes of new handles into an empty store (entries grow, the index
// doubles along the way), then the same N inserts into the map.
void BM_HandleWrite(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<uint64_t> ids = makeIds(n, 1);
    std::vector<Record> records;
    records.reserve(n);
    for (uint64_t id : ids)
        records.push_back(recordFor(id));
    double storeSec = 0, mapSec = 0;
    for (auto _ : state) {
        auto store = std::make_unique<Store>();
        HandleManager &hm = store->hm();
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; i++)
            if (!hm.writeHandle(ids[i], records[i].data(), 128, HandleManager::kCurrentRev, 0))
                state.SkipWithError("write failed");
        auto t1 = Clock::now();
        std::unordered_map<uint64_t, Record> map;
        auto t2 = Clock::now();
        for (size_t i = 0; i < n; i++)
            map[ids[i]] = records[i];
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(map.size());
        state.SetIterationTime(seconds(t0, t1));
        storeSec += seconds(t0, t1);
        mapSec += seconds(t2, t3);
        store.reset(); // removal of the folder is not timed
    }
    setRates(state, "writes", double(n) * double(state.iterations()), storeSec, mapSec);
}

// N reads of the current record of random handles of a store holding N.
void BM_HandleRead(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<uint64_t> ids = makeIds(n, 2);
    Store store;
    fill(store.hm(), ids);
    std::unordered_map<uint64_t, Record> map;
    for (uint64_t id : ids)
        map[id] = recordFor(id);
    std::vector<uint64_t> order = ids;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));

    double storeSec = 0, mapSec = 0;
    uint8_t buf[128];
    uint64_t sum = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (uint64_t id : order) {
            uint32_t len;
            if (!store.hm().readHandle(id, buf, sizeof(buf), &len, HandleManager::kCurrentRev, nullptr, 0))
                state.SkipWithError("read failed");
            sum += buf[5];
        }
        auto t1 = Clock::now();
        for (uint64_t id : order) {
            auto it = map.find(id);
            memcpy(buf, it->second.data(), 128);
            sum += buf[5];
        }
        auto t2 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        storeSec += seconds(t0, t1);
        mapSec += seconds(t1, t2);
    }
    benchmark::DoNotOptimize(sum);
    setRates(state, "reads", double(n) * double(state.iterations()), storeSec, mapSec);
}

// The rebuild of a store holding N handles (in the page cache), against
// reading its entries file once in 1 MiB blocks.
void BM_Reconstruct(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    Store store;
    fill(store.hm(), makeIds(n, 4));
    store.hm().syncFiles();
    std::vector<char> block(1 << 20);
    double rebuildSec = 0, readSec = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!store.hm().reconstruct())
            state.SkipWithError("reconstruct failed");
        auto t1 = Clock::now();
        int fd = ::open(store.entriesPath().c_str(), O_RDONLY);
        ssize_t got;
        bytes = 0;
        while ((got = ::read(fd, block.data(), block.size())) > 0)
            bytes += uint64_t(got);
        ::close(fd);
        auto t2 = Clock::now();
        state.SetIterationTime(seconds(t0, t1));
        rebuildSec += seconds(t0, t1);
        readSec += seconds(t1, t2);
    }
    double iters = double(state.iterations());
    state.counters["entries_MiB"] = benchmark::Counter(double(bytes) / (1 << 20));
    state.counters["rebuild_MiB/s"] = benchmark::Counter(double(bytes) * iters / (1 << 20) / rebuildSec);
    state.counters["read_MiB/s"] = benchmark::Counter(double(bytes) * iters / (1 << 20) / readSec);
    state.counters["rebuild/read_time"] = benchmark::Counter(rebuildSec / readSec);
}

} // namespace

BENCHMARK(BM_HandleWrite)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HandleRead)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Reconstruct)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
