// The node chunk format, byte for byte: what each node kind packs, what the
// loader accepts and refuses, and the one-leaf adoption.
#include "TreeFixture.h"

#include "BigEndian.h"
#include "EmptyNode.h"
#include "LogCapture.h"
#include "NodeChunk.h"
#include "PackedData.h"
#include "UnpackedData.h"

using namespace treetest;

namespace {

// Checks the node chunk format in both directions: nodes built in memory are packed and compared
// with bytes assembled by hand, and hand-made bytes are given to load or to a tree that reads them
// from a store. childList writes the expected layout without using the node classes, plainOf and
// storedPlain undo the packing, and storeChunk puts crafted plain bytes into a repository. The
// fixture supplies one data domain, which cases that need other flags copy and alter. The last
// tests write whole trees, flush them, and then inspect the stored chunks or the dirty state.
StoreDescID idOf(uint8_t fill)
{
    StoreDescID id;
    memset(id.id, fill, 32);
    id.id[0] = uint8_t(fill + 1); // not symmetric
    return id;
}

// A hand-built child list: the table's layout, written out field by field.
std::vector<uint8_t> childList(const std::vector<std::tuple<uint64_t, StoreDescID, StoreDescID>> &entries,
                               uint8_t type, uint8_t versionHi = 1, uint8_t versionLo = 0)
{
    // The child count takes two bytes, high byte first: 2 entries give 0, 2 and 2049 entries give
    // 8, 1.
    std::vector<uint8_t> v = {'M', 'H', 'H', 'D', versionHi, versionLo, uint8_t(entries.size() >> 8),
                              uint8_t(entries.size())};
    // An entry is 8 size bytes, 32 hash bytes and 32 key bytes, 72 in all, so a list of n entries
    // has 8 + 72n bytes before any type byte.
    for (const auto &[size, hash, key] : entries) {
        // The size goes out high byte first: 70000 is 0x11170 and becomes 00 00 00 00 00 01 11 70.
        for (int i = 7; i >= 0; i--)
            v.push_back(uint8_t(size >> (8 * i)));
        v.insert(v.end(), hash.id, hash.id + 32);
        v.insert(v.end(), key.id, key.id + 32);
    }
    // Type 0 leaves the type byte off. Tests that call load directly use that form, while packed
    // and stored chunks end with the type byte.
    if (type != 0)
        v.push_back(type);
    return v;
}

// The result still includes the trailing type byte. A negative return from unpack means failure;
// it is recorded as a test failure here, but the helper goes on and returns whatever out holds.
std::vector<uint8_t> plainOf(const PackedData &block, const EncryptionDomain &domain, int *flags = nullptr)
{
    UnpackedData out;
    int f = out.unpack(block.block, block.blockLength, domain, block.key);
    if (flags)
        *flags = f;
    EXPECT_GE(f, 0);
    return std::vector<uint8_t>(out.data, out.data + out.length);
}

// The plain bytes of a chunk in the store.
std::vector<uint8_t> storedPlain(Repo &repo, const StoreDescID &hash, const StoreDescID &key,
                                 const EncryptionDomain &domain, int *flags = nullptr)
{
    // The buffer is sized for a full read, and readChunk reports the block's real length in len.
    // Only that many bytes go to unpack.
    std::vector<uint8_t> buf(NodeCache::kReadBufferSize);
    uint32_t len = 0;
    EXPECT_TRUE(repo.store().readChunk(hash, buf.data(), uint32_t(buf.size()), &len, false));
    UnpackedData out;
    int f = out.unpack(buf.data(), len, domain, key);
    if (flags)
        *flags = f;
    return std::vector<uint8_t>(out.data, out.data + out.length);
}

// A chunk of the given plain bytes and flags written into the store.
PackedData storeChunk(Repo &repo, const std::vector<uint8_t> &plain, uint8_t flags)
{
    PackedData block;
    EncryptionDomain none;
    // The flags are passed by the caller instead of being taken from a data domain. This lets a
    // test store a child list with flags 0x00, whereas a node's own pack gives its lists 0x42.
    EXPECT_TRUE(block.pack(plain.data(), plain.size(), none, flags, false));
    // The write has two steps, a request and then a response, both for the same id and revision.
    // The block is returned only after both, so callers can refer to it by id and key.
    EXPECT_TRUE(repo.store().awriteChunkReq(block.id, block.block, block.blockLength, kCur));
    EXPECT_TRUE(repo.store().awriteChunkRsp(block.id, kCur));
    return block;
}

class NodeChunkTest : public ::testing::Test {
protected:
    // Each test gets a new fixture object, so a change to the domain in one test cannot reach
    // another.
    EncryptionDomain domain = dataDomain();
};

TEST_F(NodeChunkTest, ChunkNodeWithoutChildrenIsNineBytes)
{
    ChunkNode node(nullptr, StoreDescID(), StoreDescID());
    // pack only does work on a dirty node, as the last check of this test shows, so a freshly
    // built node has to be marked first.
    node.markDirty();
    PackedData block;
    // A return of 1 means that a block was produced, and 0 means that there was nothing to write.
    ASSERT_EQ(node.pack(&block, domain, nullptr), 1);
    int flags = -1;
    EXPECT_EQ(plainOf(block, domain, &flags), (std::vector<uint8_t>{'M', 'H', 'H', 'D', 1, 0, 0, 0, 0xDD}));
    EXPECT_EQ(flags, 0x42);
    EXPECT_EQ(block.block[0], 0x42);
    // Packing also updates the node: it takes over the new block's id and key, which is what a
    // parent's list would then record.
    EXPECT_EQ(node.hash, block.id);
    EXPECT_EQ(node.key, block.key);
    EXPECT_TRUE(node.hasStoredChunk);
    EXPECT_FALSE(node.dirty);
    EXPECT_EQ(node.pack(&block, domain, nullptr), 0) << "clean";
}

TEST_F(NodeChunkTest, ChildListsMatchTheTableForEveryKind)
{
    // The sizes have several distinct bytes, so a wrong byte order shows up. At level 0 a hybrid's
    // load would refuse 70000 as a first child because it does not fill its 4 MiB window, but pack
    // writes the sizes as they are given.
    const std::vector<std::tuple<uint64_t, StoreDescID, StoreDescID>> two = {
        {70000, idOf(0x11), idOf(0x22)}, {0x0102030405ull, idOf(0x33), idOf(0x44)}};

    struct Case {
        int level; // -1: chunk node
        uint8_t type;
    } cases[] = {{-1, 0xDD}, {0, 0xDE}, {1, 0xDF}, {2, 0xE0}};
    // Every kind gets its own set of children, because they are handed to the node and nothing
    // here deletes them afterwards.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        std::unique_ptr<AbstractNode> node;
        std::vector<GenericNode *> kids;
        for (const auto &[size, hash, key] : two)
            kids.push_back(new GenericNode(nullptr, nullptr, hash, key, size));
        if (c.level < 0) {
            auto *chunk = new ChunkNode(nullptr, StoreDescID(), StoreDescID());
            for (GenericNode *k : kids)
                chunk->pushBackChild(k);
            node.reset(chunk);
        } else {
            auto *hybrid = new HybridNode(nullptr, StoreDescID(), StoreDescID(), c.level);
            hybrid->children = kids;
            node.reset(hybrid);
        }
        // The type byte is the node type plus 0xDC: a chunk node is type 1 and gives 0xDD, a level
        // 0 hybrid is type 2 and gives 0xDE, and level 2 gives 0xE0.
        EXPECT_EQ(node->getNodeType() + 0xDC, c.type);
        node->markDirty();
        PackedData block;
        ASSERT_EQ(node->pack(&block, domain, nullptr), 1);
        int flags = -1;
        std::vector<uint8_t> plain = plainOf(block, domain, &flags);
        EXPECT_EQ(plain, childList(two, c.type));
        // Two children make 8 + 144 + 1 = 153 bytes, whatever the kind of node.
        EXPECT_EQ(plain.size(), 8u + 2 * 72 + 1);
        EXPECT_EQ(flags, 0x42) << "child lists are always AES-256 without zlib";
    }
}

