// The file-handle table: one descriptor per normalised path, random ids that
// differ between runs, renames that move descendants and drop what they
// replace, and bounds that never push out a file in use.
#include "LocalClientFS.h"
#include "NFSFileHandles.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <set>

// Covers the path cleaner by itself and then through the table, where three spellings of one path
// must lead to one descriptor.
TEST(NFSFileHandles, PathsAreNormalised)
{
    struct Case {
        const char *in, *out;
    };
    // Going up from the root stays at the root, so "/../.." gives "/". A ".." elsewhere removes
    // the part before it: "/a/../b" gives "/b".
    const Case cases[] = {
        {"", "/"}, {"/", "/"}, {"//", "/"}, {"a", "/a"}, {"/a", "/a"}, {"//a", "/a"}, {"a/", "/a"},
        {"/a//b/./c/", "/a/b/c"}, {"/a/../b", "/b"}, {"/../..", "/"}, {"/a/..", "/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NFSFileHandles::normalise(c.in), c.out) << c.in;
    NFSFileHandles table;
    NFSFileDesc *a = table.addFilehandle("/a", "a/");
    // Equal pointers show that the table normalises its argument before the search. Were the raw
    // text the key, "//a" and "a/" would each add a descriptor and the size would be 3.
    EXPECT_EQ(table.addFilehandle("//a", "a/"), a);
    EXPECT_EQ(table.addFilehandle("a/", "a/"), a);
    EXPECT_EQ(table.size(), 1u);
}

// Both tables get the same paths in the same order, so ids drawn from a counter or from the path
// would agree on all 100.
TEST(NFSFileHandles, IdsAreRandomAndDifferBetweenTables)
{
    NFSFileHandles one, two;
    std::set<uint32_t> ids;
    int same = 0;
    for (int i = 0; i < 100; i++) {
        std::string path = "/f" + std::to_string(i);
        uint32_t a = one.addFilehandle(path, "")->id;
        uint32_t b = two.addFilehandle(path, "")->id;
        // Ids run from 1 to 0x7FFFFFFF. Zero stays free, so it can stand for "no handle".
        EXPECT_GT(a, 0u);
        EXPECT_LE(a, 0x7FFFFFFFu);
        ids.insert(a);
        same += a == b;
    }
    EXPECT_EQ(ids.size(), 100u);
    // One equal pair is let through, since two random draws may meet by chance.
    EXPECT_LT(same, 2) << "a new table (a new run) must not repeat the ids";
}

TEST(NFSFileHandles, RenamesMoveDescendantsAndDropWhatTheyReplace)
{
    NFSFileHandles table;
    NFSFileDesc *dir = table.addFilehandle("/d", "d/");
    NFSFileDesc *child = table.addFilehandle("/d/c", "d/c/");
    NFSFileDesc *grandchild = table.addFilehandle("/d/c/g", "d/c/g/");
    NFSFileDesc *sibling = table.addFilehandle("/dx", "dx/");
    NFSFileDesc *target = table.addFilehandle("/t", "t/");
    NFSFileDesc *targetChild = table.addFilehandle("/t/old", "t/old/");
    // The ids are copied first because the rename drops both descriptors, and their pointers must
    // not be read after it.
    uint32_t targetId = target->id, targetChildId = targetChild->id;
    ASSERT_TRUE(table.renamePath("/d", "/t", "t/"));
    // The moved descriptors are changed in place: pointers taken before the rename now show the
    // new paths, and the ids clients hold stay good.
    EXPECT_EQ(dir->path, "/t");
    EXPECT_EQ(child->path, "/t/c");
    EXPECT_EQ(grandchild->path, "/t/c/g");
    // The export path is rebuilt along with the path: the leading "d/" becomes "t/" and the rest
    // is kept.
    EXPECT_EQ(grandchild->exportPath, "t/c/g/");
    EXPECT_EQ(sibling->path, "/dx") << "a name that only starts alike stays";
    EXPECT_EQ(table.findByPath("/t/c/g"), grandchild);
    EXPECT_EQ(table.findByPath("/d/c"), nullptr);
    EXPECT_EQ(table.findByHandle(targetId), nullptr) << "the replaced descriptor is gone";
    EXPECT_EQ(table.findByHandle(targetChildId), nullptr);
    // Removing the moved file's path removes only its own descriptor.
    table.removeByPath("/t/c/g");
    EXPECT_EQ(table.findByHandle(child->id), child);
}

TEST(NFSFileHandles, TheTableHoldsManyAndNeverEvictsAnOpenFile)
{
    testutil::TempDir dir;
    testutil::writeFile(dir.file("open"), "data");
    LocalClientFS fs(dir.path().c_str());
    NFSFileHandles table;
    // Added first and never looked up during the fill, so only its open file keeps this descriptor
    // in the table.
    NFSFileDesc *open = table.addFilehandle("/open", "");
    uint32_t openId = open->id;
    ClientFile *file = nullptr;
    ASSERT_EQ(table.getOpenFile(&fs, open, file), 0);
    NFSFileDesc *first = table.addFilehandle("/first", "");
    uint32_t firstId = first->id;
    for (int i = 0; i < 5000; i++)
        table.addFilehandle("/dir/entry" + std::to_string(i), "");
    EXPECT_NE(table.findByHandle(firstId), nullptr) << "a 5,000-entry listing evicts nothing";
    // These additions alone would fill the table, so the 5,002 descriptors from before have to
    // give way, apart from the open one.
    for (size_t i = 0; i < NFSFileHandles::kMaxDescriptors; i++)
        table.addFilehandle("/more/entry" + std::to_string(i), "");
    EXPECT_LE(table.size(), NFSFileHandles::kMaxDescriptors);
    EXPECT_EQ(table.findByHandle(firstId), nullptr) << "the least recently used goes first";
    NFSFileDesc *still = table.findByHandle(openId);
    ASSERT_NE(still, nullptr) << "a descriptor with an open file is never evicted";
    EXPECT_EQ(still->file.get(), file);
}

TEST(NFSFileHandles, OpenFilesAreBoundedAndReopenedOnDemand)
{
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    NFSFileHandles table;
    std::vector<NFSFileDesc *> descs;
    // The loop runs to kMaxOpenFiles inclusive, one open more than the limit, so the last one has
    // to close the file of descs[0].
    for (size_t i = 0; i <= NFSFileHandles::kMaxOpenFiles; i++) {
        testutil::writeFile(dir.file("f" + std::to_string(i)), "x");
        descs.push_back(table.addFilehandle("/f" + std::to_string(i), ""));
        ClientFile *file = nullptr;
        ASSERT_EQ(table.getOpenFile(&fs, descs.back(), file), 0);
    }
    EXPECT_EQ(table.openFiles(), NFSFileHandles::kMaxOpenFiles);
    EXPECT_EQ(descs[0]->file, nullptr) << "the least recently used file was closed";
    uint32_t id = descs[0]->id;
    ClientFile *file = nullptr;
    // Closing a file keeps its descriptor. A later call opens the file again under the same id, so
    // a client notices nothing.
    EXPECT_EQ(table.getOpenFile(&fs, descs[0], file), 0);
    EXPECT_EQ(descs[0]->id, id);
    ClientFile *missing = nullptr;
    // A descriptor can be made for a path that does not exist; the error shows only on opening, as
    // a positive errno value.
    EXPECT_EQ(table.getOpenFile(&fs, table.addFilehandle("/nothing", ""), missing), ENOENT);
}
