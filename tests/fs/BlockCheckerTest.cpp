#include "BlockChecker.h"
#include "StoreDescID.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

bool waitForThread(const BlockChecker &c, uint64_t count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.checksOnThread() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// The verdict is the same whether the check ran on the checker's thread or
// was taken back by finish, for matching and for damaged bytes; one checker
// serves check after check.
TEST(BlockChecker, GivesTheHashVerdictOnEitherThread)
{
    std::vector<uint8_t> block(70000);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 7 + i / 300);
    StoreDescID id;
    id.calcHash(block.data(), block.size());
    struct Case {
        const char *name;
        bool damaged;
        bool onThread;
    } cases[] = {
        {"intact, on the thread", false, true},
        {"damaged, on the thread", true, true},
        {"intact, taken back", false, false},
        {"damaged, taken back", true, false},
        {"empty block", false, false},
    };
    BlockChecker checker;
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = block;
        if (c.damaged)
            bytes[12345] ^= 0x04;
        StoreDescID want = id;
        if (std::string(c.name) == "empty block") {
            bytes.clear();
            want.calcHash(bytes.data(), 0);
        }
        const uint64_t before = checker.checksOnThread();
        checker.start(want, bytes.data(), uint32_t(bytes.size()));
        if (c.onThread)
            ASSERT_TRUE(waitForThread(checker, before + 1)) << c.name << ": the thread never took the check";
        EXPECT_EQ(checker.finish(), !c.damaged) << c.name;
        if (c.onThread)
            EXPECT_EQ(checker.checksOnThread(), before + 1) << c.name;
    }
    // Many checks in a row, each taken by whoever comes first.
    for (int i = 0; i < 300; i++) {
        std::vector<uint8_t> bytes = block;
        const bool damaged = i % 3 == 0;
        if (damaged)
            bytes[size_t(i) * 200] ^= 0x80;
        checker.start(id, bytes.data(), uint32_t(bytes.size()));
        ASSERT_EQ(checker.finish(), !damaged) << "check " << i;
    }
}
