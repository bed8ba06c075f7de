/*
 * Stacks a file system, store, node cache and tree over one scratch folder, each built on a raw
 * pointer to the one below. Teardown therefore runs from the tree down, and the folder goes last.
 */
#include "BenchTree.h"

#include "BenchDir.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NodeCache.h"

#include <filesystem>
#include <system_error>

BenchTree::BenchTree(const char *tag)
{
    for (int i = 0; i < 32; i++)
        domain_.secondKey.id[i] = uint8_t(i * 7 + 1);
    domain_.flags = 0x82;
    dir_ = BenchDir::make(tag);
    // After an early return cache_ is null and the tree uninitialised, so callers must check
    // error() before tree() or cache().
    if (dir_.empty()) {
        error_ = "cannot make a store folder";
        return;
    }
    fs_ = std::make_unique<LocalClientFS>(dir_.c_str());
    store_ = std::make_unique<LocalSyncIF>(fs_.get());
    if (!store_->isUsable() || !store_->openNewDBCheckpoint()) {
        error_ = "cannot open the store";
        return;
    }
    cache_ = std::make_unique<NodeCache>(store_.get());
    tree_.init(cache_.get(), nullptr, nullptr, 0, &domain_);
}

BenchTree::~BenchTree()
{
    close();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// The destructor runs this again after an explicit call, so each step must tolerate a repeat.
void BenchTree::close()
{
    tree_.destroy();
    cache_.reset();
    store_.reset();
    fs_.reset();
}

uint64_t BenchTree::storedBytes() const
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto &entry : std::filesystem::recursive_directory_iterator(dir_, ec))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
}