TEST_F(NodeChunkTest, LeafChunkIsItsBytesAndTypeByteWithTheDomainFlags)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t domainFlags, blockFlags;
    } cases[] = {
        {testutil::textBytes(5000, 1), 0x82, 0x82},   // compresses
        {testutil::randomBytes(5000, 2), 0x82, 0x02}, // does not
        {testutil::textBytes(300, 3), 0x00, 0x00},    // a domain without cipher
        {{}, 0x82, 0x02},                             // an empty leaf
    };
    for (const Case &c : cases) {
        EncryptionDomain d = domain;
        d.flags = c.domainFlags;
        RawNode leaf(nullptr, StoreDescID(), StoreDescID());
        // No markDirty follows, yet pack below returns 1: a leaf loaded with true counts as
        // changed. The leaf also keeps the data object, which is not deleted here.
        ASSERT_TRUE(leaf.load(new UnpackedData(c.bytes.data(), uint32_t(c.bytes.size())), true));
        PackedData block;
        ASSERT_EQ(leaf.pack(&block, d, nullptr), 1);
        std::vector<uint8_t> want = c.bytes;
        want.push_back(0xDC);
        int flags = -1;
        EXPECT_EQ(plainOf(block, d, &flags), want);
        // The block's flags can differ from the domain's. With 0x82 the text keeps 0x82, while the
        // random bytes and the empty leaf, which do not get smaller, end up with 0x02.
        EXPECT_EQ(flags, c.blockFlags);
        // The type byte went only into the block.
        EXPECT_EQ(leaf.regionSize, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(leaf.bytes(), leaf.bytes() + leaf.regionSize), c.bytes);
    }
}

