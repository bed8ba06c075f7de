// The NFS server against a reference server, one libnfs client, one run, data
// on tmpfs (when run as root): this program's server over the repository file
// system (repotool nfs-serve) and over a host folder (repotool
// nfs-serve-folder), and, when bench/nfs-ganesha.sh started it, nfs-ganesha
// with its VFS back end. For each: sequential 1 GiB write and read in MB/s,
// 4 KiB random writes and reads per second, listing directories of 1k, 5k
// and 20k entries, and the server's peak resident memory.
//
// Environment: VORREL_BENCH_NFS_GIB (default 1) sizes the sequential file;
// GANESHA_PORT, GANESHA_MNT_PORT, GANESHA_EXPORT, GANESHA_PID and
// GANESHA_DIR describe a running nfs-ganesha.
#include "Spawn.h"

#include <benchmark/benchmark.h>

#include <nfsc/libnfs.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef VORREL_BUILD_DIR
// The fallback is a relative path, so it resolves against the folder the benchmark is started
// from.
#define VORREL_BUILD_DIR "build"
#endif

namespace {

constexpr uint64_t kMiB = 1 << 20;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A tmpfs of its own (or a folder in /var/tmp when not root).
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/var/tmp/bench_nfs.XXXXXX";
        path_ = mkdtemp(tmpl);
        // Without root, or when the mount fails, the plain folder stays in use; mounted_ records
        // which case holds, so that the destructor unmounts only what was mounted here.
        mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=6g") == 0;
    }
    ~Scratch()
    {
        // The unmount has to come before the removal, because an active mount point cannot be
        // removed. If the tmpfs is still busy, MNT_DETACH takes it out of the tree at once and
        // lets the kernel finish when the last user is gone.
        if (mounted_ && umount2(path_.c_str(), 0) != 0)
            umount2(path_.c_str(), MNT_DETACH);
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// One server under test: a child process (ours) or a running one (the reference).
struct Target {
    std::string name;
    pid_t pid = -1;
    // Decides who ends the process: the exit handler in targets() stops only servers marked as
    // ours, so a running reference server is left alone.
    bool ours = false;
    int nfsPort = 0, mountPort = 0;
    std::string exportPath = "/";
    std::string dataDir{};

    long peakRssKiB() const { return testutil::peakResidentKiB(pid); }
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

// The first call starts the servers; later calls return the same map. A server that gives no port
// is not entered, and targetOr() then skips its benchmarks while the others still run.
std::map<std::string, Target> &targets()
{
    // Never destroyed: the exit handler below stops the servers through it.
    static std::map<std::string, Target> &all = *new std::map<std::string, Target>([] {
        std::map<std::string, Target> t;
        std::string tool = std::string(VORREL_BUILD_DIR) + "/tools/repotool/repotool";
        // This call also settles the order at exit. The scratch folder is constructed here, before
        // atexit() below registers its handler, and exit work runs in reverse order: the servers
        // are stopped first, then their folder is unmounted and removed. Calling scratch() only
        // after the registration would turn that round.
        std::string base = scratch().path();
        // Over the repository file system.
        std::string repo = base + "/repo", password = base + "/password";
        std::ofstream(password) << "benchmark\n";
        std::string init = tool + " init " + repo + " --flags 0x82 --password-file " + password + " >/dev/null";
        if (system(init.c_str()) == 0) {
            Target s{"syncfs"};
            s.ours = true;
            // Port 0 leaves the choice of port to the server; spawnServer stores the result in
            // nfsPort, which stays at its initial 0 if none is set.
            s.pid = testutil::spawnServer({tool, "nfs-serve", repo, "--password-file", password, "--port", "0"},
                                          s.nfsPort, 30000);
            // One port serves both the mount protocol and NFS in our own servers, hence the copy.
            s.mountPort = s.nfsPort;
            if (s.nfsPort > 0)
                t["syncfs"] = s;
        }
        // Over a host folder.
        std::string folder = base + "/folder";
        std::filesystem::create_directories(folder);
        Target l{"localfs"};
        l.ours = true;
        l.pid = testutil::spawnServer({tool, "nfs-serve-folder", folder, "--port", "0"}, l.nfsPort, 30000);
        l.mountPort = l.nfsPort;
        l.dataDir = folder;
        if (l.nfsPort > 0)
            t["localfs"] = l;
        // The reference, when running.
        if (const char *port = getenv("GANESHA_PORT")) {
            Target g{"ganesha"};
            g.nfsPort = atoi(port);
            // The mount port falls back to the NFS port: with GANESHA_PORT=12049 and no
            // GANESHA_MNT_PORT, both are 12049.
            g.mountPort = atoi(getenv("GANESHA_MNT_PORT") ? getenv("GANESHA_MNT_PORT") : port);
            g.exportPath = getenv("GANESHA_EXPORT") ? getenv("GANESHA_EXPORT") : "/";
            g.pid = getenv("GANESHA_PID") ? pid_t(atoi(getenv("GANESHA_PID"))) : -1;
            t["ganesha"] = g;
        }
        atexit([] {
            for (auto &[name, target] : targets()) {
                if (target.ours)
                    testutil::stopProcess(target.pid);
            }
        });
        return t;
    }());
    return all;
}

// One mounted NFSv3 connection, made by each benchmark for itself. A failed parse or mount does
// not throw: callers must check ok() before using nfs(), and error() gives the context's message.
class Client {
public:
    explicit Client(const Target &t)
    {
        nfs_ = nfs_init_context();
        nfs_set_version(nfs_, 3);
        // Both ports are given in the URL, so libnfs need not ask a portmapper for them.
        std::string url = "nfs://127.0.0.1" + t.exportPath + "?version=3&nfsport=" + std::to_string(t.nfsPort) +
                          "&mountport=" + std::to_string(t.mountPort);
        // The _dir variant keeps the whole path as the folder to mount; the plain parser would
        // split off the last component as a file name.
        url_ = nfs_parse_url_dir(nfs_, url.c_str());
        ok_ = url_ && nfs_mount(nfs_, url_->server, url_->path) == 0;
    }
    ~Client()
    {
        if (url_)
            nfs_destroy_url(url_);
        nfs_destroy_context(nfs_);
    }
    bool ok() const { return ok_; }
    struct nfs_context *nfs() { return nfs_; }
    const char *error() { return nfs_get_error(nfs_); }

private:
    struct nfs_context *nfs_;
    struct nfs_url *url_ = nullptr;
    bool ok_ = false;
};

uint64_t sequentialBytes()
{
    const char *gib = getenv("VORREL_BENCH_NFS_GIB");
    // The cast cuts to whole MiB before the multiplication: 0.5 gives 512 MiB, or 536870912 bytes.
    // The write loop relies on this, since it sends full 1 MiB blocks and the read test expects
    // exactly this total.
    return uint64_t(gib ? atof(gib) * 1024 : 1024) * kMiB;
}

// A 16 MiB pool of random bytes, made on the first call and shared afterwards. The fixed seed
// gives every server the same data.
const std::vector<uint8_t> &randomData()
{
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kMiB * 16);
        std::mt19937_64 random(42);
        for (size_t i = 0; i + 8 <= d.size(); i += 8) {
            uint64_t v = random();
            memcpy(&d[i], &v, 8);
        }
        return d;
    }();
    return data;
}

