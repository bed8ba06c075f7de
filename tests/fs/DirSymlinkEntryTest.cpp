// Directory and symbolic-link entries over a real store: the listing and the
// target layouts, names and targets up to their limits, the switch between an
// inline and a tree-held target, and the chunk references their trees hold.
#include "EntryFixture.h"

#include "BufferedMemWriter.h"

#include <algorithm>
#include <cerrno>
#include <random>

using namespace entrytest;
using testutil::toHex;

namespace {

struct DirTail {
    uint8_t hash[32], key[32];
    uint32_t contentSize, count;
};

DirTail dirTail(Repo &repo, uint64_t handle)
{
    DirTail t{};
    std::vector<uint8_t> p = repo.plain(handle);
    EXPECT_EQ(p.size(), 127u);
    if (p.size() != 127)
        return t;
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "TXDH");
    memcpy(t.hash, &p[41], 32);
    memcpy(t.key, &p[73], 32);
    HandleEntry::applyHandleMask(handle, t.hash, t.key);
    t.contentSize = (uint32_t(p[105]) << 24) | (uint32_t(p[106]) << 16) | (uint32_t(p[107]) << 8) | p[108];
    t.count = (uint32_t(p[109]) << 24) | (uint32_t(p[110]) << 16) | (uint32_t(p[111]) << 8) | p[112];
    return t;
}

std::list<StoreDescID> chunksOf(HandleEntry &e)
{
    std::list<StoreDescID> ids;
    EXPECT_TRUE(e.listChunks(&ids));
    return ids;
}

TEST(DirEntry, ListingVectorTwoNames)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(kMaskedHandle);
    dir->attr.init(2, 0755);
    ASSERT_TRUE(dir->add("b", 7));
    ASSERT_TRUE(dir->add("a", 9));
    EXPECT_TRUE(dir->isDirty());
    ASSERT_TRUE(dir->flush());

    DirTail t = dirTail(repo, kMaskedHandle);
    EXPECT_EQ(t.contentSize, 22u);
    EXPECT_EQ(t.count, 2u);
    std::string content = treeContent(repo, t.hash, t.key, 22, repo.meta, 22);
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t *>(content.data()), content.size()),
              "0000000000000009" "0001" "61" "0000000000000007" "0001" "62");
}

TEST(DirEntry, EmptyDirectoryHasNoListing)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(0);
    dir->attr.init(2, 0777);
    dir->markDirty();
    ASSERT_TRUE(dir->flush());
    DirTail t = dirTail(repo, 0);
    EXPECT_EQ(t.contentSize, 0u);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(toHex(t.hash, 32) + toHex(t.key, 32), std::string(128, '0'));
    auto back = repo.open(0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<DirEntry *>(back.get())->count(), 0u);
}

TEST(DirEntry, ManyNamesRoundTripAndRemovalShrinksTheListing)
{
    Repo repo;
    std::map<std::string, uint64_t> model;
    std::mt19937 rng(7);
    auto dir = repo.make<DirEntry>(55);
    dir->attr.init(2, 0755);
    for (int i = 0; i < 4000; i++) {
        std::string name = "file-" + std::to_string(rng()) + std::string(rng() % 40, 'n');
        uint64_t h = 1000 + i;
        EXPECT_EQ(dir->add(name, h), model.emplace(name, h).second);
    }
    ASSERT_TRUE(dir->flush());
    std::list<StoreDescID> before = chunksOf(*dir);
    ASSERT_GT(before.size(), 1u) << "a listing of several chunks";

    auto back = repo.open(55);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<DirEntry *>(back.get())->names(), model);
    back.reset();

    // Remove every second name: the listing shrinks to its new content size.
    int i = 0;
    for (auto it = model.begin(); it != model.end();) {
        if (i++ % 2 == 0) {
            uint64_t h = 0;
            ASSERT_TRUE(dir->remove(it->first, &h));
            EXPECT_EQ(h, it->second);
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_TRUE(dir->flush());
    uint64_t expected = 0;
    for (const auto &[name, h] : model)
        expected += name.size() + 10;
    DirTail t = dirTail(repo, 55);
    EXPECT_EQ(t.contentSize, expected);
    EXPECT_EQ(t.count, model.size());
    EXPECT_EQ(dir->tree()->getSize(), expected);
    back = repo.open(55);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<DirEntry *>(back.get())->names(), model);

    // Every chunk of the new listing is referenced once; chunks only the old
    // listing held are released.
    std::list<StoreDescID> after = chunksOf(*dir);
    std::set<StoreDescID> live(after.begin(), after.end());
    for (const StoreDescID &id : after)
        EXPECT_EQ(repo.refCount(id), 1u);
    for (const StoreDescID &id : before)
        if (!live.count(id))
            EXPECT_EQ(repo.refCount(id), 0u);
}