TEST_F(NodeChunkTest, LargestLeafPacksTheBlockLimit)
{
    std::vector<uint8_t> bytes = testutil::randomBytes(RawNode::kMaxLeafSize, 4);
    RawNode leaf(nullptr, StoreDescID(), StoreDescID());
    ASSERT_TRUE(leaf.load(new UnpackedData(bytes.data(), uint32_t(bytes.size())), true));
    PackedData block;
    ASSERT_EQ(leaf.pack(&block, domain, nullptr), 1);
    // The type byte counts towards the limit: 262071 leaf bytes plus one type byte make 262072.
    EXPECT_EQ(plainOf(block, domain).size(), 262072u);

    // One byte more than a leaf may hold, since its type byte would take the block to 262073.
    std::vector<uint8_t> tooLong(262072, 7);
    RawNode other(nullptr, StoreDescID(), StoreDescID());
    auto *data = new UnpackedData(tooLong.data(), uint32_t(tooLong.size()));
    EXPECT_FALSE(other.load(data, false));
    // A refused load does not take the data, so the caller still has to free it. For the same
    // reason the object on the stack below can be passed to a load that must fail.
    delete data;
    UnpackedData more("x", 1);
    EXPECT_FALSE(leaf.load(&more, false)) << "a leaf with data refuses more";
}

TEST_F(NodeChunkTest, OneChildChunkNodeAdoptsItsLeafAndWritesNothing)
{
    auto *chunk = new ChunkNode(nullptr, StoreDescID(), StoreDescID());
    std::unique_ptr<ChunkNode> owned(chunk);
    chunk->pushBackChild(new GenericNode(nullptr, nullptr, idOf(0x55), idOf(0x66), 1234));
    chunk->markDirty();
    PackedData block;
    // With a single child no list is written. The node takes the leaf's hash and key as its own,
    // so pack returns 0 although the node was dirty.
    EXPECT_EQ(chunk->pack(&block, domain, nullptr), 0);
    EXPECT_EQ(block.blockLength, 0u);
    EXPECT_EQ(chunk->hash, idOf(0x55));
    EXPECT_EQ(chunk->key, idOf(0x66));
    EXPECT_TRUE(chunk->hasStoredChunk);
    EXPECT_TRUE(chunk->adopted);
    // hasStoredChunk and holdsOwnChunk differ after an adoption: the node's hash names a stored
    // chunk, but the node has no reference of its own to give up.
    EXPECT_FALSE(chunk->holdsOwnChunk()) << "the reference is the leaf's";
    EXPECT_FALSE(chunk->dirty);
}

