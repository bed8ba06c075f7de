/*
 * Checks the text rules for encrypted-volume style paths and for numeric file names, using tables
 * of inputs and exact results. Numbers become a dot followed by base-36 digits, while paths are
 * split at slashes, cleaned of dot components and cut into parents and children. A backslash
 * counts as an ordinary character throughout.
 */
#include "PathHelper.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(PathHelper, Handle2FilenameWritesBase36LeastSignificantFirst)
{
    struct Case {
        uint64_t number;
        const char *name;
    };
    // The lowest digit comes first: 37 is 1 + 1 * 36 and gives "11", 36 is 0 + 1 * 36 and gives
    // "01", and 1295 is 35 + 35 * 36 and gives "zz". There is no padding.
    const Case cases[] = {
        {0, ".0"},
        {1, ".1"},
        {9, ".9"},
        {10, ".a"},
        {35, ".z"},
        {36, ".01"},
        {37, ".11"},
        {1295, ".zz"},
        {1296, ".001"},
        {0xFFFFFFFFull, ".3z141z1"},
        {UINT64_MAX, ".fsgs46211e5w3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PathHelper::handle2Filename(c.number), c.name) << c.number;
}

TEST(PathHelper, NormalisePathJoinsComponentsAndKeepsBackslashes)
{
    struct Case {
        const char *path;
        const char *normal;
    };
    // In "a//b/./c/../d" the empty and "." components vanish and ".." removes c, leaving "/a/b/d".
    // A ".." with nothing left to remove is dropped, so a path cannot climb above the root. The
    // root itself becomes the empty string.
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"..", ""},
        {"/..", ""},
        {"/../..", ""},
        {".", ""},
        {"a", "/a"},
        {"/a/", "/a"},
        {"a//b/./c/../d", "/a/b/d"},
        {"/a/b/../../c", "/c"},
        {"/a/../../b", "/b"},
        {"a\\b", "/a\\b"},
        {"/x\\y/z", "/x\\y/z"},
        {"...", "/..."},
        {".hidden/..x", "/.hidden/..x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PathHelper::normalisePath(c.path), c.normal) << c.path;

    std::vector<std::string> parts;
    PathHelper::tokenize("a\\b/c", parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"a\\b", "c"}));
}

TEST(PathHelper, SubpathsAreLongestFirst)
{
    std::vector<std::string> out;
    PathHelper::subpaths("/a/b/c", out);
    EXPECT_EQ(out, (std::vector<std::string>{"/a/b/c", "/a/b", "/a"}));
    out.clear();
    PathHelper::subpaths("", out);
    EXPECT_TRUE(out.empty());
    PathHelper::subpaths("/a", out);
    EXPECT_EQ(out, (std::vector<std::string>{"/a"}));
}

TEST(PathHelper, SplitParentChild)
{
    struct Case {
        const char *path;
        bool ok;
        const char *parent;
        const char *child;
    };
    // A false result means that the child is empty, but the parent is filled in even then: "/a/"
    // gives "/a".
    const Case cases[] = {
        {"/a", true, "/", "a"},
        {"/a/b", true, "/a", "b"},
        {"/a/b/c\\d", true, "/a/b", "c\\d"},
        {"", false, "/", ""},
        {"/a/", false, "/a", ""},
    };
    for (const Case &c : cases) {
        std::string parent, child;
        EXPECT_EQ(PathHelper::splitParentChild(c.path, parent, child), c.ok) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(child, c.child) << c.path;
    }
}
