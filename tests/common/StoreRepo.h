// A repository folder for the tests of one store object (a ClusterManager,
// IndexFileManager or HandleManager): its file system, its header and the
// object over them, which can be closed and opened again; and the header's
// three byte counters as one value.
#pragma once

#include "LocalClientFS.h"
#include "RepositoryProperties.h"
#include "TestUtil.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace testutil {

struct ByteCounters {
    uint64_t referenced, unreferenced, freeBytes;
    bool operator==(const ByteCounters &o) const
    {
        return referenced == o.referenced && unreferenced == o.unreferenced && freeBytes == o.freeBytes;
    }
};

inline std::ostream &operator<<(std::ostream &os, const ByteCounters &c)
{
    return os << "{ref " << c.referenced << ", unref " << c.unreferenced << ", free " << c.freeBytes << "}";
}

// `Store` is built as Store(&fs(), &props()). The derived fixture makes the
// folders its store needs and then calls open().
template <class Store>
class StoreRepo {
public:
    // A repository in `root` (which must exist), or in a fresh temporary folder when empty.
    explicit StoreRepo(const std::string &root = "")
        : root_(root.empty() ? dir_.path() : root), fs_(root_.c_str()), props_(&fs_)
    {
    }
    StoreRepo(const StoreRepo &) = delete;
    StoreRepo &operator=(const StoreRepo &) = delete;

    void open() { store_ = std::make_unique<Store>(&fs_, &props_); }
    void close() { store_.reset(); }
    void reopen()
    {
        close();
        open();
    }

    RepositoryProperties &props() { return props_; }
    LocalClientFS &fs() { return fs_; }
    const TempDir &dir() const { return dir_; }
    const std::string &root() const { return root_; }
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }

    void setRevs(uint32_t cur, uint32_t closed, uint32_t oldest = 0)
    {
        props_.setCurRevID(cur);
        props_.setClosedRevID(closed);
        props_.setOldestRevID(oldest);
    }

    ByteCounters counters() const
    {
        return {props_.getReferencedBytes(), props_.getUnreferencedBytes(), props_.getFreeBytes()};
    }

    // The incremental counters must equal a full recount.
    ::testing::AssertionResult countersMatchRecount()
    {
        ByteCounters before = counters();
        store_->recomputeStats();
        ByteCounters after = counters();
        if (before == after)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "incremental " << before << " recount " << after;
    }

protected:
    TempDir dir_;
    std::string root_;
    LocalClientFS fs_;
    RepositoryProperties props_;
    std::unique_ptr<Store> store_;
};

} // namespace testutil