TEST_F(NodeChunkTest, RemapChangesTheListNotTheChild)
{
    ChunkNode chunk(nullptr, StoreDescID(), StoreDescID());
    // Two children are needed here, because a chunk node with only one would adopt it and write no
    // list to compare.
    chunk.pushBackChild(new GenericNode(nullptr, nullptr, idOf(1), idOf(2), 10));
    GenericNode *second = new GenericNode(nullptr, nullptr, idOf(3), idOf(4), 20);
    chunk.pushBackChild(second);
    chunk.markDirty();
    // The map is keyed by hash and key together. Only the pair of the second child is in it, so
    // the first child's pair is written unchanged.
    std::map<HashAndKey, HashAndKey> remap = {{HashAndKey{idOf(3), idOf(4)}, HashAndKey{idOf(7), idOf(8)}}};
    PackedData block;
    ASSERT_EQ(chunk.pack(&block, domain, &remap), 1);
    EXPECT_EQ(plainOf(block, domain), childList({{10, idOf(1), idOf(2)}, {20, idOf(7), idOf(8)}}, 0xDD));
    EXPECT_EQ(second->node->hash, idOf(3));
    EXPECT_EQ(second->node->key, idOf(4));
}

TEST_F(NodeChunkTest, ChildListLoadAcceptsOtherVersionsAndTrailingBytes)
{
    for (int kind = 0; kind < 2; kind++) {
        // A hybrid node's children but the last cover a whole window.
        const uint64_t first = kind == 0 ? 100 : 4 * kMiB;
        auto entries = std::vector<std::tuple<uint64_t, StoreDescID, StoreDescID>>{{first, idOf(1), idOf(2)},
                                                                                  {200, idOf(3), idOf(4)}};
        // The header says version 7.9 and there is no type byte. Two entries need 152 bytes; the
        // three bytes added next make the body 155 long, and load must ignore them.
        std::vector<uint8_t> body = childList(entries, 0, 7, 9);
        body.insert(body.end(), {0xEE, 0xEE, 0xEE});
        std::unique_ptr<AbstractNode> node;
        if (kind == 0)
            node.reset(new ChunkNode(nullptr, StoreDescID(), StoreDescID()));
        else
            node.reset(new HybridNode(nullptr, StoreDescID(), StoreDescID(), 0));
        UnpackedData data(body.data(), uint32_t(body.size()));
        ASSERT_TRUE(node->load(&data, false)) << kind;
        // The node's size is the sum of its entries: 300 for the chunk node and 4 MiB + 200 for
        // the hybrid.
        EXPECT_EQ(node->regionSize, first + 200);
        EXPECT_EQ(node->getNumChildren(), 2);
        EXPECT_TRUE(node->hasStoredChunk);
        EXPECT_FALSE(node->dirty);
        std::list<GenericNode *> kids;
        node->getChildren(&kids);
        EXPECT_EQ(kids.back()->node->hash, idOf(3));
        EXPECT_EQ(kids.back()->node->key, idOf(4));
        EXPECT_EQ(kids.back()->node->regionSize, 200u);
        // Loading a list creates children that know only their hash, key and size. Their own
        // chunks are not read yet, so none counts as loaded.
        EXPECT_TRUE(kids.back()->isPlaceholder());
        EXPECT_EQ(node->getLoadedChildren(nullptr), 0);
        UnpackedData again(body.data(), uint32_t(body.size()));
        EXPECT_FALSE(node->load(&again, false)) << "children already there";
    }
}

