// Tree node loading from arbitrary plain chunk bytes. The first byte picks
// the node kind (leaf, chunk node, hybrid node of level 0 to 2), the rest is
// the body. A loaded node must cover the sum of its children, and packing it
// again must give the canonical child list back.
#include "AbstractNode.h"
#include "ChunkNode.h"
#include "EncryptionDomain.h"
#include "GenericNode.h"
#include "HybridNode.h"
#include "NodeChunk.h"
#include "PackedData.h"
#include "RawNode.h"
#include "UnpackedData.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 300000)
        return 0;
    const int kind = data[0] % 5;
    UnpackedData *body = new UnpackedData(data + 1, uint32_t(size - 1));
    std::unique_ptr<AbstractNode> node;
    if (kind == 0)
        node.reset(new RawNode(nullptr, StoreDescID(), StoreDescID()));
    else if (kind == 1)
        node.reset(new ChunkNode(nullptr, StoreDescID(), StoreDescID()));
    else
        node.reset(new HybridNode(nullptr, StoreDescID(), StoreDescID(), kind - 2));
    const bool loaded = node->load(body, false);
    if (kind != 0 || !loaded)
        delete body; // a leaf keeps its data
    if (!loaded)
        return 0;

    std::list<GenericNode *> children;
    node->getChildren(&children);
    uint64_t sum = 0;
    for (GenericNode *c : children)
        sum += c->node->regionSize;
    if (kind == 0)
        sum = size - 1;
    if (node->regionSize != sum || node->regionSize > node->maxSize())
        abort();

    // Packing again: the canonical form of what was read.
    EncryptionDomain domain;
    domain.flags = 0x02;
    node->markDirty();
    PackedData block;
    int r = node->pack(&block, domain, nullptr);
    if (kind == 1 && children.size() == 1) {
        if (r != 0)
            abort();
        return 0;
    }
    if (r != 1)
        return 0; // too many children for one block
    UnpackedData plain;
    if (plain.unpack(block.block, block.blockLength, domain, block.key) < 0)
        abort();
    if (kind == 0) {
        if (plain.length != size || memcmp(plain.data, data + 1, size - 1) != 0 || plain.data[size - 1] != 0xDC)
            abort();
        return 0;
    }
    const size_t entries = children.size();
    if (plain.length != NodeChunk::kHeaderSize + NodeChunk::kEntrySize * entries + 1)
        abort();
    if (memcmp(plain.data + NodeChunk::kHeaderSize, data + 1 + NodeChunk::kHeaderSize,
               NodeChunk::kEntrySize * entries) != 0)
        abort();
    if (plain.data[plain.length - 1] != NodeChunk::typeByte(node->getNodeType()))
        abort();
    return 0;
}
