// The record of a re-packing run: read back as written; anything else at its
// place (damage, a cut, a FIFO, a folder) reads as no record.
#include "JournalFile.h"
#include "RepackJournal.h"
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

// One record is written to a fresh folder and read back field by field, then the file is replaced
// in turn by five wrong entries, each of which read must answer with no value. Encode and decode
// are also checked in memory.
TEST(RepackJournal, ReadsBackWhatWasWrittenAndNothingElse)
{
    testutil::TempDir dir;
    RepackJournal::Content content;
    content.flags = 0xc2;
    for (uint8_t i = 1; i <= 3; i++) {
        // The ids differ in their first and last byte, 01..F1 to 03..F3, so a swapped or shifted
        // id shows in the comparison.
        StoreDescID id;
        id.id[0] = i;
        id.id[31] = uint8_t(0xF0 + i);
        content.oldIds.push_back(id);
    }
    EXPECT_FALSE(RepackJournal::read(dir.path()).has_value());
    ASSERT_TRUE(RepackJournal::write(dir.path(), content));
    auto back = RepackJournal::read(dir.path());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->flags, 0xc2);
    EXPECT_EQ(back->oldIds, content.oldIds);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".repack.new")));

    const std::string path = dir.file(RepackJournal::kName);
    const std::string good = testutil::readFile(path);
    struct Case {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        {"one byte flipped", [&] { std::string b = good; b[12] = char(b[12] ^ 0x10); testutil::writeFile(path, b); }},
        {"cut", [&] { testutil::writeFile(path, good.substr(0, good.size() - 7)); }},
        {"empty", [&] { testutil::writeFile(path, ""); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(path); }},
    };
    // Each round starts from a bare path: mkfifo and create_directory need the name free.
    for (const Case &c : cases) {
        std::filesystem::remove_all(path);
        c.make();
        EXPECT_FALSE(RepackJournal::read(dir.path()).has_value()) << c.name;
    }
    std::filesystem::remove_all(path);
    // The path is already gone here, so remove must also succeed without a record.
    EXPECT_TRUE(RepackJournal::remove(dir.path()));
    EXPECT_EQ(RepackJournal::decode(RepackJournal::encode(content))->oldIds, content.oldIds);
}