TEST_F(NodeChunkTest, ChunkNodeLoadRefusesBadListsWithTheirMessages)
{
    auto one = std::vector<std::tuple<uint64_t, StoreDescID, StoreDescID>>{{100, idOf(1), idOf(2)}};
    std::vector<uint8_t> badMagic = childList(one, 0);
    badMagic[3] = 'X';
    std::vector<uint8_t> shortList = childList(one, 0);
    // One entry needs 8 + 72 = 80 bytes, so 79 is the longest body that is still too short.
    shortList.resize(8 + 71);
    // 262072 bytes is one more than the largest leaf, so no leaf chunk could match this entry.
    std::vector<uint8_t> tooBig = childList({{262072, idOf(1), idOf(2)}}, 0);

    struct Case {
        const char *name;
        std::vector<uint8_t> body;
        bool null;
        std::vector<std::string> messages;
    } cases[] = {
        {"null", {}, true, {"ERROR: load: cannot unpack NULL\n"}},
        {"magic", badMagic, false, {"ERROR: META_HANDLE_HDR does not match\n"}},
        {"short",
         shortList,
         false,
         {"ERROR: expected length is greater than unpacked length: expectedLength = 80, unpackedLength = 79\n",
          "ERROR: numChildren = 1, version = 100\n"}},
        {"leaf larger than a leaf", tooBig, false, {"ERROR: ChunkNode: child of 262072 bytes"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        ChunkNode node(nullptr, StoreDescID(), StoreDescID());
        UnpackedData data(c.body.data(), uint32_t(c.body.size()));
        EXPECT_FALSE(node.load(c.null ? nullptr : &data, false));
        // A refused load must leave the node without children, not with the entries read before
        // the error.
        EXPECT_EQ(node.getNumChildren(), 0);
        for (const std::string &m : c.messages)
            EXPECT_TRUE(log.contains(m)) << log.text();

        // Bodies under 80 bytes are those of the null case, with 0, and the short case, with 79.
        // The other two are 80 bytes long and are tried on the chunk node only, whose limit on
        // leaf size does not apply to a hybrid's children.
        if (c.body.size() < 80) {
            HybridNode hybrid(nullptr, StoreDescID(), StoreDescID(), 0);
            EXPECT_FALSE(hybrid.load(c.null ? nullptr : &data, false));
        }
    }
}

TEST_F(NodeChunkTest, HybridLoadRefusesListsThatBreakTheWindows)
{
    // A child of a level 0 hybrid covers 4 MiB. One level up it covers 2048 times as much, so span
    // << 11 is 8 GiB. Every child but the last must fill its window exactly, and the last may be
    // shorter but not longer. 2049 children are refused even though each one is full.
    const uint64_t span = 4 * kMiB;
    struct Case {
        const char *name;
        std::vector<uint64_t> sizes;
        int level;
        bool loads;
    } cases[] = {
        {"full windows and a short last", {span, span, 5}, 0, true},
        {"short middle child", {span, 5, 5}, 0, false},
        {"last child over the window", {span + 1}, 0, false},
        {"level 1 windows", {span << 11, 1}, 1, true},
        {"2049 children", std::vector<uint64_t>(2049, span), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::tuple<uint64_t, StoreDescID, StoreDescID>> entries;
        // All entries share one hash and key, so only their sizes and their number can decide
        // whether the list loads.
        for (uint64_t s : c.sizes)
            entries.emplace_back(s, idOf(1), idOf(2));
        std::vector<uint8_t> body = childList(entries, 0);
        UnpackedData data(body.data(), uint32_t(body.size()));
        HybridNode hybrid(nullptr, StoreDescID(), StoreDescID(), c.level);
        EXPECT_EQ(hybrid.load(&data, false), c.loads);
        EXPECT_EQ(hybrid.getNumChildren(), c.loads ? int(c.sizes.size()) : 0);
    }
}

// What a tree makes of chunks in the store: its root chunk by kind, plain
// child lists refused, unknown type bytes refused.
TEST_F(NodeChunkTest, TreeLoaderDecodesByTypeByte)
{
    Repo repo;
    NodeCache cache(&repo.store());
    const std::vector<uint8_t> leafBytes = testutil::textBytes(3000, 9);
    std::vector<uint8_t> leafPlain = leafBytes;
    leafPlain.push_back(0xDC);
    // The same leaf bytes are stored twice, with flags 0x82 and with 0x00, so that the cases below
    // differ only in how the block was packed.
    PackedData leaf = storeChunk(repo, leafPlain, 0x82);
    PackedData plainLeaf = storeChunk(repo, leafPlain, 0x00);

    // Both entries name the same leaf, so a tree over this list reads as the leaf's 3000 bytes
    // twice, 6000 in all.
    auto list = childList({{3000, leaf.id, leaf.key}, {3000, leaf.id, leaf.key}}, 0xDD);
    PackedData listChunk = storeChunk(repo, list, 0x42);
    PackedData plainList = storeChunk(repo, list, 0x00);
    auto hlist = childList({{6000, listChunk.id, listChunk.key}}, 0xDE);
    PackedData plainHybrid = storeChunk(repo, hlist, 0x00);
    std::vector<uint8_t> wrongType = leafPlain;
    // Only the last byte changes. The block still unpacks, and the refusal has to come from the
    // type byte.
    wrongType.back() = 0xE1;
    PackedData unknown = storeChunk(repo, wrongType, 0x82);

    EncryptionDomain strict = domain;
    strict.flags = 0xC2; // refuses plain blocks

    struct Case {
        const char *name;
        const PackedData *chunk;
        uint64_t size;
        const EncryptionDomain *domain;
        bool loads;
        int rootType;
        const char *message;
    } cases[] = {
        {"leaf", &leaf, 3000, &domain, true, AbstractNode::kChunkNode, nullptr},
        {"plain leaf", &plainLeaf, 3000, &domain, true, AbstractNode::kChunkNode, nullptr},
        {"plain leaf, strict domain", &plainLeaf, 3000, &strict, false, -1, "cannot load chunk corresponding to hash"},
        {"chunk node", &listChunk, 6000, &domain, true, AbstractNode::kChunkNode, nullptr},
        {"plain chunk node", &plainList, 6000, &domain, false, -1, "ERROR: NODE_TYPE_CHUNK was not encrypted\n"},
        {"plain hybrid", &plainHybrid, 6000, &domain, false, -1, "ERROR: NODE_TYPE_HYBRID was not encrypted\n"},
        {"type 0xE1", &unknown, 3000, &domain, false, -1, nullptr},
        {"size differs", &listChunk, 6001, &domain, false, -1, "holds 6000 bytes where 6001 are expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        ChunkTree tree;
        // init succeeds for the bad chunks too, because it only records hash, key and size. The
        // chunk is fetched and decoded by the first read, which is where a refusal shows.
        ASSERT_TRUE(tree.init(&cache, c.chunk->id.id, c.chunk->key.id, c.size, c.domain));
        // The buffer is longer than either tree, so got shows where the tree ends: 3000 or 6000
        // bytes.
        std::vector<uint8_t> buf(8000);
        int got = -1;
        EXPECT_EQ(tree.read(0, buf.data(), 8000, &got), c.loads);
        if (c.loads) {
            // A lone leaf chunk also gives a chunk node as root, the counterpart of the adoption
            // when packing.
            EXPECT_EQ(tree.getRoot()->nodeType, c.rootType);
            EXPECT_EQ(got, int(c.size));
            EXPECT_EQ(memcmp(buf.data(), leafBytes.data(), 3000), 0);
            if (c.size == 6000)
                EXPECT_EQ(memcmp(buf.data() + 3000, leafBytes.data(), 3000), 0);
        } else {
            EXPECT_TRUE(tree.getRoot()->isPlaceholder()) << "a failed load leaves the placeholder";
        }
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// A stored tree in the device's format: a single-leaf tree is its leaf
// chunk; five MiB is a level-0 hybrid over two chunk nodes.
TEST_F(NodeChunkTest, StoredTreesUseTheSharedFormat)
{
    Repo repo;
    NodeCache cache(&repo.store());
    {
        ChunkTree tree;
        // Null hash and key with size 0 start an empty tree instead of opening a stored one.
        ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
        std::vector<uint8_t> small = testutil::textBytes(1500, 5);
        ASSERT_EQ(tree.write(0, small.data(), small.size()), 1500);
        ASSERT_TRUE(tree.flush());
        // The tree's hash and key are read after the flush, when the root has been packed or has
        // adopted its leaf and they name a stored chunk.
        StoreDescID h, k;
        tree.getHash(h.id);
        tree.getKey(k.id);
        std::vector<uint8_t> want = small;
        want.push_back(0xDC);
        EXPECT_EQ(storedPlain(repo, h, k, domain), want);
        // The root adopted its only leaf, so the leaf is the one chunk stored. This count has to
        // come before the second tree, which writes to the same repository.
        EXPECT_EQ(repo.chunkIds().size(), 1u);
    }
    {
        ChunkTree tree;
        ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
        std::vector<uint8_t> data = testutil::randomBytes(5 * kMiB, 6);
        ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
        ASSERT_TRUE(tree.flush());
        StoreDescID h, k;
        tree.getHash(h.id);
        tree.getKey(k.id);
        int flags = -1;
        std::vector<uint8_t> root = storedPlain(repo, h, k, domain, &flags);
        EXPECT_EQ(flags, 0x42);
        ASSERT_EQ(root.size(), 8u + 2 * 72 + 1);
        EXPECT_EQ(std::vector<uint8_t>(root.begin(), root.begin() + 8),
                  (std::vector<uint8_t>{'M', 'H', 'H', 'D', 1, 0, 0, 2}));
        // The first entry starts at byte 8 and the second at 80. The 5 MiB split into one full 4
        // MiB window and a last child of 1 MiB.
        EXPECT_EQ(loadBE64(&root[8]), 4 * kMiB);
        EXPECT_EQ(loadBE64(&root[8 + 72]), 1 * kMiB);
        EXPECT_EQ(root.back(), 0xDE);
        // Child 0 is a chunk node whose list sums to 4 MiB.
        StoreDescID c0h, c0k;
        // Within the first entry the size takes bytes 8 to 15, the hash 16 to 47 and the key 48 to
        // 79.
        memcpy(c0h.id, &root[16], 32);
        memcpy(c0k.id, &root[48], 32);
        std::vector<uint8_t> child = storedPlain(repo, c0h, c0k, domain);
        ASSERT_GE(child.size(), 9u);
        EXPECT_EQ(child.back(), 0xDD);
        // The count is at bytes 6 and 7. The number of leaves is not fixed here; the test checks
        // that the chunk's length agrees with the count and that the leaf sizes add up to the
        // window.
        uint16_t n = loadBE16(&child[6]);
        ASSERT_EQ(child.size(), 8u + 72u * n + 1);
        uint64_t sum = 0;
        for (uint16_t i = 0; i < n; i++)
            sum += loadBE64(&child[8 + 72 * i]);
        EXPECT_EQ(sum, 4 * kMiB);
    }
}

TEST_F(NodeChunkTest, RewritingEqualBytesLeavesLeafAndAncestorsClean)
{
    Repo repo;
    NodeCache cache(&repo.store());
    ChunkTree tree;
    ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
    // 6 MiB give the root two children, of 4 MiB and 2 MiB, so the test can tell a changed side
    // from an unchanged one.
    std::vector<uint8_t> data = testutil::randomBytes(6 * kMiB, 8);
    ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
    ASSERT_TRUE(tree.flush());
    EXPECT_FALSE(tree.isDirty());
    // Taken after the first flush, so any later rise would come from the rewrites.
    const int writes = repo.store().writeRequests;
    // The write at 4 MiB - 10 runs across the border between the root's two children, so both
    // sides get a rewrite of equal bytes in one call.
    for (uint64_t off : {uint64_t(0), uint64_t(100000), 4 * kMiB - 10, 5 * kMiB})
        ASSERT_EQ(tree.write(off, data.data() + off, 70000), 70000);
    EXPECT_FALSE(tree.isDirty());
    for (GenericNode *l : leaves(tree))
        EXPECT_FALSE(l->node->dirty);
    ASSERT_TRUE(tree.flush());
    EXPECT_EQ(repo.store().writeRequests, writes);

    // One changed byte makes its leaf and the path to the root dirty.
    uint8_t b = uint8_t(data[200000] ^ 1);
    // Flipping the lowest bit guarantees a byte different from the stored one. An equal byte would
    // leave the tree clean, as shown above.
    ASSERT_EQ(tree.write(200000, &b, 1), 1);
    EXPECT_TRUE(tree.isDirty());
    int dirtyLeaves = 0;
    for (GenericNode *l : leaves(tree))
        dirtyLeaves += l->node->dirty ? 1 : 0;
    EXPECT_GE(dirtyLeaves, 1);
    // Offset 200000 lies in the first 4 MiB, so only child 0 is on the changed path. dirtyChildren
    // counts the root's own children, not the leaves below them.
    EXPECT_EQ(asHybrid(tree.getRoot())->dirtyChildren, 1);
    EXPECT_TRUE(asHybrid(tree.getRoot())->children[0]->node->dirty);
    EXPECT_FALSE(asHybrid(tree.getRoot())->children[1]->node->dirty);
}

} // namespace
