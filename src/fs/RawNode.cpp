/*
 * Holds the bytes of one loaded leaf, edits them and turns them into a packed block. pack takes
 * the first source that fits: a block made by prepack, the background job, or a fresh pack on the
 * calling thread. Edits of the bytes end in changed, which marks the leaf dirty, drops the job and
 * tells the cache. Each change of length also updates regionSize and reports the difference to the
 * cache, whose total is right only while load, the edits and the destructor agree.
 */
#include "RawNode.h"

#include "EncryptionDomain.h"
#include "NodeCache.h"
#include "NodeChunk.h"
#include "PackJob.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <cstdlib>
#include <cstring>

RawNode::RawNode(GenericNode *owner_, const StoreDescID &hash_, const StoreDescID &key_)
    : AbstractNode(owner_, hash_, key_, 0)
{
}

RawNode::~RawNode()
{
    dropPrepacked();
    dropJob();
    if (data != nullptr) {
        addLoadedBytes(-int64_t(data->length));
        delete data;
    }
}

void RawNode::addLoadedBytes(int64_t delta)
{
    if (NodeCache *cache = nodeCache())
        cache->addLoadedBytes(delta);
}

const uint8_t *RawNode::bytes() const
{
    return data ? data->data : nullptr;
}

bool RawNode::load(UnpackedData *in, bool markDirty_)
{
    // On false the caller still owns `in`; on true the leaf owns it and deletes it in the
    // destructor.
    if (data != nullptr || in == nullptr || in->length > uint32_t(kMaxLeafSize))
        return false;
    if (in->data == nullptr) {
        // An empty leaf still gets a buffer with its spare byte.
        in->data = static_cast<uint8_t *>(malloc(1));
        if (in->data == nullptr)
            return false;
        in->data[0] = 0;
        in->length = 0;
    }
    data = in;
    regionSize = in->length;
    hasStoredChunk = true;
    if (markDirty_)
        changed();
    addLoadedBytes(int64_t(in->length));
    return true;
}

int RawNode::pack(PackedData *block, const EncryptionDomain &domain, const std::map<HashAndKey, HashAndKey> *)
{
    if (!dirty) {
        dropPrepacked();
        dropJob();
        return kPackNothing;
    }
    if (data == nullptr || block == nullptr)
        return kPackFailed;
    // The block counts only for the same state of the bytes, the same domain object and the same
    // flags. Flags are compared separately because the domain is matched by address alone.
    if (prepacked_ != nullptr && prepackedAt_ == changes && prepackedDomain_ == &domain &&
        prepackedFlags_ == domain.flags) {
        *block = std::move(*prepacked_);
        dropPrepacked();
        dropJob();
        return packedInto(*block);
    }
    dropPrepacked();
    if (hasJob() && jobDomain_ == &domain && jobFlags_ == domain.flags) {
        // Moving the job out leaves job_ empty, so the dropJob calls that follow cannot abandon a
        // job being taken.
        std::shared_ptr<PackJob> job = std::move(job_);
        if (job->take(block)) {
            if (NodeCache *cache = nodeCache())
                cache->countBackgroundPack();
            return packedInto(*block);
        }
        // A failed background pack: packed again here, which reports it.
    }
    dropJob();
    // Every buffer of a leaf has one spare byte behind the data: the type
    // byte goes there for the call.
    const uint32_t n = data->length;
    data->data[n] = NodeChunk::kTypeRaw;
    bool ok = block->pack(data->data, n + 1, domain, domain.flags, false);
    // Cleared before the result is looked at, so a failed pack leaves the leaf as it was. With n =
    // 5 the type byte sat at index 5 and six bytes were packed, while length stayed 5.
    data->data[n] = 0;
    if (!ok)
        return kPackFailed;
    return packedInto(*block);
}

// Borrows the leaf's spare byte while packing, so two threads must not pack the same leaf at once.
// A failure only means that no block is kept.
void RawNode::prepack(const EncryptionDomain &domain)
{
    dropPrepacked();
    if (!dirty || data == nullptr)
        return;
    auto *block = new PackedData();
    const uint32_t n = data->length;
    data->data[n] = NodeChunk::kTypeRaw;
    bool ok = block->pack(data->data, n + 1, domain, domain.flags, false);
    data->data[n] = 0;
    if (!ok) {
        delete block; // pack() will try again and report it
        return;
    }
    prepacked_ = block;
    // changed does not delete this block; comparing this count with `changes` is how pack and
    // packedAheadIds tell whether it still applies.
    prepackedAt_ = changes;
    prepackedDomain_ = &domain;
    prepackedFlags_ = domain.flags;
}

// Looks at the sources in the same order as pack, so the ids belong to the block that pack would
// take next. Despite being const it can block, or even pack here, while the job finishes.
bool RawNode::packedAheadIds(const EncryptionDomain &domain, StoreDescID *hash_, StoreDescID *key_) const
{
    if (!dirty)
        return false;
    if (prepacked_ != nullptr && prepackedAt_ == changes && prepackedDomain_ == &domain &&
        prepackedFlags_ == domain.flags) {
        *hash_ = prepacked_->id;
        *key_ = prepacked_->key;
        return true;
    }
    if (hasJob() && jobDomain_ == &domain && jobFlags_ == domain.flags)
        return job_->blockIds(hash_, key_);
    return false;
}

void RawNode::dropPrepacked()
{
    delete prepacked_;
    prepacked_ = nullptr;
}

