// Path operations of LocalClientFS against the same system calls on the root
// joined with the path as a string (what a file system that does not keep its
// callers beneath the root would do), measured in the same run:
//
//  BM_GetAttr/N   getAttr of 10,000 files against lstat of the joined path plus
//                 the same attribute record. N = 0: all in the root; N = 100:
//                 100 folders of 100 (a name in the root is one fstatat on the
//                 root's descriptor; a deeper path is openat2, fstat, close).
//  BM_OpenClose/N open and close of the same files through LocalClientFS
//                 against open and close of the joined path.
//
// "ratio" = reference time / LocalClientFS time (1.0 = no overhead). Files go to
// a folder under $VORREL_BENCH_DIR or $TMPDIR (or /tmp), removed at the end.
#include "BenchDir.h"
#include "LocalClientFS.h"
#include "LocalClientFile.h"
#include "NFSFileAttrib.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 10,000 empty files: "f0000" ... "f9999" in the root when `folders` is 0,
// else "d00/f000" ... "d99/f099".
class Tree {
public:
    explicit Tree(int folders)
    {
        root_ = BenchDir::make("localfs", "/tmp");
        if (root_.empty())
            abort();
        if (folders == 0) {
            for (int f = 0; f < 10000; f++)
                add("f" + std::to_string(10000 + f).substr(1));
            return;
        }
        for (int d = 0; d < 100; d++) {
            std::string dir = "d" + std::to_string(d / 10) + std::to_string(d % 10);
            ::mkdir((root_ + "/" + dir).c_str(), 0700);
            for (int f = 0; f < 100; f++)
                add(dir + "/f0" + std::to_string(f / 10) + std::to_string(f % 10));
        }
    }
    ~Tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string &root() const { return root_; }
    const std::vector<std::string> &paths() const { return paths_; }

private:
    // An empty file at path below the root.
    void add(const std::string &path)
    {
        int fd = ::open((root_ + "/" + path).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0)
            abort();
        ::close(fd);
        paths_.push_back(path);
    }

    std::string root_;
    std::vector<std::string> paths_;
};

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

void report(benchmark::State &state, size_t files, double op, double ref)
{
    state.counters["us_per_file"] = op / double(files) * 1e6;
    state.counters["ref_us_per_file"] = ref / double(files) * 1e6;
    state.counters["ratio"] = ref / op;
}

// Seconds for `each` over every path of the tree.
template <class Each>
double timeOver(const Tree &tree, Each &each)
{
    auto start = Clock::now();
    for (const std::string &p : tree.paths())
        each(p);
    return secondsSince(start);
}

// Times `viaFS` over the tree for the benchmark, then reports the best of 9
// rounds of it against the best of 9 of `joined` (each called once per path).
template <class ViaFS, class Joined>
void compare(benchmark::State &state, const Tree &tree, ViaFS viaFS, Joined joined)
{
    auto op = [&]() { return timeOver(tree, viaFS); };
    auto ref = [&]() { return timeOver(tree, joined); };
    for (auto _ : state)
        state.SetIterationTime(op());
    double opBest = 0, refBest = 0;
    bestOf(9, &opBest, &refBest, op, ref);
    report(state, tree.paths().size(), opBest, refBest);
}

void BM_GetAttr(benchmark::State &state)
{
    Tree tree(int(state.range(0)));
    LocalClientFS fs(tree.root().c_str());
    compare(
        state, tree,
        [&](const std::string &p) {
            NFSFileAttrib *attr = fs.getAttr(p.c_str());
            if (attr == nullptr)
                abort();
            delete attr;
        },
        [&](const std::string &p) {
            std::string full = tree.root() + "/" + p;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0)
                abort();
            delete new NFSFileAttrib(st);
        });
}
BENCHMARK(BM_GetAttr)->Arg(0)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenClose(benchmark::State &state)
{
    Tree tree(int(state.range(0)));
    LocalClientFS fs(tree.root().c_str());
    compare(
        state, tree,
        [&](const std::string &p) {
            ClientFile *file = fs.open(p.c_str(), O_RDONLY, 0);
            if (file == nullptr || file->close() != 0)
                abort();
            delete file;
        },
        [&](const std::string &p) {
            std::string full = tree.root() + "/" + p;
            int fd = ::open(full.c_str(), O_RDONLY);
            if (fd < 0)
                abort();
            LocalClientFile *file = new LocalClientFile(fd);
            if (file->close() != 0)
                abort();
            delete file;
        });
}
BENCHMARK(BM_OpenClose)->Arg(0)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
