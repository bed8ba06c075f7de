// A symbolic link. A target of at most 72 bytes lives in the record (form 0:
// u8 0, u64 own handle id, u16 length, the bytes); a longer one lives in a
// chunk tree packed with the metadata domain (form 1: u8 1, root hash and key
// masked, u32 s = (L + 7) & ~3; the tree holds u16 L and the target).
#pragma once

#include "HandleEntry.h"

#include <string>

class ChunkTree;

class SymlinkEntry : public HandleEntry {
public:
    static constexpr size_t kMaxInlineTarget = 72;
    static constexpr size_t kMaxTargetLength = 65535; // u16 length

    using HandleEntry::HandleEntry;
    ~SymlinkEntry() override;

    uint32_t getType() override { return kTagSymlink; }
    int readTail(BufferedReader &in) override;
    int writeTail(BufferedWriter &out) override;
    bool flush() override;
    bool close() override;
    bool deleteContainer() override;
    bool listChunks(std::list<StoreDescID> *out) override;

    const std::string &getTarget() const { return target_; }
    // Sets the target; marks the entry dirty when it changes. False (errno
    // ENAMETOOLONG) for targets longer than kMaxTargetLength, or EINVAL for a
    // target holding a zero byte.
    bool setTarget(const std::string &target);

    ChunkTree *tree() const { return tree_; }
    // (L + 7) rounded down to a multiple of 4; inline when below 77.
    static uint32_t storedSize(size_t targetLength) { return uint32_t((targetLength + 7) & ~size_t(3)); }

private:
    void releaseTree();

    std::string target_;
    ChunkTree *tree_ = nullptr;
};