// On null the benchmark is already marked as skipped and the caller must return. Otherwise the
// pointer goes into the map, whose entries stay in place for the life of the process.
Target *targetOr(benchmark::State &state, const std::string &name)
{
    auto it = targets().find(name);
    if (it == targets().end()) {
        state.SkipWithError(("no " + name + " server").c_str());
        return nullptr;
    }
    return &it->second;
}

// Leaves /seq.bin behind on the server. The sequential read and both random tests open that file,
// so they depend on this one having run first.
void BM_SequentialWrite(benchmark::State &state, std::string name)
{
    Target *t = targetOr(state, name);
    if (!t)
        return;
    Client c(*t);
    if (!c.ok())
        return state.SkipWithError(c.error());
    uint64_t total = sequentialBytes();
    for (auto _ : state) {
        double start = now();
        struct nfsfh *fh = nullptr;
        if (nfs_creat(c.nfs(), "/seq.bin", 0644, &fh) != 0)
            return state.SkipWithError(c.error());
        const auto &data = randomData();
        for (uint64_t done = 0; done < total; done += kMiB) {
            // The source position wraps round the pool: at done = 17 MiB it is 1 MiB. Because 16
            // MiB is a multiple of the block size, a block never runs past the pool's end.
            if (nfs_write(c.nfs(), fh, kMiB, data.data() + (done % data.size())) != int(kMiB))
                return state.SkipWithError(c.error());
        }
        // The commit belongs to the measured time; otherwise a server that only buffers the writes
        // would look faster than one that stores them.
        nfs_fsync(c.nfs(), fh);
        nfs_close(c.nfs(), fh);
        state.SetIterationTime(now() - start);
        state.counters["MB/s"] = double(total) / 1e6 / (now() - start);
    }
}

void BM_SequentialRead(benchmark::State &state, std::string name)
{
    Target *t = targetOr(state, name);
    if (!t)
        return;
    Client c(*t);
    if (!c.ok())
        return state.SkipWithError(c.error());
    std::vector<uint8_t> buffer(kMiB);
    for (auto _ : state) {
        double start = now();
        struct nfsfh *fh = nullptr;
        if (nfs_open(c.nfs(), "/seq.bin", O_RDONLY, &fh) != 0)
            return state.SkipWithError(c.error());
        uint64_t total = 0;
        int n;
        // A read error ends this loop just as the end of the file does; the comparison of the
        // total below tells them apart.
        while ((n = nfs_read(c.nfs(), fh, kMiB, buffer.data())) > 0)
            total += uint64_t(n);
        nfs_close(c.nfs(), fh);
        if (total != sequentialBytes())
            return state.SkipWithError("short file");
        state.SetIterationTime(now() - start);
        state.counters["MB/s"] = double(total) / 1e6 / (now() - start);
    }
}

