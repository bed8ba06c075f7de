// A repository folder (".idx", ".chunks", ".repository") with a ClusterManager
// over it, chunks whose ids are their SHA-256, a tmpfs of our own and a log
// capture, shared by the ClusterManager*Test programs.
#pragma once

#include "ClusterManager.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "PathHelper.h"
#include "RepositoryProperties.h"
#include "TestUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cmtest {

struct Chunk {
    std::vector<uint8_t> data;
    StoreDescID id;
};

inline Chunk makeChunk(size_t size, uint32_t seed)
{
    Chunk c;
    c.data = testutil::randomBytes(size, seed);
    c.id.calcHash(c.data.data(), c.data.size());
    return c;
}

struct Counters {
    uint64_t referenced, unreferenced, freeBytes;
    bool operator==(const Counters &o) const
    {
        return referenced == o.referenced && unreferenced == o.unreferenced && freeBytes == o.freeBytes;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Counters &c)
{
    return os << "{ref " << c.referenced << ", unref " << c.unreferenced << ", free " << c.freeBytes << "}";
}

// A repository in `root` (which must exist): the folders the store above would
// make, the header and a cluster manager.
class Repo {
public:
    explicit Repo(const std::string &root) : root_(root), fs_(root.c_str()), props_(&fs_)
    {
        ::mkdir((root_ + "/.idx").c_str(), 0700);
        ::mkdir((root_ + "/.chunks").c_str(), 0700);
        open();
    }

    void open() { cm_ = std::make_unique<ClusterManager>(&fs_, &props_); }
    void close() { cm_.reset(); }
    void reopen()
    {
        close();
        open();
    }

    ClusterManager &cm() { return *cm_; }
    IndexFileManager &ifm() { return *cm_->index(); }
    RepositoryProperties &props() { return props_; }
    LocalClientFS &fs() { return fs_; }
    const std::string &root() const { return root_; }
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }
    std::string cluster(uint32_t n) const { return path(".chunks/" + PathHelper::handle2Filename(n)); }

    void setRevs(uint32_t cur, uint32_t closed, uint32_t oldest = 0)
    {
        props_.setCurRevID(cur);
        props_.setClosedRevID(closed);
        props_.setOldestRevID(oldest);
    }

    bool write(const Chunk &c, uint32_t rev = ClusterManager::kCurrentRev)
    {
        return cm_->writeChunk(c.id, c.data.data(), uint32_t(c.data.size()), rev);
    }

    ::testing::AssertionResult readsBack(const Chunk &c)
    {
        std::vector<uint8_t> buf(c.data.size() + 16);
        uint32_t got = 0;
        if (!cm_->readChunk(c.id, buf.data(), uint32_t(buf.size()), &got, true))
            return ::testing::AssertionFailure() << "readChunk failed for " << c.id.getFilename();
        if (got != c.data.size() || memcmp(buf.data(), c.data.data(), got) != 0)
            return ::testing::AssertionFailure() << "bytes differ for " << c.id.getFilename() << " (" << got
                                                 << " of " << c.data.size() << ")";
        return ::testing::AssertionSuccess();
    }

    ClusterFields place(const StoreDescID &id)
    {
        ClusterFields p;
        EXPECT_TRUE(ifm().lookupChunk(id, &p, false)) << id.getFilename();
        return p;
    }

    // The reference fields of a chunk's entry (zero record when absent).
    IFMEntriesItem entry(const StoreDescID &id)
    {
        IFMEntriesItem e{};
        uint32_t i = ifm().findEntry(id);
        if (i)
            ifm().readEntry(i, &e);
        return e;
    }

    // The total T at the current revision, -1 when absent.
    int64_t total(const StoreDescID &id)
    {
        uint32_t count = 0;
        return cm_->getChunkRefCount(id, &count, ClusterManager::kCurrentRev) ? int64_t(count) : -1;
    }

    Counters counters() const
    {
        return {props_.getReferencedBytes(), props_.getUnreferencedBytes(), props_.getFreeBytes()};
    }

    // The incremental counters must equal a full recount.
    ::testing::AssertionResult countersMatchRecount()
    {
        Counters before = counters();
        cm_->recomputeStats();
        Counters after = counters();
        if (before == after)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "incremental " << before << " recount " << after;
    }

    // Descriptors of this process open on files of ".chunks".
    int openClusterDescriptors() const
    {
        char real[4096];
        if (!realpath(path(".chunks").c_str(), real))
            return -1;
        std::string prefix = std::string(real) + "/";
        int count = 0;
        DIR *dir = opendir("/proc/self/fd");
        if (!dir)
            return -1;
        while (struct dirent *e = readdir(dir)) {
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (strncmp(target, prefix.c_str(), prefix.size()) == 0)
                count++;
        }
        closedir(dir);
        return count;
    }

private:
    std::string root_;
    LocalClientFS fs_;
    RepositoryProperties props_;
    std::unique_ptr<ClusterManager> cm_;
};

// A repository in a fresh temporary folder.
class TempRepo {
public:
    TempRepo() : repo_(dir_.path()) {}
    Repo &operator*() { return repo_; }
    Repo *operator->() { return &repo_; }

private:
    testutil::TempDir dir_;
    Repo repo_;
};

// A size-limited tmpfs of our own in a temporary folder; unmounted on
// destruction. mounted() is false when not root or the mount failed.
class Tmpfs {
public:
    explicit Tmpfs(const char *size)
    {
        if (geteuid() != 0)
            return;
        std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs() { unmount(); }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    void unmount()
    {
        if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        mounted_ = false;
    }
    bool mounted() const { return mounted_; }
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    testutil::TempDir dir_;
    bool mounted_ = false;
};

// Captures the log of one test in a folder of its own.
class LogCapture {
public:
    LogCapture() { openLogFile(dir_.path().c_str()); }
    ~LogCapture() { closeLogFile(); }
    std::string text() const { return testutil::readFile(dir_.file("debug.log")); }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string &s) const
    {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1))
            n++;
        return n;
    }

private:
    testutil::TempDir dir_;
};

} // namespace cmtest
