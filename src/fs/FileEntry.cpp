/*
 * Serves a regular file's content from a chunk tree and keeps the size in its attributes in step
 * with that tree. Writes go to the tree alone; syncSize later copies the size over and marks the
 * entry dirty, which is why flush and getAttr call it first. A flush stores the tree before the
 * record, because the record carries the root's hash and key. Truncate and reset change the tree
 * and end with such a flush.
 */
#include "FileEntry.h"

#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "ChunkTree.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t kZeroPiece = 65536;

} // namespace

FileEntry::~FileEntry()
{
    delete tree_;
}

bool FileEntry::makeTree(const uint8_t *hash, const uint8_t *key, uint64_t size)
{
    delete tree_;
    tree_ = new ChunkTree();
    if (!tree_->init(nodeCache, hash, key, size, dataDomain)) {
        delete tree_;
        tree_ = nullptr;
        return false;
    }
    return true;
}

int FileEntry::readTail(BufferedReader &in)
{
    uint8_t hash[32], key[32];
    if (in.readDescID(hash) || in.readDescID(key))
        return -1;
    applyHandleMask(handleID, hash, key);
    // The record tail holds no size of its own, so attr.size must already be set when this runs.
    return makeTree(hash, key, attr.size) ? 0 : -1;
}

int FileEntry::writeTail(BufferedWriter &out)
{
    uint8_t hash[32] = {}, key[32] = {};
    if (tree_ != nullptr) {
        if (!tree_->getHash(hash) || !tree_->getKey(key))
            return -1;
    } else if (attr.size != 0) {
        return -1;
    }
    applyHandleMask(handleID, hash, key);
    if (out.write(hash, 32) != 32 || out.write(key, 32) != 32)
        return -1;
    return 0;
}

uint64_t FileEntry::syncSize()
{
    if (tree_ == nullptr)
        return attr.size;
    const uint64_t size = tree_->getSize();
    // Both tests matter: an overwrite in place leaves the size equal but makes the tree dirty, and
    // its new root still has to reach the record.
    if (tree_->isDirty() || size != attr.size)
        dirty = true;
    attr.size = size;
    return size;
}

bool FileEntry::flush()
{
    syncSize();
    // A read-only entry reports success without writing, even when dirty.
    if (!dirty || readOnly)
        return true;
    // The tree first: the record names its root.
    if (tree_ != nullptr && !tree_->flush())
        return false;
    return flushRecord();
}

bool FileEntry::close()
{
    return tree_ == nullptr || flush();
}

void FileEntry::getAttr(NFSFileAttrib *out)
{
    syncSize();
    HandleEntry::getAttr(out);
}

bool FileEntry::deleteContainer()
{
    return discardTree(tree_);
}

bool FileEntry::listChunks(std::list<StoreDescID> *out)
{
    return tree_ == nullptr || tree_->listChunks(out);
}

int FileEntry::read(uint64_t offset, void *buffer, size_t length)
{
    if (tree_ == nullptr) {
        errno = EIO;
        return -1;
    }
    const uint64_t size = tree_->getSize();
    // At or past the end: nothing to read (the tree itself refuses offsets
    // outside its content).
    if (offset >= size || length == 0)
        return 0;
    const int want = int(std::min<uint64_t>({uint64_t(length), size - offset, uint64_t(INT_MAX)}));
    int got = 0;
    if (!tree_->read(offset, static_cast<uint8_t *>(buffer), want, &got)) {
        errno = EIO;
        return -1;
    }
    return got;
}

int64_t FileEntry::write(uint64_t offset, const void *data, size_t length)
{
    // A write may start at the end but not beyond it, as the tree holds no gaps.
    if (tree_ == nullptr || offset > tree_->getSize()) {
        errno = EIO;
        return -1;
    }
    if (length == 0)
        return 0;
    const int64_t n = tree_->write(offset, static_cast<const uint8_t *>(data), length);
    // Keeps an errno that is already set and supplies EIO only when there is none.
    if (n < 0 && errno == 0)
        errno = EIO;
    return n;
}

void FileEntry::markModified()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    attr.mtime = {uint32_t(now.tv_sec), uint32_t(now.tv_nsec)};
    attr.ctime = attr.mtime;
    dirty = true;
}

bool FileEntry::truncate(uint64_t size)
{
    if (tree_ != nullptr) {
        const uint64_t current = tree_->getSize();
        if (size < current) {
            if (!tree_->truncate(size))
                return false;
        } else if (size > current) {
            // Growing: the new bytes read as zeros.
            static const uint8_t zeros[kZeroPiece] = {};
            // Zeros are appended in pieces, each starting at the current end. Growing from 100000
            // to 200000 bytes writes 65536 and then 34464.
            for (uint64_t at = current; at < size;) {
                const uint64_t piece = std::min(kZeroPiece, size - at);
                if (tree_->write(at, zeros, piece) != int64_t(piece))
                    return false;
                at += piece;
            }
        }
    }
    // Runs even when the size did not change, so earlier pending writes are stored too.
    return flush();
}

bool FileEntry::reset()
{
    if (tree_ != nullptr) {
        if (!deleteContainer())
            return false;
    } else {
        // With no tree yet, the attributes start afresh as a regular file with mode 0777; a file
        // that had a tree does not get this initialisation.
        attr.init(HandleAttrib::kRegular, 0777);
    }
    dirty = true;
    if (!makeTree(nullptr, nullptr, 0))
        return false;
    return flush();
}
