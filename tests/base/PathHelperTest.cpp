#include "PathHelper.h"

#include <gtest/gtest.h>

TEST(PathHelper, Handle2FilenameWritesBase36LeastSignificantFirst)
{
    struct Case {
        uint64_t number;
        const char *name;
    };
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