// 4 KiB at random aligned offsets of the sequential file: writes (arg 1) or reads (arg 0).
void BM_Random4KiB(benchmark::State &state, std::string name)
{
    Target *t = targetOr(state, name);
    if (!t)
        return;
    Client c(*t);
    if (!c.ok())
        return state.SkipWithError(c.error());
    bool writes = state.range(0) != 0;
    const int ops = 5000;
    // With a fixed seed, reads, writes and all servers see the same sequence of offsets.
    std::mt19937_64 random(7);
    // For 1 GiB this is 262144 blocks, so the highest offset is 262143 * 4096 and the last request
    // ends exactly at the end of the file. Writes therefore never change its length.
    uint64_t blocks = sequentialBytes() / 4096;
    std::vector<uint8_t> buffer(4096, 0x5A);
    for (auto _ : state) {
        struct nfsfh *fh = nullptr;
        if (nfs_open(c.nfs(), "/seq.bin", writes ? O_RDWR : O_RDONLY, &fh) != 0)
            return state.SkipWithError(c.error());
        // Opening and closing stay outside the clock, and no fsync is asked for within it: for
        // writes the figure counts answered requests, not committed ones.
        double start = now();
        for (int i = 0; i < ops; i++) {
            uint64_t offset = (random() % blocks) * 4096;
            int n = writes ? nfs_pwrite(c.nfs(), fh, offset, 4096, buffer.data())
                           : nfs_pread(c.nfs(), fh, offset, 4096, buffer.data());
            if (n != 4096)
                return state.SkipWithError(c.error());
        }
        double elapsed = now() - start;
        nfs_close(c.nfs(), fh);
        state.SetIterationTime(elapsed);
        state.counters["IOPS"] = ops / elapsed;
    }
}

// Creates a directory of n entries, then lists it (libnfs reads it whole).
void BM_List(benchmark::State &state, std::string name)
{
    Target *t = targetOr(state, name);
    if (!t)
        return;
    Client c(*t);
    if (!c.ok())
        return state.SkipWithError(c.error());
    int64_t n = state.range(0);
    // The size in the name keeps the three runs on one server apart. nfs_mkdir fails on an
    // existing folder, so each size can run once per server; the fixed single iteration keeps the
    // library from calling the function again to find a count.
    std::string dir = "/list" + std::to_string(n);
    double createStart = now();
    if (nfs_mkdir(c.nfs(), dir.c_str()) != 0)
        return state.SkipWithError(c.error());
    for (int64_t i = 0; i < n; i++) {
        struct nfsfh *fh = nullptr;
        std::string path = dir + "/entry-" + std::to_string(i);
        if (nfs_creat(c.nfs(), path.c_str(), 0644, &fh) != 0)
            return state.SkipWithError(c.error());
        nfs_close(c.nfs(), fh);
    }
    double createSeconds = now() - createStart;
    for (auto _ : state) {
        double start = now();
        struct nfsdir *d = nullptr;
        // The listing is fetched here and nfs_readdir only walks the result in memory, so the
        // clock has to cover the open.
        if (nfs_opendir(c.nfs(), dir.c_str(), &d) != 0)
            return state.SkipWithError(c.error());
        int64_t seen = 0;
        while (nfs_readdir(c.nfs(), d))
            seen++;
        nfs_closedir(c.nfs(), d);
        double elapsed = now() - start;
        // A server may also return "." and "..", so 1002 entries for n = 1000 are fine; only fewer
        // than n is an error.
        if (seen < n)
            return state.SkipWithError("entries missing from the listing");
        state.SetIterationTime(elapsed);
        state.counters["entries/s"] = double(seen) / elapsed;
        state.counters["creates/s"] = double(n) / createSeconds;
    }
}

void BM_PeakRss(benchmark::State &state, std::string name)
{
    Target *t = targetOr(state, name);
    if (!t)
        return;
    for (auto _ : state) {
        // Nothing is timed here, but manual timing needs a value, so a nominal one is set.
        state.SetIterationTime(1e-6);
        state.counters["peak_RSS_MiB"] = double(t->peakRssKiB()) / 1024;
    }
}

void registerAll()
{
    // Order matters within a server: the write test creates the file for those after it, and the
    // memory figure comes last because a peak covers everything the process has done so far.
    // Registering starts no server; that happens when a benchmark first asks for its target.
    for (std::string name : {"syncfs", "localfs", "ganesha"}) {
        benchmark::RegisterBenchmark(("SequentialWrite/" + name).c_str(), BM_SequentialWrite, name)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("SequentialRead/" + name).c_str(), BM_SequentialRead, name)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("Random4KiBRead/" + name).c_str(), BM_Random4KiB, name)
            ->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("Random4KiBWrite/" + name).c_str(), BM_Random4KiB, name)
            ->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        for (int n : {1000, 5000, 20000})
            benchmark::RegisterBenchmark(("List/" + name).c_str(), BM_List, name)
                ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PeakRss/" + name).c_str(), BM_PeakRss, name)
            ->Iterations(1)->UseManualTime();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to a connection that a server has closed then returns an error to libnfs instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
