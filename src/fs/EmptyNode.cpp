#include "EmptyNode.h"

EmptyNode::EmptyNode(const StoreDescID &hash_, const StoreDescID &key_, uint64_t regionSize_)
    : AbstractNode(nullptr, hash_, key_, regionSize_)
{
    // A placeholder names a stored chunk unless it is fresh.
    hasStoredChunk = !hash_.isZero();
}
