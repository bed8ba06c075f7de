// A leaf of a chunk tree: up to 262,071 bytes of content. Its chunk is the
// bytes followed by the type byte 0xDC, packed with the tree's domain flags.
#pragma once

#include "AbstractNode.h"

#include <memory>

class PackJob;

class RawNode : public AbstractNode {
public:
    // Largest leaf; with its type byte it is the packed block's input limit.
    static constexpr int kMaxLeafSize = 262071;

    // No data yet: load gives the leaf its bytes.
    RawNode(GenericNode *owner, const StoreDescID &hash, const StoreDescID &key);
    // Takes the data's bytes out of the node cache's loaded-byte count and frees them.
    ~RawNode() override;

    int getNodeType() const override { return kRawNode; }
    int pack(PackedData *block, const EncryptionDomain &domain,
             const std::map<HashAndKey, HashAndKey> *remap) override;
    // Takes `data` itself (no copy); refused when the leaf has data already or
    // the data is longer than kMaxLeafSize.
    bool load(UnpackedData *data, bool markDirty) override;
    int writeLeaf(uint64_t offset, const uint8_t *src, int len) override;
    bool readLeaf(uint64_t offset, uint8_t *dst, int len, int *got) override;
    bool shrinkRegionSize(uint64_t size) override;
    int getNumChildren() override { return 0; }
    int getChildren(std::list<GenericNode *> *) override { return 0; }
    int getLoadedChildren(std::list<GenericNode *> *) override { return 0; }
    uint64_t maxSize() const override { return kMaxLeafSize; }

    // Prepends n bytes; false (leaf unchanged) when the leaf would pass
    // kMaxLeafSize or the memory cannot be had.
    bool mergeLeft(const uint8_t *src, int n);

    // Packs the dirty leaf's chunk into a block of its own ahead of pack(),
    // touching nothing but this leaf, so that many leaves can be packed at
    // once on the pack pool. pack() takes that block when neither the leaf
    // nor the domain has changed since, else packs afresh.
    void prepack(const EncryptionDomain &domain);
    // A block made ahead, or a background job for the leaf as it is now.
    bool hasPrepacked() const { return prepacked_ != nullptr || hasJob(); }
    // Starts packing the dirty leaf in the background on the pack pool (its
    // bytes are copied); pack() then takes that block while the leaf is
    // unchanged. The job, or null when none was started (clean, packed
    // ahead already, or no workers).
    std::shared_ptr<PackJob> startBackgroundPack(const EncryptionDomain &domain);
    // A background job for the leaf as it is now: packed here unless a
    // worker has started it. Otherwise as prepack.
    void prepackOrRunJob(const EncryptionDomain &domain);
    bool hasJob() const { return job_ != nullptr && jobAt_ == changes; }
    // The id and key that pack() will give the leaf as it is now: those of
    // its block made ahead or of its background job (waited for). False
    // when there is neither for this domain, or packing failed.
    bool packedAheadIds(const EncryptionDomain &domain, StoreDescID *hash, StoreDescID *key) const;

    // The leaf's bytes (regionSize of them), null before load.
    const uint8_t *bytes() const;
    bool hasData() const { return data != nullptr; }

private:
    void addLoadedBytes(int64_t delta);
    // Replaces the buffer by one of newLen bytes (+1 spare byte for the type
    // byte of pack) made from the old one; false when memory is short.
    bool resizeBuffer(uint32_t newLen);

    void dropPrepacked();
    // Marks the leaf changed: dirty, no block made ahead any more, and known
    // to the node cache as touched by the current write.
    void changed();
    void dropJob();

    UnpackedData *data = nullptr; // owned
    PackedData *prepacked_ = nullptr; // owned
    uint64_t prepackedAt_ = 0;        // `changes` when it was made
    const EncryptionDomain *prepackedDomain_ = nullptr;
    uint8_t prepackedFlags_ = 0;
    std::shared_ptr<PackJob> job_;
    uint64_t jobAt_ = 0; // `changes` when it was started
    const EncryptionDomain *jobDomain_ = nullptr;
    uint8_t jobFlags_ = 0;
};
