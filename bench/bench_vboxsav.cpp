// Rewriting the shared-folder paths of a 1 GiB synthetic saved state (the
// HGCM unit early, so the whole rest of the file moves and is checksummed
// again), beside `dd` copying the same bytes and zlib's crc32 reading them
// once, all in the same run. Each is run in a child process so that its time
// and peak RSS are its own; the best of three rounds is kept. Counters:
// seconds and peak RSS (MiB) of each, and the ratios dd/rewrite and
// crc32/rewrite (1.0 = as fast as the reference).
//
// The files live in $VORREL_BENCH_DIR, else /dev/shm, else /tmp (about
// 3 GiB at the peak: the file, the rewritten copy, dd's copy).
#include "SavStateWriter.h"
#include "SharedFoldersVBoxSav.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

const std::string kPlaceholder = "VORREL_MNT_PATH";
const std::string kMount = "/home/someone/.vorrel/account-name/x1234";

std::string benchFolder()
{
    if (const char *dir = getenv("VORREL_BENCH_DIR"))
        return dir;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

struct Run {
    double seconds = 0;
    double rssMiB = 0;
    bool ok = false;
};

// Runs fn in a child process (its exit status is fn's result).
template <class F>
Run inChild(F &&fn)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.rssMiB = double(usage.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

Run runDd(const std::string &from, const std::string &to)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::string in = "if=" + from, out = "of=" + to;
        execlp("dd", "dd", in.c_str(), out.c_str(), "bs=1M", "conv=fsync", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.rssMiB = double(usage.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    unlink(to.c_str());
    return r;
}

bool crcFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<unsigned char> buf(1 << 20);
    uLong crc = crc32(0, nullptr, 0);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        crc = crc32_z(crc, buf.data(), n);
    fclose(f);
    benchmark::DoNotOptimize(crc);
    return true;
}

void BM_RewriteSavedState1GiB(benchmark::State &state)
{
    const std::string folder = benchFolder();
    const std::string file = folder + "/bench-vboxsav-" + std::to_string(getpid()) + ".sav";
    savgen::Layout layout{3, {{0, kPlaceholder + "/shared", "shared"}, {1, "/fixed", "fixed"}}, 4096,
                          uint64_t(1) << 30, true};
    if (!savgen::writeFile(file, layout, 11)) {
        unlink(file.c_str());
        state.SkipWithError(("cannot write " + file).c_str());
        return;
    }
    Run best[3];
    for (Run &b : best)
        b.seconds = 1e9;
    bool mounted = false, ok = true;
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            Run rewrite = inChild([&] {
                int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                std::string name = file.substr(folder.size() + 1);
                SavPatchOutcome o = mounted ? patchSavedState(dir, name, kMount, kPlaceholder)
                                            : patchSavedState(dir, name, kPlaceholder, kMount);
                close(dir);
                return o.result == SavPatchResult::Rewritten;
            });
            mounted = !mounted;
            Run dd = runDd(file, file + ".dd");
            Run crc = inChild([&] { return crcFile(file); });
            ok = ok && rewrite.ok && dd.ok && crc.ok;
            Run *runs[3] = {&rewrite, &dd, &crc};
            for (int i = 0; i < 3; i++) {
                if (runs[i]->seconds < best[i].seconds)
                    best[i].seconds = runs[i]->seconds;
                best[i].rssMiB = std::max(best[i].rssMiB, runs[i]->rssMiB);
            }
        }
    }
    unlink(file.c_str());
    if (!ok) {
        state.SkipWithError("a run failed");
        return;
    }
    state.counters["rewrite_s"] = best[0].seconds;
    state.counters["dd_s"] = best[1].seconds;
    state.counters["crc32_s"] = best[2].seconds;
    state.counters["rewrite_rss_MiB"] = best[0].rssMiB;
    state.counters["dd_rss_MiB"] = best[1].rssMiB;
    state.counters["crc32_rss_MiB"] = best[2].rssMiB;
    state.counters["ratio_dd"] = best[1].seconds / best[0].seconds;
    state.counters["ratio_crc32"] = best[2].seconds / best[0].seconds;
}

} // namespace

BENCHMARK(BM_RewriteSavedState1GiB)->Iterations(1)->Unit(benchmark::kSecond);
