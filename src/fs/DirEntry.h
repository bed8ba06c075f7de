// A directory: its names (an ordered map from name to handle id) are stored as
// a listing in a chunk tree packed with the metadata domain.
//
// Record tail (72 bytes): root hash (masked), root key (masked), u32 content
// size, u32 number of names. Listing: per name in byte order, u64 handle id,
// u16 name length, the name bytes.
#pragma once

#include "HandleEntry.h"

#include <map>
#include <string>

class ChunkTree;

class DirEntry : public HandleEntry {
public:
    // Names are 1 to 65535 bytes (the listing's u16 length) without zero bytes.
    static constexpr size_t kMaxNameLength = 65535;
    static constexpr int kTailSize = 72;

    using HandleEntry::HandleEntry;
    ~DirEntry() override;

    uint32_t getType() override { return kTagDir; }
    int readTail(BufferedReader &in) override;
    int writeTail(BufferedWriter &out) override;
    bool flush() override;
    // flush; on success the tree object is released (the names stay).
    bool close() override;
    bool deleteContainer() override;
    bool listChunks(std::list<StoreDescID> *out) override;

    // True with the handle when the name is present.
    bool lookup(const std::string &name, uint64_t *handle) const;
    // False when the name exists (errno EEXIST), is empty or holds a zero byte
    // (EINVAL), or is longer than kMaxNameLength (ENAMETOOLONG); else inserted
    // and the entry is dirty.
    bool add(const std::string &name, uint64_t handle);
    // False when absent (errno ENOENT); else gives the handle, erases the name,
    // marks the entry dirty.
    bool remove(const std::string &name, uint64_t *handle);
    // Empties the names and forgets the tree pointer without touching the tree
    // (for a new directory made from a copy of its parent).
    void clear();

    const std::map<std::string, uint64_t> &names() const { return names_; }
    size_t count() const { return names_.size(); }
    ChunkTree *tree() const { return tree_; }

private:
    ChunkTree *tree_ = nullptr;
    std::map<std::string, uint64_t> names_;
};
