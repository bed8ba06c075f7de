// The repository file system end to end, on a size-limited tmpfs when run as
// root (else a folder in /var/tmp), each figure beside a reference measured in
// the same run:
// - sequential write and read of 1 GiB (random and text-like data) in MB/s,
//   against the pack primitives over the same data in 64 KiB pieces (zlib
//   level 1 + AES-256-CBC + SHA-256 twice; reading: AES decryption + inflate);
// - 4 KiB random writes into a 1 GiB file: operations per second and bytes
//   added to ".chunks" per byte written;
// - 10,000 creates in one directory;
// - peak resident memory of a process that streams 4 GiB into one file.
#include "BenchData.h"
#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackPrimitives.h"
#include "SyncFS.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Both are 64-bit, so products such as 4 * kGiB (4,294,967,296) do not overflow.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

// Seconds on the monotonic clock. The zero point is arbitrary, so only the difference of two calls
// means anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Data ----

const std::vector<uint8_t> &data1GiB(bool text)
{
    // One buffer per kind of data, filled on first use and kept until the process exits. Once both
    // kinds have been asked for they hold 2 GiB of memory, which matters to whatever measures
    // resident size. The seeds are fixed, so every run gets the same bytes.
    static std::vector<uint8_t> buffers[2];
    std::vector<uint8_t> &b = buffers[text];
    if (b.empty()) {
        b.resize(kGiB);
        BenchData(text ? 0x1234567ull : 0x89abcdefull).fill(b.data(), b.size(), text);
    }
    return b;
}

// ---- Scratch space ----

class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/vorrel-bench-syncfs-XXXXXX";
        // mkdtemp rewrites the template in place, so tmpl holds the real folder name by the time
        // mount uses it.
        if (geteuid() == 0 && mkdtemp(tmpl) != nullptr) {
            if (mount("tmpfs", tmpl, "tmpfs", 0, "size=8g") == 0) {
                path_ = tmpl;
                mounted_ = true;
                return;
            }
            // The mount was refused, so the empty folder is removed before falling back to
            // /var/tmp. If that fails too, path_ stays empty and ok() returns false.
            rmdir(tmpl);
        }
        char alt[] = "/var/tmp/vorrel-bench-syncfs-XXXXXX";
        if (mkdtemp(alt) != nullptr)
            path_ = alt;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (mounted_) {
            // A plain unmount fails while something still uses the mount. MNT_DETACH then takes it
            // out of the tree at once, so that rmdir finds an ordinary empty folder. The files go
            // with the tmpfs and need no deleting one by one.
            if (umount2(path_.c_str(), 0) != 0)
                umount2(path_.c_str(), MNT_DETACH);
            rmdir(path_.c_str());
        } else if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    // Builds the name only; nothing is created on disk.
    std::string sub(const std::string &name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }
    const char *kind() const { return mounted_ ? "tmpfs" : "/var/tmp"; }

private:
    std::string path_;
    bool mounted_ = false;
};

Scratch &scratch()
{
    // Made on the first call rather than at program start, and torn down at normal process exit,
    // so all benchmarks share one folder or mount.
    static Scratch s;
    return s;
}

void removeTree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Adds up the file sizes directly inside ".chunks", without descending into subfolders. If the
// folder cannot be opened, the error code leaves the loop empty and the result is 0.
uint64_t chunkBytes(const std::string &repo)
{
    uint64_t total = 0;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(repo + "/.chunks", ec))
        if (e.is_regular_file())
            total += e.file_size();
    return total;
}

// A repository in `path` (made on first use) opened through SyncFS with a checkpoint open.
class BenchRepo {
public:
    explicit BenchRepo(const std::string &path) : path_(path)
    {
        std::filesystem::create_directories(path);
        clientFS_ = std::make_unique<LocalClientFS>(path.c_str());
        store_ = std::make_unique<LocalSyncIF>(clientFS_.get());
        uint8_t salt[16] = {7, 7, 7};
        // A repository that already has a salt keeps it. Opening the same path a second time must
        // derive the same keys from the password, or the data written the first time could not be
        // read back.
        if (!store_->getSalt(salt))
            store_->setSalt(salt);
        RepositoryStruct p;
        store_->getRepositoryProperties(&p);
        // The same flags value goes to generateFromPassword below, so the repository properties
        // and the key domain agree.
        p.dataFlags = p.usedFlags = 0x82;
        p.capacity = uint64_t(1) << 50; // the logical size may pass the tmpfs
        store_->setRepositoryProperties(p);
        domain_.generateFromPassword("benchmark", salt, 0x82, 0);
        fs_ = std::make_unique<SyncFS>(store_.get(), &domain_);
        fs_->openNewCheckpoint();
    }
    ~BenchRepo() { close(); }
    // Tears down in the reverse order of construction, because SyncFS was given a pointer to the
    // store and the store one to the client file system. A second call does nothing, so the
    // destructor may follow an explicit close. After it fs() must not be used, while chunks()
    // still works since it needs only the path.
    void close()
    {
        fs_.reset();
        store_.reset();
        clientFS_.reset();
    }
    SyncFS &fs() { return *fs_; }
    uint64_t chunks() const { return chunkBytes(path_); }

private:
    std::string path_;
    std::unique_ptr<LocalClientFS> clientFS_;
    std::unique_ptr<LocalSyncIF> store_;
    EncryptionDomain domain_;
    std::unique_ptr<SyncFS> fs_;
};