TEST(DirEntry, NameLimitsAndErrors)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(60);
    dir->attr.init(2, 0755);
    const std::string longest(DirEntry::kMaxNameLength, 'L');
    ASSERT_TRUE(dir->add(longest, 61));
    ASSERT_TRUE(dir->add("x", 62));

    struct {
        std::string name;
        int err;
    } bad[] = {{std::string(DirEntry::kMaxNameLength + 1, 'L'), ENAMETOOLONG},
               {"", EINVAL},
               {std::string("a\0b", 3), EINVAL},
               {"x", EEXIST},
               {longest, EEXIST}};
    for (const auto &c : bad) {
        errno = 0;
        EXPECT_FALSE(dir->add(c.name, 99)) << c.name.size();
        EXPECT_EQ(errno, c.err) << c.name.size();
    }
    errno = 0;
    uint64_t h = 0;
    EXPECT_FALSE(dir->remove("absent", &h));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(dir->lookup("absent", &h));

    ASSERT_TRUE(dir->flush());
    auto back = repo.open(60);
    ASSERT_NE(back, nullptr);
    auto *d = static_cast<DirEntry *>(back.get());
    ASSERT_TRUE(d->lookup(longest, &h));
    EXPECT_EQ(h, 61u);
    EXPECT_EQ(d->count(), 2u);
    EXPECT_EQ(dirTail(repo, 60).contentSize, longest.size() + 10 + 1 + 10);
}

TEST(DirEntry, CloseKeepsNamesAndDeleteContainerReleasesTheListing)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(70);
    dir->attr.init(2, 0755);
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(dir->add("n" + std::to_string(i), i));
    ASSERT_TRUE(dir->close());
    EXPECT_EQ(dir->tree(), nullptr);
    EXPECT_EQ(dir->count(), 50u);
    ASSERT_TRUE(dir->add("later", 500));
    ASSERT_TRUE(dir->flush()) << "a new tree is built from the names";
    auto back = repo.open(70);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<DirEntry *>(back.get())->count(), 51u);
    back.reset();

    std::list<StoreDescID> held = chunksOf(*dir);
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(dir->deleteContainer());
    EXPECT_EQ(dir->tree(), nullptr);
    for (const StoreDescID &id : held)
        EXPECT_EQ(repo.refCount(id), 0u);
    EXPECT_TRUE(chunksOf(*dir).empty());

    // clear forgets the names and the tree pointer without touching the tree.
    auto other = repo.make<DirEntry>(71);
    other->attr.init(2, 0755);
    ASSERT_TRUE(other->add("k", 1));
    ASSERT_TRUE(other->flush());
    std::unique_ptr<ChunkTree> shared(other->tree());
    other->clear();
    EXPECT_EQ(other->tree(), nullptr);
    EXPECT_EQ(other->count(), 0u);
    EXPECT_GT(shared->getSize(), 0u);
}

TEST(DirEntry, FailedListingWriteKeepsTheEntryDirty)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(80);
    dir->attr.init(2, 0755);
    ASSERT_TRUE(dir->add("name", 81));
    repo.store().refuseChunkWrites = true;
    EXPECT_FALSE(dir->flush());
    EXPECT_TRUE(dir->isDirty());
    EXPECT_EQ(repo.open(80), nullptr) << "no record was written";
    repo.store().refuseChunkWrites = false;
    ASSERT_TRUE(dir->flush());
    auto back = repo.open(80);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(static_cast<DirEntry *>(back.get())->lookup("name", nullptr));
}

// ---- Symbolic links ----

int recordLength(HandleEntry &e)
{
    uint8_t buf[512];
    BufferedMemWriter w(buf, sizeof(buf));
    EXPECT_EQ(e.writeRecord(w), 0);
    return w.written();
}

std::string target(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char('a' + i % 26);
    return s;
}

TEST(SymlinkEntry, SeventyTwoBytesInlineSeventyThreeInATree)
{
    Repo repo;
    auto inl = repo.make<SymlinkEntry>(kMaskedHandle);
    inl->attr.init(5, 0777);
    ASSERT_TRUE(inl->setTarget(target(72)));
    EXPECT_EQ(recordLength(*inl), 124);
    ASSERT_TRUE(inl->flush());
    std::vector<uint8_t> p = repo.plain(kMaskedHandle);
    ASSERT_EQ(p.size(), 127u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "TXSL");
    EXPECT_EQ(hex(p, 41, 11), "00" "0102030405060708" "0048");
    EXPECT_EQ(std::string(p.begin() + 52, p.begin() + 124), target(72));
    EXPECT_EQ(inl->tree(), nullptr);
    EXPECT_TRUE(chunksOf(*inl).empty());

    auto tr = repo.make<SymlinkEntry>(91);
    tr->attr.init(5, 0777);
    ASSERT_TRUE(tr->setTarget(target(73)));
    ASSERT_TRUE(tr->flush());
    EXPECT_EQ(recordLength(*tr), 41 + 69);
    p = repo.plain(91);
    ASSERT_EQ(p.size(), 127u);
    EXPECT_EQ(p[41], 1);
    EXPECT_EQ(hex(p, 106, 4), "00000050") << "stored size 80";
    uint8_t hash[32], key[32];
    memcpy(hash, &p[42], 32);
    memcpy(key, &p[74], 32);
    HandleEntry::applyHandleMask(91, hash, key);
    std::string content = treeContent(repo, hash, key, 75, repo.meta, 75);
    EXPECT_EQ(content, std::string("\x00\x49", 2) + target(73)) << "the tree holds u16 L and the target";

    std::list<StoreDescID> held = chunksOf(*tr);
    ASSERT_FALSE(held.empty());
    for (const StoreDescID &id : held)
        EXPECT_EQ(repo.refCount(id), 1u);

    for (uint64_t h : {kMaskedHandle, uint64_t(91)}) {
        auto back = repo.open(h);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(static_cast<SymlinkEntry *>(back.get())->getTarget(), target(h == 91 ? 73 : 72));
    }
}

