/*
 * Exercises the set of pending items that SyncInfo keeps: chunk records looked up by id, and
 * handle records looked up by handle and revision. The helpers build records from small numbers
 * and turn result lists into short strings, so one comparison covers both content and order. The
 * table tests fill a fresh SyncInfo, take items from it, then list what is left. The later tests
 * cover looking without taking, clearing, and several threads popping from one shared object.
 */
#include "SyncInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using devlink::SyncInfo;

namespace {

// Spreads the low 16 bits of n over the first two bytes, so ids stay distinct for n below 65536,
// which covers the 4000 chunks of the thread test. For n = 300 the bytes set are 44, 1 and, at
// index 31, 2100 mod 256 = 52.
StoreDescID chunkId(uint32_t n)
{
    StoreDescID id;
    id.id[0] = uint8_t(n);
    id.id[1] = uint8_t(n >> 8);
    id.id[31] = uint8_t(n * 7);
    return id;
}

// The size follows from n, so a test can tell that a record came back whole: chunk(4, 7) has size
// 104.
ExtStoreDescID chunk(uint32_t n, uint32_t rev = 1) { return ExtStoreDescID(chunkId(n), rev, 1, 100 + n); }

// Prints only the first id byte, so the names are unambiguous just for n below 256.
std::string chunkNames(const std::list<ExtStoreDescID> &list)
{
    std::string s;
    for (const ExtStoreDescID &c : list)
        s += std::to_string(c.id.id[0]) + "@" + std::to_string(c.revID) + " ";
    return s;
}

// Handles print in decimal, so 0x1000 shows up as 4096 in the expected strings; a trailing "d"
// marks a deleted record.
std::string handleNames(const std::list<ExtHandleDesc> &list)
{
    std::string s;
    for (const ExtHandleDesc &h : list)
        s += std::to_string(h.handleID) + ":" + std::to_string(h.revID) + (h.deleted ? "d" : "") + " ";
    return s;
}

} // namespace

