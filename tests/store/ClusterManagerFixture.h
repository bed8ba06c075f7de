// A repository folder (".idx", ".chunks", ".repository") with a ClusterManager
// over it and chunks whose ids are their SHA-256, shared by the
// ClusterManager*Test programs.
#pragma once

#include "ClusterManager.h"
#include "LogCapture.h"
#include "PathHelper.h"
#include "StoreRepo.h"
#include "TestUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cmtest {

using testutil::LogCapture;
using Counters = testutil::ByteCounters;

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

// A repository in `root` (which must exist): the folders the store above would
// make, the header and a cluster manager.
class Repo : public testutil::StoreRepo<ClusterManager> {
public:
    explicit Repo(const std::string &root) : StoreRepo(root)
    {
        ::mkdir((root_ + "/.idx").c_str(), 0700);
        ::mkdir((root_ + "/.chunks").c_str(), 0700);
        open();
    }

    ClusterManager &cm() { return *store_; }
    IndexFileManager &ifm() { return *store_->index(); }
    std::string cluster(uint32_t n) const { return path(".chunks/" + PathHelper::handle2Filename(n)); }

    bool write(const Chunk &c, uint32_t rev = ClusterManager::kCurrentRev)
    {
        return store_->writeChunk(c.id, c.data.data(), uint32_t(c.data.size()), rev);
    }

    ::testing::AssertionResult readsBack(const Chunk &c)
    {
        std::vector<uint8_t> buf(c.data.size() + 16);
        uint32_t got = 0;
        if (!store_->readChunk(c.id, buf.data(), uint32_t(buf.size()), &got, true))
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
        return store_->getChunkRefCount(id, &count, ClusterManager::kCurrentRev) ? int64_t(count) : -1;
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

} // namespace cmtest