// ---- Reference: the pack primitives over the same data ----

// MB/s of the primitives over the first `sample` bytes, in 64 KiB pieces.
std::pair<double, double> primitivesMBps(const std::vector<uint8_t> &data, size_t sample)
{
    // `sample` has to be a multiple of 65536 and no larger than the data, because whole pieces are
    // read without a bounds check. The caller's 256 MiB makes 4096 pieces.
    PackPrimitives prim;
    double pack = 0, unpack = 0;
    for (size_t at = 0; at < sample; at += 65536) {
        // compress, hash, encrypt, hash; then what a read costs: decrypt, inflate
        bool compressed = false;
        double t0 = now();
        size_t clen = prim.pack(data.data() + at, 65536, &compressed);
        double t1 = now();
        // Works on the cipher text left in `prim` by the pack call just before, so the two calls
        // must stay paired and in this order.
        prim.unpack(prim.cipherText(), clen, compressed);
        double t2 = now();
        pack += t1 - t0;
        unpack += t2 - t1;
    }
    return {double(sample) / pack / 1e6, double(sample) / unpack / 1e6};
}

// ---- Benchmarks ----

// Runs first, before any large buffer exists, in a child of its own.
void BM_PeakRssStreaming4GiB(benchmark::State &state)
{
    if (!scratch().ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    for (auto _ : state) {
        const std::string repo = scratch().sub("rss");
        double t0 = now();
        pid_t pid = fork();
        if (pid == 0) {
            int rc = 0;
            {
                // The block ends the repository's life before _exit, which runs no destructors.
                // That teardown therefore counts in the child's time and peak memory.
                BenchRepo r(repo);
                ClientFile *f = r.fs().create("/stream", 0, 0644);
                // A single 1 MiB buffer is refilled 4096 times, so the test data adds next to
                // nothing to the peak and the figure reflects the file system's own memory.
                std::vector<uint8_t> piece(kMiB);
                BenchData rng(42);
                for (uint64_t done = 0; f && done < 4 * kGiB; done += kMiB) {
                    rng.fillText(piece.data(), piece.size());
                    if (f->write(piece.data(), piece.size()) != int(kMiB)) {
                        rc = 1;
                        break;
                    }
                }
                if (!f || f->close() != 0)
                    rc = 1;
                delete f;
            }
            // _exit skips the destructors of static objects. A normal exit would run the inherited
            // Scratch destructor and unmount or delete the folder the parent is still using.
            _exit(rc);
        }
        int status = 0;
        struct rusage usage;
        // wait4 returns the usage of this one child, so the parent's own memory stays out of the
        // figure.
        wait4(pid, &status, 0, &usage);
        double seconds = now() - t0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the streaming child failed");
        // Linux gives ru_maxrss in KiB, hence the 1024: a value of 100,000 becomes 102.4 MB. The
        // rate below also covers the fork, the repository setup and generating the text.
        state.counters["peak_RSS_MB"] = double(usage.ru_maxrss) * 1024 / 1e6;
        state.counters["MB/s"] = double(4 * kGiB) / seconds / 1e6;
        removeTree(repo);
    }
    state.SetLabel(std::string("text-like data, ") + scratch().kind());
}

void BM_Sequential1GiB(benchmark::State &state)
{
    const bool text = state.range(0) != 0;
    if (!scratch().ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::vector<uint8_t> &data = data1GiB(text);
    const std::string repo = scratch().sub(text ? "seq-text" : "seq-random");
    for (auto _ : state) {
        removeTree(repo);
        double writeSeconds, readSeconds;
        bool same = true;
        {
            BenchRepo r(repo);
            // The clock starts after the repository is open and stops after closeCheckpoint, so
            // the write figure includes getting the data into the store but not the key
            // derivation.
            double t0 = now();
            ClientFile *f = r.fs().create("/big", 0, 0644);
            for (uint64_t at = 0; f && at < data.size(); at += kMiB)
                if (f->write(data.data() + at, kMiB) != int(kMiB))
                    same = false;
            if (!f || f->close() != 0)
                same = false;
            delete f;
            r.fs().closeCheckpoint();
            writeSeconds = now() - t0;
            state.counters["stored_MB"] = double(r.chunks()) / 1e6;
        }
        {
            // Only the program's own caches start empty; the kernel's page cache is not dropped,
            // so reads need not touch a disk.
            BenchRepo r(repo); // fresh caches
            std::vector<uint8_t> piece(kMiB);
            double t0 = now();
            ClientFile *f = r.fs().open("/big", O_RDONLY, 0);
            for (uint64_t at = 0; f && at < data.size(); at += kMiB) {
                // The comparison runs inside the timed loop, so the read rate carries the cost of
                // one memcmp over the data.
                if (f->read(piece.data(), kMiB) != int(kMiB) || memcmp(piece.data(), data.data() + at, kMiB) != 0) {
                    same = false;
                    break;
                }
            }
            delete f;
            readSeconds = now() - t0;
        }
        if (!same)
            state.SkipWithError("the data did not round-trip");
        // The reference uses the first 256 MiB of the same buffer. A ratio of 1.0 means as fast as
        // the bare primitives: 1 GiB written in 4 s is 268 MB/s, which against a limit of 300
        // gives 0.89.
        auto [packLimit, unpackLimit] = primitivesMBps(data, 256 * kMiB);
        const double w = double(kGiB) / writeSeconds / 1e6, r = double(kGiB) / readSeconds / 1e6;
        state.counters["write_MB/s"] = w;
        state.counters["write_limit_MB/s"] = packLimit;
        state.counters["write_ratio"] = w / packLimit;
        state.counters["read_MB/s"] = r;
        state.counters["read_limit_MB/s"] = unpackLimit;
        state.counters["read_ratio"] = r / unpackLimit;
    }
    state.SetLabel(std::string(text ? "text-like" : "random") + ", " + scratch().kind());
}

void BM_RandomWrites4KiB(benchmark::State &state)
{
    if (!scratch().ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string repo = scratch().sub("random-writes");
    const int ops = int(state.range(0));
    for (auto _ : state) {
        removeTree(repo);
        BenchRepo r(repo);
        {
            const std::vector<uint8_t> &data = data1GiB(false);
            ClientFile *f = r.fs().create("/big", 0, 0644);
            for (uint64_t at = 0; f && at < data.size(); at += kMiB)
                f->write(data.data() + at, kMiB);
            delete f;
            // The 1 GiB base file is written before the clock starts, and the measured writes go
            // into a newly opened checkpoint.
            r.fs().openNewCheckpoint();
        }
        // Taken after the base file is written, so its chunks drop out of the growth computed at
        // the end.
        const uint64_t before = r.chunks();
        BenchData rng(99);
        std::vector<uint8_t> block(4096);
        double t0 = now();
        ClientFile *f = r.fs().open("/big", O_RDWR, 0);
        bool ok = f != nullptr;
        for (int i = 0; ok && i < ops; i++) {
            rng.fillRandom(block.data(), block.size());
            // Picks one of 262,144 aligned slots. The last starts at 1,073,737,728, so a write
            // ends at 1 GiB at the latest and the file never grows. Slots can repeat.
            f->lseek((rng.next() % (kGiB / 4096)) * 4096, SEEK_SET);
            ok = f->write(block.data(), block.size()) == 4096;
        }
        if (f)
            f->close();
        delete f;
        r.fs().closeCheckpoint();
        double seconds = now() - t0;
        if (!ok)
            state.SkipWithError("a write failed");
        state.counters["ops/s"] = double(ops) / seconds;
        // For 20,000 operations the divisor is 81,920,000 bytes; if ".chunks" grew by 819,200,000
        // the counter shows 10.
        state.counters["chunk_bytes_per_byte"] = double(r.chunks() - before) / (double(ops) * 4096);
        // The repository is closed before its folder is removed, so nothing still works on files
        // that are going away.
        r.close();
        removeTree(repo);
    }
    state.SetLabel(std::string("includes the final checkpoint, ") + scratch().kind());
}

void BM_Creates10000(benchmark::State &state)
{
    if (!scratch().ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string repo = scratch().sub("creates");
    for (auto _ : state) {
        removeTree(repo);
        BenchRepo r(repo);
        r.fs().mkdir("/d", 0755);
        double t0 = now();
        bool ok = true;
        // The files stay empty, so the loop measures creating and closing them, not storing data.
        // It stops at the first failure.
        for (int i = 0; ok && i < 10000; i++) {
            ClientFile *f = r.fs().create(("/d/file" + std::to_string(i)).c_str(), 0, 0644);
            ok = f != nullptr && f->close() == 0;
            delete f;
        }
        // Two readings from one start: creates/s leaves the checkpoint out, while
        // with_checkpoint_s covers both. 10,000 files in 2.5 s give 4000 creates/s.
        double created = now() - t0;
        r.fs().closeCheckpoint();
        double total = now() - t0;
        if (!ok)
            state.SkipWithError("a create failed");
        state.counters["creates/s"] = 10000 / created;
        state.counters["with_checkpoint_s"] = total;
        r.close();
        removeTree(repo);
    }
    state.SetLabel(scratch().kind());
}

} // namespace

// Benchmarks run in the order they are registered, so this one has to stay first: a child forked
// after data1GiB had filled a buffer would inherit that memory and count it in its peak.
BENCHMARK(BM_PeakRssStreaming4GiB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Sequential1GiB)->Arg(0)->Arg(1)->ArgName("text")->Iterations(1)->Unit(benchmark::kSecond);
// One iteration is forced because a pass includes writing the whole base file. The useful figures
// are the counters, as the time the library reports also covers that setup.
BENCHMARK(BM_RandomWrites4KiB)->Arg(20000)->ArgName("ops")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Creates10000)->Iterations(1)->Unit(benchmark::kSecond);
