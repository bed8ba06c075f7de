// Checkpoint latency of the local store against the fsync of one file.
#include "BenchDir.h"
#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One revision: `handles` handle records and `chunks` 64 KiB chunks, then closeDBCheckpoint.
void BM_CloseCheckpoint(benchmark::State &state)
{
    const int handles = int(state.range(0));
    const int chunks = int(state.range(1));
    std::string dir = BenchDir::make("store");
    if (dir.empty()) {
        state.SkipWithError("cannot make a store folder");
        return;
    }
    {
        // The store and its client file system sit in an inner block so that both are gone before
        // remove_all deletes the folder beneath them.
        LocalClientFS fs(dir.c_str());
        LocalSyncIF store(&fs);
        // The fixed seed gives every run the same bytes, but the generator is not reseeded between
        // iterations, so a later checkpoint gets different records and chunks. Handle numbers run
        // on as well: with 100 handles the second iteration writes 101 to 200.
        std::mt19937 rng(1);
        std::vector<uint8_t> record(128), data(65536);
        uint64_t nextHandle = 1;
        for (auto _ : state) {
            // Filling the buffers, packing and the awrite calls stay off the clock, which leaves
            // closeDBCheckpoint as the timed step.
            state.PauseTiming();
            store.openNewDBCheckpoint();
            for (int i = 0; i < handles; i++) {
                for (auto &b : record)
                    b = uint8_t(rng());
                store.awriteHandleReq(nextHandle++, record.data(), 128, SyncIF::kCurrentRev, 0);
            }
            for (int i = 0; i < chunks; i++) {
                for (auto &b : data)
                    b = uint8_t(rng());
                PackedData packed;
                packed.pack(data.data(), data.size(), EncryptionDomain(), 0x82, false);
                store.awriteChunkReq(packed.id, packed.block, packed.blockLength, SyncIF::kCurrentRev);
                store.awriteChunkRsp(packed.id, SyncIF::kCurrentRev);
            }
            state.ResumeTiming();
            if (!store.closeDBCheckpoint())
                state.SkipWithError("closeDBCheckpoint failed");
        }
    }
    std::filesystem::remove_all(dir);
}
// {0, 0} shows the cost of an empty checkpoint; {1000, 100} puts 128,000 bytes of records and
// 6,553,600 bytes of unpacked chunk data before one close.
BENCHMARK(BM_CloseCheckpoint)->Args({0, 0})->Args({100, 10})->Args({1000, 100})->Unit(benchmark::kMillisecond);

// Reference: rewrite 4 KiB of one file and fsync it.
void BM_FsyncOneFile(benchmark::State &state)
{
    std::string dir = BenchDir::make("store");
    if (dir.empty()) {
        state.SkipWithError("cannot make a store folder");
        return;
    }
    std::string path = dir + "/f";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    std::vector<uint8_t> page(4096, 1);
    for (auto _ : state) {
        page[0]++;
        // Writing at offset 0 keeps the file at 4096 bytes, so fsync has no growth to record after
        // the first pass. A failed open also ends up here, since pwrite on -1 fails.
        if (pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size()) || fsync(fd) != 0)
            state.SkipWithError("fsync failed");
    }
    close(fd);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FsyncOneFile)->Unit(benchmark::kMillisecond);

} // namespace