void RawNode::dropJob()
{
    if (job_ != nullptr) {
        // The pool's queue holds its own reference, so resetting ours does not remove a queued
        // job; the mark lets the worker skip it.
        job_->abandon();
        job_.reset();
    }
}

void RawNode::changed()
{
    markDirty();
    dropJob();
    if (owner != nullptr)
        if (NodeCache *cache = nodeCache())
            cache->leafChanged(owner);
}

std::shared_ptr<PackJob> RawNode::startBackgroundPack(const EncryptionDomain &domain)
{
    if (!dirty || data == nullptr || hasPrepacked())
        return nullptr;
    dropJob();
    auto job = std::make_shared<PackJob>(data->data, data->length, NodeChunk::kTypeRaw, domain, domain.flags);
    // Without workers the job is never stored and dies here, leaving the leaf to be packed by its
    // caller.
    if (!PackJob::post(job))
        return nullptr;
    job_ = job;
    jobAt_ = changes;
    jobDomain_ = &domain;
    jobFlags_ = domain.flags;
    return job;
}

void RawNode::prepackOrRunJob(const EncryptionDomain &domain)
{
    if (hasJob() && jobDomain_ == &domain && jobFlags_ == domain.flags) {
        // Returns at once when a worker has already begun; the later take does the waiting.
        job_->run();
        return;
    }
    prepack(domain);
}

bool RawNode::resizeBuffer(uint32_t newLen)
{
    // If realloc fails the old buffer stays valid and in place. The caller sets length and the
    // spare byte.
    uint8_t *p = static_cast<uint8_t *>(realloc(data->data, size_t(newLen) + 1));
    if (p == nullptr)
        return false;
    data->data = p;
    return true;
}

// Returns the number of bytes stored, which is less than len when the leaf fills up, or -1. The
// offset check leaves room for at least one byte.
int RawNode::writeLeaf(uint64_t offset, const uint8_t *src, int len)
{
    if (data == nullptr || len < 0 || offset > uint64_t(kMaxLeafSize - 1))
        return -1;
    const uint32_t size = data->length;
    if (offset + uint64_t(len) <= size) {
        // Rewriting equal bytes leaves a clean leaf clean.
        if (len > 0 && (dirty || memcmp(data->data + offset, src, size_t(len)) != 0)) {
            memcpy(data->data + offset, src, size_t(len));
            changed();
        }
        return len;
    }
    if (offset + uint64_t(len) > uint64_t(kMaxLeafSize))
        len = int(kMaxLeafSize - offset);
    const uint32_t newEnd = uint32_t(offset) + uint32_t(len);
    if (!resizeBuffer(newEnd))
        return -1;
    // A write beyond the end fills the gap with zeros: 4 bytes at offset 12 of a 10-byte leaf
    // clear bytes 10 and 11, make the length 16 and add 6 to the cache's total.
    if (offset > size)
        memset(data->data + size, 0, size_t(offset - size));
    memcpy(data->data + offset, src, size_t(len));
    data->data[newEnd] = 0;
    data->length = newEnd;
    regionSize = newEnd;
    changed();
    addLoadedBytes(int64_t(newEnd) - int64_t(size));
    return len;
}

bool RawNode::readLeaf(uint64_t offset, uint8_t *dst, int len, int *got)
{
    if (got)
        *got = 0;
    if (data == nullptr || len < 0 || offset > regionSize)
        return false;
    uint64_t avail = regionSize - offset;
    // With regionSize 10, offset 8 and len 5, two bytes are read. An offset equal to regionSize
    // succeeds with none.
    int n = avail < uint64_t(len) ? int(avail) : len;
    if (n > 0)
        memcpy(dst, data->data + offset, size_t(n));
    if (got)
        *got = n;
    return true;
}

bool RawNode::shrinkRegionSize(uint64_t size)
{
    if (data == nullptr || size > regionSize)
        return false;
    // Nothing is cut, so a clean leaf stays clean.
    if (size == regionSize)
        return true;
    // The shorter copy is complete before the old buffer is freed, so a failed allocation changes
    // nothing. Size 0 still gets one byte, keeping the spare byte present.
    uint8_t *p = static_cast<uint8_t *>(malloc(size_t(size) + 1));
    if (p == nullptr)
        return false;
    memcpy(p, data->data, size_t(size));
    p[size] = 0;
    const uint32_t old = data->length;
    free(data->data);
    data->data = p;
    data->length = uint32_t(size);
    regionSize = size;
    changed();
    addLoadedBytes(int64_t(size) - int64_t(old));
    return true;
}

bool RawNode::mergeLeft(const uint8_t *src, int n)
{
    // Adding in 64 bits keeps the sum from wrapping before it is compared with the limit.
    if (data == nullptr || n < 0 || int64_t(data->length) + n > kMaxLeafSize)
        return false;
    if (n == 0)
        return true;
    const uint32_t old = data->length;
    uint8_t *p = static_cast<uint8_t *>(malloc(size_t(old) + size_t(n) + 1));
    if (p == nullptr)
        return false;
    memcpy(p, src, size_t(n));
    // The old bytes move right by n: 3 bytes put before a 5-byte leaf leave the old ones at 3 to 7
    // and the spare byte at 8.
    memcpy(p + n, data->data, old);
    p[old + uint32_t(n)] = 0;
    free(data->data);
    data->data = p;
    data->length = old + uint32_t(n);
    regionSize = data->length;
    changed();
    addLoadedBytes(n);
    return true;
}
