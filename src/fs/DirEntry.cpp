/*
 * Keeps a directory's names in a sorted map in memory and converts that map to and from a packed
 * listing held in a chunk tree. Lookups and changes touch only the map; a change just marks the
 * entry dirty. readTail rebuilds the map from the tree named in the record, while writeTail
 * rewrites the whole listing, flushes the tree and then records its new root. The map is thus the
 * working copy, and the tree may lag behind it until the next flush.
 */
#include "DirEntry.h"

#include "BufferedFileReader.h"
#include "BufferedFileWriter.h"
#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "ChunkTree.h"
#include "FileContainerFile.h"
#include "Log.h"

#include <cerrno>
#include <cstring>

DirEntry::~DirEntry()
{
    delete tree_;
}

int DirEntry::readTail(BufferedReader &in)
{
    uint8_t hash[32], key[32];
    uint32_t contentSize, count;
    if (in.readDescID(hash) || in.readDescID(key) || in.read32(contentSize) || in.read32(count))
        return -1;
    // The ids are stored masked under this handle's id, so they must be unmasked before the tree
    // can use them; writeTail makes the same call to mask them.
    applyHandleMask(handleID, hash, key);

    delete tree_;
    tree_ = new ChunkTree();
    if (!tree_->init(nodeCache, hash, key, contentSize, metaDomain))
        return -1;

    names_.clear();
    if (count == 0)
        return 0;
    FileContainerFile file;
    file.tree = tree_;
    file.position = 0;
    file.open = true;
    BufferedFileReader listing(&file);
    // Counts listing bytes used: 10 fixed bytes (8 for the handle, 2 for the length) plus the
    // name. With names "a" and "bcd" that is 11 + 13 = 24, so a contentSize of 23 fails on the
    // second name.
    uint64_t consumed = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t handle;
        std::string name;
        if (listing.read64(handle) != 0 || listing.readString16(name) != 0)
            return -1;
        consumed += 10;
        consumed += name.size();
        if (consumed > contentSize)
            return -1;
        names_[name] = handle;
    }
    return 0;
}

int DirEntry::writeTail(BufferedWriter &out)
{
    uint64_t contentSize = 0;
    for (const auto &[name, handle] : names_)
        contentSize += name.size() + 10;
    // The record holds the content size as a u32, so a larger sum would be cut off.
    if (contentSize > 0xFFFFFFFFull) {
        VLOG("ERROR: directory listing too large: %llu bytes\n", (unsigned long long)contentSize);
        return -1;
    }
    if (tree_ == nullptr) {
        tree_ = new ChunkTree();
        if (!tree_->init(nodeCache, nullptr, nullptr, 0, metaDomain)) {
            delete tree_;
            tree_ = nullptr;
            return -1;
        }
    }
    // Cut first, so that the listing is packed only once.
    if (tree_->getSize() > contentSize && !tree_->truncate(contentSize))
        return -1;
    // Writing starts at position 0 and overwrites the old listing in place; a longer listing
    // extends the tree.
    if (contentSize > 0) {
        FileContainerFile file;
        file.tree = tree_;
        file.position = 0;
        file.open = true;
        BufferedFileWriter listing(&file);
        for (const auto &[name, handle] : names_) {
            if (listing.write64(handle) != 0 || listing.writeString16(name) != 0)
                return -1;
        }
        if (listing.close() != 0)
            return -1;
    }
    // Also needed for an empty listing, which skips the writer. The root's hash and key describe
    // the stored tree only after this.
    if (!tree_->flush())
        return -1;
    uint8_t hash[32], key[32];
    if (!tree_->getHash(hash)) {
        VLOG("ERROR: writing hash in DirEntry::writeTail\n");
        return -1;
    }
    if (!tree_->getKey(key)) {
        VLOG("ERROR: writing key in DirEntry::writeTail\n");
        return -1;
    }
    applyHandleMask(handleID, hash, key);
    if (out.write(hash, 32) != 32 || out.write(key, 32) != 32 || out.write32(uint32_t(contentSize)) != 0 ||
        out.write32(uint32_t(names_.size())) != 0)
        return -1;
    return 0;
}

bool DirEntry::flush()
{
    return HandleEntry::flush();
}

bool DirEntry::close()
{
    // A failed flush keeps the tree and the dirty state for another try.
    if (!flush())
        return false;
    delete tree_;
    tree_ = nullptr;
    return true;
}

bool DirEntry::deleteContainer()
{
    return discardTree(tree_);
}

bool DirEntry::listChunks(std::list<StoreDescID> *out)
{
    return tree_ == nullptr || tree_->listChunks(out);
}

bool DirEntry::lookup(const std::string &name, uint64_t *handle) const
{
    auto it = names_.find(name);
    if (it == names_.end())
        return false;
    if (handle)
        *handle = it->second;
    return true;
}

bool DirEntry::add(const std::string &name, uint64_t handle)
{
    if (name.empty() || name.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    if (name.size() > kMaxNameLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    // emplace leaves an existing name's handle unchanged, and the entry is marked dirty only after
    // a real insertion.
    if (!names_.emplace(name, handle).second) {
        errno = EEXIST;
        return false;
    }
    dirty = true;
    return true;
}

bool DirEntry::remove(const std::string &name, uint64_t *handle)
{
    auto it = names_.find(name);
    if (it == names_.end()) {
        errno = ENOENT;
        return false;
    }
    if (handle)
        *handle = it->second;
    names_.erase(it);
    dirty = true;
    return true;
}

void DirEntry::clear()
{
    names_.clear();
    tree_ = nullptr;
}