TEST(SyncInfo, ChunkListsKeepFirstRecordAndOrder)
{
    struct Case {
        const char *name;
        std::vector<std::list<ExtStoreDescID>> adds;
        std::list<ExtStoreDescID> callerList; // what getChunks inserts in front of
        std::vector<uint32_t> pops;           // popChunk of these, expected results below
        std::vector<bool> popResults;
        std::string expected; // getChunks result
    };
    const std::vector<Case> cases = {
        {"same id twice keeps the first record", {{chunk(1, 3)}, {chunk(1, 9), chunk(2, 4)}}, {}, {}, {}, "1@3 2@4 "},
        {"order of adding", {{chunk(5), chunk(3), chunk(4)}}, {}, {}, {}, "5@1 3@1 4@1 "},
        {"pending go in front of the caller's records", {{chunk(1), chunk(2)}}, {chunk(9, 7)}, {}, {},
         "1@1 2@1 9@7 "},
        {"pop removes once", {{chunk(1), chunk(2)}}, {}, {1, 1, 3}, {true, false, false}, "2@1 "},
        {"re-added after pop goes to the back", {{chunk(1), chunk(2)}, {chunk(1, 5)}}, {}, {}, {}, "1@1 2@1 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncInfo info;
        for (const auto &list : c.adds)
            info.addChunks(list);
        // Pops run after every add of the case. The bool() turns the proxy that vector<bool>
        // returns into a plain value for the comparison.
        for (size_t i = 0; i < c.pops.size(); i++)
            EXPECT_EQ(info.popChunk(chunkId(c.pops[i])), bool(c.popResults[i])) << c.name << " pop " << i;
        std::list<ExtStoreDescID> out = c.callerList;
        info.getChunks(&out);
        EXPECT_EQ(chunkNames(out), c.expected) << c.name;
        EXPECT_EQ(info.handleRevCount(), 0u) << c.name;
    }

    // The table does all its adds before its pops, so adding again after a pop is played by hand
    // here. Chunk 1 comes back with its new revision 5 and behind chunk 2, because the pop dropped
    // its old place.
    SyncInfo info;
    info.addChunks({chunk(1), chunk(2)});
    ASSERT_TRUE(info.popChunk(chunkId(1)));
    info.addChunks({chunk(1, 5)});
    std::list<ExtStoreDescID> out;
    info.getChunks(&out);
    EXPECT_EQ(chunkNames(out), "2@1 1@5 ");
    // Still present after getChunks, so listing does not take the items.
    EXPECT_TRUE(info.isChunkPresent(chunkId(2)));
    EXPECT_FALSE(info.isChunkPresent(chunkId(3)));
}

TEST(SyncInfo, HandleRevisionsAreTakenLowestFirst)
{
    // PopLowest takes the smallest pending revision, and PopExact needs handle and revision to
    // match. PopRecord also answers true when the handle has only other revisions pending, and
    // then removes nothing.
    enum Op { PopLowest, PopRecord, PopExact };
    struct Step {
        Op op;
        uint64_t handle;
        uint32_t rev;
        bool result;
        uint32_t poppedRev; // PopLowest only
    };
    struct Case {
        const char *name;
        std::list<ExtHandleDesc> add;
        std::vector<Step> steps;
        std::string remaining; // getHandles afterwards
    };
    const uint64_t h = 0x1000, g = 0x2000;
    const std::vector<Case> cases = {
        {"ascending whatever the order added",
         {{h, 5, 50, false}, {h, 3, 30, false}, {h, 4, 40, true}},
         {{PopLowest, h, 0, true, 3}, {PopLowest, h, 0, true, 4}, {PopLowest, h, 0, true, 5}, {PopLowest, h, 0, false, 0}},
         ""},
        {"a record for another revision of a pending handle answers true",
         {{h, 5, 50, false}},
         {{PopRecord, h, 7, true, 0}},
         "4096:5 "},
        {"a record of a handle with nothing pending answers false",
         {{h, 5, 50, false}},
         {{PopRecord, g, 5, false, 0}},
         "4096:5 "},
        {"a record pops its own revision", {{h, 5, 50, false}, {h, 6, 60, false}}, {{PopRecord, h, 5, true, 0}}, "4096:6 "},
        {"exact pop needs the pair", {{h, 5, 50, false}}, {{PopExact, h, 7, false, 0}, {PopExact, h, 5, true, 0}}, ""},
        {"duplicates keep one pair",
         {{h, 5, 50, false}, {h, 5, 99, true}, {g, 1, 10, false}},
         {{PopLowest, h, 0, true, 5}, {PopLowest, h, 0, false, 0}},
         "8192:1 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncInfo info;
        info.addHandles(const_cast<std::list<ExtHandleDesc> &>(c.add));
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            ExtHandleDesc out;
            switch (s.op) {
            case PopLowest:
                ASSERT_EQ(info.popHandleRev(s.handle, &out), s.result) << c.name << " step " << i;
                if (s.result) {
                    EXPECT_EQ(out.revID, s.poppedRev) << c.name << " step " << i;
                    // The tables give each first record a timestamp of ten times its revision. In
                    // the duplicates case the second record for revision 5 carries 99, so reading
                    // 50 shows that the first one was kept.
                    EXPECT_EQ(out.timestamp, s.poppedRev * 10) << c.name << " timestamp of step " << i;
                }
                break;
            case PopRecord:
                // The record has timestamp 0 while the pending one has 50, so the match rests on
                // handle and revision alone.
                EXPECT_EQ(info.popHandleRev(ExtHandleDesc(s.handle, s.rev, 0, false)), s.result)
                    << c.name << " step " << i;
                break;
            case PopExact:
                EXPECT_EQ(info.popHandleRevExact(s.handle, s.rev), s.result) << c.name << " step " << i;
                break;
            }
        }
        std::list<ExtHandleDesc> left;
        info.getHandles(&left);
        EXPECT_EQ(handleNames(left), c.remaining) << c.name;
        // The per-handle sets hold exactly the pending pairs.
        for (const ExtHandleDesc &e : left) {
            EXPECT_TRUE(info.isHandlePresent(e.handleID, e.revID)) << c.name;
            EXPECT_TRUE(info.isHandlePresent(e.handleID)) << c.name;
        }
        // The loop above shows that each listed pair is present; the equal count shows that
        // nothing is pending beyond the list.
        EXPECT_EQ(info.handleRevCount(), left.size()) << c.name;
        if (left.empty())
            EXPECT_FALSE(info.isHandlePresent(h)) << c.name;
    }
}

// The on-demand path looks at a handle's lowest pending revision without
// taking it, and takes a chunk together with its record.
TEST(SyncInfo, PeekAndTakeWithRecord)
{
    SyncInfo info;
    // Added with the higher revision first, so finding 2 before 6 cannot come from the order of
    // adding.
    std::list<ExtHandleDesc> handles = {{9, 6, 60, true}, {9, 2, 20, false}};
    info.addHandles(handles);
    ExtHandleDesc rec;
    ASSERT_TRUE(info.lowestHandleRev(9, &rec));
    EXPECT_EQ(rec.revID, 2u);
    EXPECT_EQ(rec.timestamp, 20u);
    EXPECT_TRUE(info.isHandlePresent(9, 2)) << "a look must not take the item";
    ASSERT_TRUE(info.popHandleRevExact(9, 2));
    ASSERT_TRUE(info.lowestHandleRev(9, &rec));
    EXPECT_EQ(rec.revID, 6u);
    EXPECT_TRUE(rec.deleted);
    EXPECT_FALSE(info.lowestHandleRev(10, &rec));

    info.addChunks({chunk(4, 7)});
    ExtStoreDescID out;
    ASSERT_TRUE(info.popChunk(chunkId(4), &out));
    EXPECT_EQ(out.revID, 7u);
    EXPECT_EQ(out.size, 104u);
    EXPECT_FALSE(info.popChunk(chunkId(4), &out));
}

TEST(SyncInfo, ClearEmptiesEverything)
{
    SyncInfo info;
    info.addChunks({chunk(1), chunk(2)});
    std::list<ExtHandleDesc> handles = {{7, 1, 0, false}, {7, 2, 0, true}, {8, 1, 0, false}};
    info.addHandles(handles);
    EXPECT_FALSE(info.isEmpty());
    EXPECT_EQ(info.chunkCount(), 2u);
    // Counts pairs of handle and revision, not handles: two for handle 7 and one for handle 8.
    EXPECT_EQ(info.handleRevCount(), 3u);
    EXPECT_TRUE(info.clear());
    EXPECT_TRUE(info.isEmpty());
    for (uint64_t h : {7, 8})
        EXPECT_FALSE(info.isHandlePresent(h)) << h;
    EXPECT_FALSE(info.isChunkPresent(chunkId(1)));
    ExtHandleDesc out;
    EXPECT_FALSE(info.popHandleRev(7, &out));
}

// Three kinds of takers race for the same items, as the transfer's receiver
// and reads on demand do: every item is taken exactly once, and a handle's
// revisions reach each taker in ascending order.
TEST(SyncInfo, ConcurrentTakersTakeEachItemOnce)
{
    constexpr uint32_t kChunks = 4000, kHandles = 200, kRevs = 8;
    SyncInfo info;
    std::list<ExtStoreDescID> chunks;
    for (uint32_t i = 0; i < kChunks; i++)
        chunks.push_back(ExtStoreDescID(chunkId(i), 1, 1, i));
    std::list<ExtHandleDesc> handles;
    // Revisions go in from 8 down to 1, so takers see ascending order only if SyncInfo provides
    // it.
    for (uint32_t r = kRevs; r >= 1; r--)
        for (uint64_t h = 1; h <= kHandles; h++)
            handles.push_back(ExtHandleDesc(h, r, r, false));
    info.addChunks(chunks);
    info.addHandles(handles);

    std::vector<std::atomic<int>> chunkTaken(kChunks);
    // A pair's slot is (h - 1) * kRevs + r - 1, written below with the subtraction last so the
    // unsigned value never wraps. Handle 1 revision 1 uses slot 0, and handle 200 revision 8 uses
    // slot 1599, within the 1800 allocated.
    std::vector<std::atomic<int>> revTaken(kHandles * (kRevs + 1));
    std::atomic<bool> orderBroken{false};
    // Each taker visits every chunk once, wrapping round from its own start (0, 2000 or 1333), so
    // their ranges overlap and they compete for the same ids.
    auto chunkTaker = [&](uint32_t start) {
        for (uint32_t k = 0; k < kChunks; k++) {
            uint32_t i = (start + k) % kChunks;
            if (info.popChunk(chunkId(i)))
                chunkTaken[i]++;
            // The answer is ignored because it depends on timing; the call makes lookups run
            // alongside the pops.
            info.isChunkPresent(chunkId((i + 1) % kChunks));
        }
    };
    auto handleTaker = [&](uint64_t first) {
        for (uint64_t k = 0; k < kHandles; k++) {
            uint64_t h = (first + k) % kHandles + 1;
            // Starts afresh for each handle, below the lowest revision 1, so the first record
            // taken always passes the check.
            uint32_t last = 0;
            ExtHandleDesc rec;
            while (info.popHandleRev(h, &rec)) {
                // Another taker may take some in between, never a lower one later.
                if (rec.revID <= last)
                    orderBroken = true;
                last = rec.revID;
                revTaken[h * kRevs + rec.revID - 1 - kRevs]++;
            }
        }
    };
    // Goes through all handles one revision at a time, removing single revisions from sets that
    // the other takers are draining from the bottom.
    auto exactTaker = [&]() {
        for (uint32_t r = 1; r <= kRevs; r++)
            for (uint64_t h = 1; h <= kHandles; h++)
                if (info.popHandleRevExact(h, r))
                    revTaken[h * kRevs + r - 1 - kRevs]++;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(chunkTaker, 0);
    threads.emplace_back(chunkTaker, kChunks / 2);
    threads.emplace_back(chunkTaker, kChunks / 3);
    threads.emplace_back(handleTaker, 0);
    threads.emplace_back(handleTaker, kHandles / 2);
    threads.emplace_back(exactTaker);
    for (auto &t : threads)
        t.join();

    // Read only after the joins, when the counts are final. A 0 would mean a lost chunk and a 2
    // one handed out twice.
    for (uint32_t i = 0; i < kChunks; i++)
        ASSERT_EQ(chunkTaken[i].load(), 1) << "chunk " << i;
    for (uint64_t h = 1; h <= kHandles; h++)
        for (uint32_t r = 1; r <= kRevs; r++)
            ASSERT_EQ(revTaken[h * kRevs + r - 1 - kRevs].load(), 1) << "handle " << h << " rev " << r;
    EXPECT_FALSE(orderBroken.load());
    EXPECT_TRUE(info.isEmpty());
}
