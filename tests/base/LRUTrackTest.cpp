/*
 * Checks two recency structures: a list of keys in order of use, and a fixed-capacity map of 1024
 * entries that gives up its oldest entry when full. The list tests run short scripts of operations
 * on single-character keys, then pop everything and compare the order, so one string states the
 * whole expected recency. The map tests use the addresses of elements in one vector as values,
 * which lets a check name the exact entry that was displaced. Displaced values come back through
 * an out parameter, and the tests preset it to show when a call leaves it alone.
 */
#include "LRUTrack.h"
#include "TLBMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Empties the track by popping until it reports empty, so the result runs from the least to the
// most recently used key. The track cannot be inspected afterwards, so callers check its size
// first.
template <typename K>
std::vector<K> drain(LRUTrack<K> &track)
{
    std::vector<K> out;
    while (!track.empty())
        out.push_back(track.popLRU());
    return out;
}

} // namespace

TEST(LRUTrack, OperationSequencesGiveEvictionOrder)
{
    enum Op { Add, Touch, Remove, AllBack };
    struct Step {
        Op op;
        std::string keys;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string popOrder; // least recently used first
    };
    // Each character of keys is one call, in string order, except for AllBack, which passes the
    // whole string as one range. In the case that adds "ab" and then appends "xay", x goes behind
    // a as the new oldest key, a is already present and stays where it is, and y goes behind x, so
    // the pops give y, x, a, b.
    const std::vector<Case> cases = {
        {"add keeps order of a present key", {{Add, "abc"}, {Add, "a"}}, "abc"},
        {"touch refreshes", {{Add, "abc"}, {Touch, "a"}}, "bca"},
        {"touch of an absent key does nothing", {{Add, "ab"}, {Touch, "z"}}, "ab"},
        {"addAllBack into empty track", {{AllBack, "xyz"}}, "zyx"},
        {"addAllBack keeps present keys in place", {{Add, "ab"}, {AllBack, "xay"}}, "yxab"},
        {"remove drops a key", {{Add, "abc"}, {Remove, "b"}}, "ac"},
        {"re-add after remove goes to the front", {{Add, "abc"}, {Remove, "a"}, {Add, "a"}}, "bca"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LRUTrack<char> track;
        for (const Step &s : c.steps) {
            switch (s.op) {
            case Add:
                for (char k : s.keys)
                    track.add(k);
                break;
            case Touch:
                for (char k : s.keys)
                    track.touch(k);
                break;
            case Remove:
                for (char k : s.keys) {
                    // Starts at a value that no script uses as a key, so the comparison below
                    // proves that remove wrote the removed key.
                    char out = 0;
                    EXPECT_TRUE(track.remove(k, &out));
                    EXPECT_EQ(out, k);
                }
                break;
            case AllBack:
                track.addAllBack(s.keys.begin(), s.keys.end());
                break;
            }
        }
        EXPECT_EQ(track.size(), c.popOrder.size());
        auto order = drain(track);
        EXPECT_EQ(std::string(order.begin(), order.end()), c.popOrder);
    }
}

TEST(LRUTrack, RemoveOfAbsentKeyAndClear)
{
    LRUTrack<std::string> track;
    track.add("one");
    std::string out = "unchanged";
    // A failed remove must leave the caller's string as it was, not clear it.
    EXPECT_FALSE(track.remove("two", &out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(track.remove("one")); // out is optional
    EXPECT_TRUE(track.empty());
    track.add("a");
    track.add("b");
    track.clear();
    EXPECT_TRUE(track.empty());
    EXPECT_FALSE(track.contains("a"));
    // Adding a key again after clear shows that no stale entry is left to make add treat it as
    // present.
    track.add("a");
    EXPECT_EQ(track.popLRU(), "a");
}

namespace {

using Cache = TLBMap<int, int *, 1024>;

// Keys 1..1024 in order; value of key k is &values[k].
void fill(Cache &cache, std::vector<int> &values)
{
    // Sized once, before any address is taken, because a later reallocation would invalidate the
    // pointers held by the cache. The room beyond 1024 lets the tests use &values[1025] as a
    // further value.
    values.resize(2000);
    for (int k = 1; k <= 1024; k++) {
        int *out = nullptr;
        ASSERT_TRUE(cache.map(k, &values[k], out));
        ASSERT_EQ(out, nullptr);
    }
}

} // namespace

TEST(TLBMap, FullMapEvictsLeastRecentlyUsed)
{
    struct Case {
        const char *name;
        int findBefore; // 0: none
        int evicted;
    };
    // After the fill, key 1 is the oldest and key 1024 the newest. Finding key 1 makes it the
    // newest, so key 2 is evicted instead; finding key 1024 or the absent key 5000 leaves key 1 as
    // the victim.
    const Case cases[] = {
        {"insertion order", 0, 1},
        {"find refreshes key 1", 1, 2},
        {"find of the newest changes nothing", 1024, 1},
        {"miss changes nothing", 5000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache;
        std::vector<int> values;
        fill(cache, values);
        EXPECT_EQ(cache.size(), 1024u);
        if (c.findBefore) {
            int *v = nullptr;
            bool hit = cache.find(c.findBefore, v);
            EXPECT_EQ(hit, c.findBefore <= 1024);
            // The conditional also keeps values[5000] from being evaluated on the miss, since the
            // vector has 2000 elements.
            EXPECT_EQ(v, hit ? &values[c.findBefore] : nullptr);
        }
        int *out = nullptr;
        EXPECT_TRUE(cache.map(1025, &values[1025], out));
        // The evicted value comes back through out, which is how a caller gets the chance to
        // dispose of it.
        EXPECT_EQ(out, &values[c.evicted]);
        EXPECT_EQ(cache.size(), 1024u);
        EXPECT_FALSE(cache.contains(c.evicted));
        int *v = nullptr;
        EXPECT_TRUE(cache.find(1025, v));
        EXPECT_EQ(v, &values[1025]);
    }
}

TEST(TLBMap, RemappingHeldKeyHandsBackOldValueWithoutEviction)
{
    Cache cache;
    std::vector<int> values;
    fill(cache, values);
    int replacement = 0;
    int *out = nullptr;
    EXPECT_TRUE(cache.map(1, &replacement, out));
    // The key is already held, so the map stays at 1024 entries and out receives the replaced
    // value rather than an evicted one.
    EXPECT_EQ(out, &values[1]);
    EXPECT_EQ(cache.size(), 1024u);
    // Key 1 was touched, so key 2 is now the oldest.
    out = nullptr;
    EXPECT_TRUE(cache.popLRU(out));
    EXPECT_EQ(out, &values[2]);
    int *v = nullptr;
    EXPECT_TRUE(cache.find(1, v));
    EXPECT_EQ(v, &replacement);
}

TEST(TLBMap, RemoveAndPopOfEmpty)
{
    TLBMap<std::string, uint64_t, 1024> cache;
    // 99 is never stored, so finding it still in out proves that a failed call wrote nothing.
    uint64_t out = 99;
    EXPECT_FALSE(cache.popLRU(out));
    EXPECT_EQ(out, 99u);
    EXPECT_FALSE(cache.remove("/a", out));
    EXPECT_EQ(out, 99u);
    uint64_t v = 0;
    EXPECT_FALSE(cache.find("/a", v));

    EXPECT_TRUE(cache.map("/a", 1, out));
    EXPECT_TRUE(cache.map("/b", 2, out));
    // Neither insertion displaced anything, so map left out untouched both times.
    EXPECT_EQ(out, 99u);
    EXPECT_TRUE(cache.remove("/a", out));
    EXPECT_EQ(out, 1u);
    EXPECT_FALSE(cache.contains("/a"));
    EXPECT_TRUE(cache.popLRU(out));
    EXPECT_EQ(out, 2u);
    EXPECT_TRUE(cache.empty());
    // The key order kept beside the map must empty together with it, or a later eviction would
    // pick a key that is no longer held.
    EXPECT_TRUE(cache.recency().empty());
}
