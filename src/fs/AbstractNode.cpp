#include "AbstractNode.h"

#include "ChunkTree.h"
#include "GenericNode.h"

AbstractNode::AbstractNode(GenericNode *owner_, const StoreDescID &hash_, const StoreDescID &key_,
                           uint64_t regionSize_)
    : regionSize(regionSize_), hash(hash_), key(key_), owner(owner_)
{
}

AbstractNode::~AbstractNode()
{
    clearDirty();
}

AbstractNode *AbstractNode::parentNode() const
{
    if (owner == nullptr || owner->parent == nullptr)
        return nullptr;
    return owner->parent->node;
}

NodeCache *AbstractNode::nodeCache() const
{
    if (owner == nullptr || owner->tree == nullptr)
        return nullptr;
    return owner->tree->nodeCache();
}

bool AbstractNode::setThisGenericNode(GenericNode *newOwner)
{
    bool wasDirty = dirty;
    if (wasDirty) {
        clearDirty();
        dirty = true; // without propagating: the new parent counts it
    }
    owner = newOwner;
    return wasDirty;
}

void AbstractNode::markDirty()
{
    AbstractNode *n = this;
    while (n != nullptr && !n->dirty) {
        n->dirty = true;
        AbstractNode *p = n->parentNode();
        if (p == nullptr)
            break;
        p->dirtyChildren++;
        n = p;
    }
}

void AbstractNode::clearDirty()
{
    if (!dirty)
        return;
    dirty = false;
    AbstractNode *p = parentNode();
    if (p != nullptr && p->dirtyChildren > 0)
        p->dirtyChildren--;
}