TEST(SymlinkEntry, TargetChangesMoveBetweenRecordAndTree)
{
    Repo repo;
    auto link = repo.make<SymlinkEntry>(92);
    link->attr.init(5, 0777);
    std::list<StoreDescID> lastChunks;
    // Long, shorter but still long (the tree is cut to s, stale bytes stay
    // behind the target), longer again, short (back inline), long again.
    for (size_t len : {300, 100, 180, 10, 73, 65535, 72}) {
        SCOPED_TRACE(len);
        ASSERT_TRUE(link->setTarget(target(len)));
        ASSERT_TRUE(link->flush());
        std::list<StoreDescID> now = chunksOf(*link);
        std::set<StoreDescID> live(now.begin(), now.end());
        for (const StoreDescID &id : lastChunks)
            if (!live.count(id))
                EXPECT_EQ(repo.refCount(id), 0u) << "old target chunks released";
        for (const StoreDescID &id : now)
            EXPECT_EQ(repo.refCount(id), 1u);
        EXPECT_EQ(link->tree() == nullptr, len <= 72);
        lastChunks = now;

        auto back = repo.open(92);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(static_cast<SymlinkEntry *>(back.get())->getTarget(), target(len));
    }
}

TEST(SymlinkEntry, ReopenedLinksTakeNewTargets)
{
    Repo repo;
    {
        auto link = repo.make<SymlinkEntry>(96);
        link->attr.init(5, 0777);
        ASSERT_TRUE(link->setTarget(target(300)));
        ASSERT_TRUE(link->flush());
        ASSERT_TRUE(link->setTarget(target(100)));
        ASSERT_TRUE(link->flush());
    }
    for (size_t len : {120, 80, 2000, 10}) {
        SCOPED_TRACE(len);
        auto e = repo.open(96);
        ASSERT_NE(e, nullptr);
        auto *link = static_cast<SymlinkEntry *>(e.get());
        std::list<StoreDescID> old = chunksOf(*link);
        ASSERT_TRUE(link->setTarget(target(len)));
        ASSERT_TRUE(link->flush());
        std::list<StoreDescID> now = chunksOf(*link);
        std::set<StoreDescID> live(now.begin(), now.end());
        for (const StoreDescID &id : old)
            if (!live.count(id))
                EXPECT_EQ(repo.refCount(id), 0u);
        auto back = repo.open(96);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(static_cast<SymlinkEntry *>(back.get())->getTarget(), target(len));
    }
}

TEST(SymlinkEntry, TargetLimitsAndDirtiness)
{
    Repo repo;
    auto link = repo.make<SymlinkEntry>(93);
    link->attr.init(5, 0777);
    EXPECT_TRUE(link->setTarget(""));
    EXPECT_FALSE(link->isDirty()) << "an empty target changes nothing";
    errno = 0;
    EXPECT_FALSE(link->setTarget(std::string(SymlinkEntry::kMaxTargetLength + 1, 'x')));
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_FALSE(link->setTarget(std::string("a\0b", 3)));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(link->setTarget("t"));
    EXPECT_TRUE(link->isDirty());
    ASSERT_TRUE(link->flush());
    EXPECT_TRUE(link->setTarget("t"));
    EXPECT_FALSE(link->isDirty());
    EXPECT_EQ(SymlinkEntry::storedSize(72), 76u);
    EXPECT_EQ(SymlinkEntry::storedSize(73), 80u);
}

TEST(SymlinkEntry, DeleteContainerReleasesTheTargetTree)
{
    Repo repo;
    auto link = repo.make<SymlinkEntry>(94);
    link->attr.init(5, 0777);
    ASSERT_TRUE(link->setTarget(target(500)));
    ASSERT_TRUE(link->flush());
    std::list<StoreDescID> held = chunksOf(*link);
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(link->deleteContainer());
    for (const StoreDescID &id : held)
        EXPECT_EQ(repo.refCount(id), 0u);
    EXPECT_EQ(link->tree(), nullptr);
    auto inl = repo.make<SymlinkEntry>(95);
    EXPECT_TRUE(inl->deleteContainer());
}

} // namespace
