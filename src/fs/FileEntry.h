// A regular file: its data is a chunk tree packed with the data domain; its
// size is the attribute block's size.
//
// Record tail (64 bytes): root hash (masked), root key (masked). A file with no
// tree and size 0 stores a zero hash and key.
#pragma once

#include "HandleEntry.h"

#include <cstddef>
#include <cstdint>

class ChunkTree;

class FileEntry : public HandleEntry {
public:
    static constexpr int kTailSize = 64;

    using HandleEntry::HandleEntry;
    ~FileEntry() override;

    uint32_t getType() override { return kTagFile; }
    int readTail(BufferedReader &in) override;
    int writeTail(BufferedWriter &out) override;
    // syncSize; when dirty with a tree: the tree's flush, then the record's.
    // False (entry still dirty) when either was not written.
    bool flush() override;
    // flush when there is a tree, else true.
    bool close() override;
    // syncSize, then the attributes.
    void getAttr(NFSFileAttrib *out) override;
    bool deleteContainer() override;
    bool listChunks(std::list<StoreDescID> *out) override;

    // The file's size: the tree's (taken into the attributes, marking the entry
    // dirty when the tree is dirty or the size changed), or the attribute size
    // without a tree.
    uint64_t syncSize();
    // Reads up to length bytes at offset: the count (0 at or past the end), or -1.
    int read(uint64_t offset, void *buffer, size_t length);
    // Writes at offset (at most the current size: no holes); length or -1.
    int64_t write(uint64_t offset, const void *data, size_t length);
    // Shrinks to size (never grows), then flush; false when either fails.
    bool truncate(uint64_t size);
    // The content changed: the modification and change times become this
    // moment, and the record is to be written.
    void markModified();
    // Empties the file: releases an existing tree (or, for a new file, sets
    // the attributes of a new file: type 1, mode 0777), makes a fresh empty
    // tree, marks dirty and flushes; the flush's result.
    bool reset();

    ChunkTree *tree() const { return tree_; }

private:
    bool makeTree(const uint8_t *hash, const uint8_t *key, uint64_t size);

    ChunkTree *tree_ = nullptr;
};
