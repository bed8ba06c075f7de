// The shared-folder state codec on its own: record headers at every coding
// threshold, the rewrite of one record with its size arithmetic, refusals of
// damaged or non-canonical states, and round trips of names outside ASCII
// and of mappings in later slots.
#include "SavStateWriter.h"
#include "SharedFolderCodec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const std::string kPlaceholder = "VORREL_MNT_PATH";
// 25 bytes longer than the placeholder.
const std::string kMount25 = "/home/someone/.vorrel/account-name/x1234";

// Wraps bare record data as an input record. `bytes` starts directly at the data and `size` leaves
// the header out, although headerLength is filled in; a rewritten record instead has its header at
// the front of `bytes`.
SharedFoldersV2Record recordOf(const std::vector<uint8_t> &data)
{
    SharedFoldersV2Record r;
    r.type = 0x92;
    r.storedSize = uint32_t(data.size());
    r.headerLength = uint32_t(savgen::recordHeader(0x92, r.storedSize).size());
    r.bytes = data;
    r.size = r.storedSize;
    return r;
}

// The rewritten record's data (behind its header) followed by what the old
// record held behind its slots: the record as it will stand in the file.
std::vector<uint8_t> spliced(const SharedFoldersV2Record &in, const SharedFoldersV2Record &out, int64_t delta)
{
    // The rewrite produces only the header and the slots, so the rest has to come from the old
    // record. Taking the growth off the new size gives the old end of the slots counted with a
    // header; subtracting the header length turns that into an index into in.bytes, which has
    // none.
    uint32_t oldSlotsEnd = uint32_t(int64_t(out.size) - delta - in.headerLength);
    std::vector<uint8_t> v(out.bytes.begin() + out.headerLength, out.bytes.end());
    v.insert(v.end(), in.bytes.begin() + oldSlotsEnd, in.bytes.end());
    return v;
}

// A header is one type byte plus the size in a UTF-8-like coding, extended to six bytes. The cases
// sit on both sides of each step: 0x7F fits in one size byte, giving 2 in total, while 0x80 needs
// two, giving 3. The largest size has 31 bits and takes 7.
TEST(SharedFolderCodecTest, RecordHeaderAtEveryThreshold)
{
    struct Case {
        uint32_t size;
        uint32_t length;
    } cases[] = {{0, 2},        {0x7F, 2},      {0x80, 3},       {0x7FF, 3},       {0x800, 4},
                 {0xFFFF, 4},   {0x10000, 5},   {0x1FFFFF, 5},   {0x200000, 6},    {0x3FFFFFF, 6},
                 {0x4000000, 7}, {0x7FFFFFFF, 7}};
    for (const Case &c : cases) {
        uint8_t buf[8] = {};
        uint32_t length = 0, size = 0, parsedLength = 0;
        ASSERT_TRUE(writeV2RecHeader(buf, c.size, length, 0x92)) << c.size;
        EXPECT_EQ(length, c.length) << c.size;
        // Compared with the test generator's own encoder, so a mistake shared by the writer and
        // the parser does not cancel out.
        std::vector<uint8_t> independent = savgen::recordHeader(0x92, c.size);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + length), independent) << c.size;
        ASSERT_TRUE(parseV2RecHeader(buf, length, size, parsedLength, nullptr)) << c.size;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(parsedLength, c.length);
        // One byte short must be refused rather than read past the end. The error pointer may be
        // null, as in these calls.
        EXPECT_FALSE(parseV2RecHeader(buf, length - 1, size, parsedLength, nullptr)) << "cut " << c.size;
    }
    uint8_t buf[8];
    uint32_t length;
    // This size needs 32 bits, one more than the longest form can carry.
    EXPECT_FALSE(writeV2RecHeader(buf, 0x80000000u, length, 0x92));
}

TEST(SharedFolderCodecTest, RecordHeaderRefusals)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"type without bit 7", {0x12, 0x05}},
        {"continuation byte first", {0x92, 0x85}},
        {"bad continuation", {0x92, 0xC1, 0x05}},
        {"seven size bytes", {0x92, 0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {"eight size bytes", {0x92, 0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {"one byte", {0x92}},
    };
    // The rows break the coding one rule at a time: 0x85 is a continuation byte where a lead byte
    // belongs, and 0x05 after the lead byte 0xC1 is not a continuation. Each refusal must also
    // leave a message.
    for (const Case &c : cases) {
        uint32_t size, length;
        std::string error;
        EXPECT_FALSE(parseV2RecHeader(c.bytes.data(), uint32_t(c.bytes.size()), size, length, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// The growth follows from the string coding. The mount path is 25 characters longer, which is 25
// bytes in version 3 (UTF-8) and 50 in version 2 (UTF-16). With two matching paths in version 2 it
// is 2 * 50 = 100. Only the first occurrence within a path is replaced, so the path that holds the
// text twice still grows by 25.
TEST(SharedFolderCodecTest, RewriteOneRecord)
{
    struct Case {
        const char *name;
        uint32_t version;
        std::vector<savgen::Folder> folders;
        uint32_t extra;
        int result;
        int64_t delta;
        std::vector<std::string> paths; // expected paths by slot order after the rewrite
    } cases[] = {
        {"version 3, slot 0", 3, {{0, kPlaceholder + "/share", "share"}}, 100, 1, 25, {kMount25 + "/share"}},
        {"version 2, slot 0", 2, {{0, kPlaceholder + "/share", "share"}}, 100, 1, 50, {kMount25 + "/share"}},
        {"search text twice", 3, {{0, kPlaceholder + "/" + kPlaceholder, "s"}}, 100, 1, 25,
         {kMount25 + "/" + kPlaceholder}},
        {"no path holds it", 3, {{0, "/elsewhere", "s"}, {3, "/other/" + std::string("VORREL"), "t"}}, 100, 0, 0,
         {"/elsewhere", "/other/VORREL"}},
        {"several, some without", 2,
         {{0, kPlaceholder + "/a", "a"}, {1, "/fixed/b", "b"}, {7, kPlaceholder, "c"}}, 200, 1, 100,
         {kMount25 + "/a", "/fixed/b", kMount25}},
    };
    for (const Case &c : cases) {
        SharedFoldersV2Record in = recordOf(savgen::sharedFolderData(c.version, c.folders, c.extra));
        SharedFoldersV2Record out;
        SharedFolderState state;
        // Starts at a value no case expects, so the case without a match shows that the call
        // really sets it to 0.
        int64_t delta = -1;
        std::string error;
        int r = searchAndReplaceRecord(in, out, state, kPlaceholder, kMount25, delta, &error);
        ASSERT_EQ(r, c.result) << c.name << ": " << error;
        EXPECT_EQ(delta, c.delta) << c.name;
        // Result 0 means no path matched, so there is no rewritten record to look at.
        if (r == 0)
            continue;
        // The stored size counts data without the header, so it moves by exactly the growth of the
        // strings. The tail behind the slots is carried over, not used up.
        EXPECT_EQ(int64_t(out.storedSize), int64_t(in.storedSize) + c.delta) << c.name;
        // The rewritten record decodes to the replaced paths, each in its slot.
        std::vector<uint8_t> data = spliced(in, out, delta);
        ASSERT_EQ(data.size(), out.storedSize) << c.name;
        SharedFolderState again;
        ASSERT_GT(parseVBoxSharedFolders(data.data(), uint32_t(data.size()), again, &error), 0) << c.name << error;
        size_t k = 0;
        // `k` follows the order of the folder list, while the slot number picks the decoded entry,
        // so a mapping that slid into another slot is noticed.
        for (const savgen::Folder &f : c.folders) {
            EXPECT_EQ(again.slots[f.slot].path, c.paths[k++]) << c.name;
            EXPECT_EQ(again.slots[f.slot].mapName, f.name) << c.name;
        }
        // Back again: the original record, byte for byte.
        SharedFoldersV2Record back, outRecord = recordOf(data);
        int64_t backDelta;
        // `again` still holds the decoded state from above and is passed in filled, so the call
        // must also work with a state that is not fresh.
        ASSERT_EQ(searchAndReplaceRecord(outRecord, back, again, kMount25, kPlaceholder, backDelta, &error), 1)
            << c.name << error;
        EXPECT_EQ(backDelta, -c.delta) << c.name;
        EXPECT_EQ(spliced(outRecord, back, backDelta), in.bytes) << c.name;
    }
}

// Names outside ASCII and Latin-1, mappings after empty slots (whose counters
// are not zero): every slot keeps its place and every string its characters.
TEST(SharedFolderCodecTest, NonAsciiAndSlotPositionsRoundTrip)
{
    // Characters of two, three and four bytes in UTF-8. The last one needs a surrogate pair in
    // version 2, so byte count, character count and UTF-16 unit count all differ.
    const std::string name = "D\xC3\xA9j\xC3\xA0 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89"; // Déjà 日本 🎉
    for (uint32_t version : {2u, 3u}) {
        std::vector<savgen::Folder> folders = {
            {2, "", "", 7, 0},
            {5, kPlaceholder + "/" + name, name, 3},
            {9, "/fixed/\xCE\xA9", "\xCE\xA9mega", 4},
            {63, kPlaceholder, "last", 9},
        };
        SharedFoldersV2Record in = recordOf(savgen::sharedFolderData(version, folders, 300));
        SharedFoldersV2Record out;
        SharedFolderState state;
        int64_t delta;
        std::string error;
        // The replacement is shorter this time: 2 characters for 15, so each matching path shrinks
        // by 13 bytes in version 3 and 26 in version 2.
        ASSERT_EQ(searchAndReplaceRecord(in, out, state, kPlaceholder, "/m", delta, &error), 1) << error;
        std::vector<uint8_t> data = spliced(in, out, delta);
        SharedFolderState again;
        ASSERT_GT(parseVBoxSharedFolders(data.data(), uint32_t(data.size()), again, &error), 0) << error;
        // An empty slot still stores its counter. Losing the 7 would break the byte comparison at
        // the end even though no mapping is affected.
        EXPECT_EQ(again.slots[2].counter, 7u) << version;
        EXPECT_EQ(again.slots[2].valid, 0) << version;
        EXPECT_EQ(again.slots[5].path, "/m/" + name) << version;
        EXPECT_EQ(again.slots[5].mapName, name) << version;
        EXPECT_EQ(again.slots[9].mapName, "\xCE\xA9mega") << version;
        EXPECT_EQ(again.slots[63].path, "/m") << version;
        EXPECT_EQ(again.slots[0].valid, 0) << version;
        SharedFoldersV2Record back, mid = recordOf(data);
        int64_t backDelta;
        // Going back works only because /m occurs in no other path: /fixed/ followed by the omega
        // does not contain it. A search text that also stood in an untouched path would be
        // replaced there too.
        ASSERT_EQ(searchAndReplaceRecord(mid, back, again, "/m", kPlaceholder, backDelta, &error), 1) << error;
        EXPECT_EQ(spliced(mid, back, backDelta), in.bytes) << version;
    }
}

// A damaged or unusual state is refused with a message and nothing is written.
TEST(SharedFolderCodecTest, Refusals)
{
    // The 100 spare bytes are more than the growth of 25 or 50, so these cases fail for their own
    // damage and not for lack of room. The row with 0 spare bytes tests that limit by itself.
    auto base = [](uint32_t version, uint32_t extra = 100) {
        return savgen::sharedFolderData(version, {{0, kPlaceholder + "/a", "a"}}, extra);
    };
    // Offsets inside slot 0 (which starts at 61): valid at 65, path size at 66.
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        const char *message;
    } cases[] = {
        {"invalid string version",
         [&] { auto d = base(3); memset(d.data() + 41, 0xFF, 4); return d; }(), "Invalid shared folder string version"},
        {"path size beyond the record",
         [&] { auto d = base(3); d[66] = 0xF0; d[67] = 0xFF; return d; }(), "Invalid folder name size"},
        {"path size + 4 wraps in 32 bits",
         [&] { auto d = base(3); memset(d.data() + 66, 0xFF, 4); d[66] = 0xFE; return d; }(),
         "Invalid folder name size"},
        {"inner length beyond its field",
         [&] { auto d = base(3); d[70] = 0x40; return d; }(), "could not parse shared folder name"},
        {"UTF-16 buffer size beyond its field",
         [&] { auto d = base(2); d[70] = 0xF0; return d; }(), "cbSize"},
        {"UTF-16 length beyond its buffer size",
         [&] { auto d = base(2); d[72] = 0xF0; return d; }(), "length"},
        {"lone surrogate",
         [&] { auto d = base(2); d[74] = 0x00; d[75] = 0xD8; return d; }(), "malformed UTF-16"},
        // Non-canonical: a UTF-16 buffer two bytes larger than the string
        // needs (the path size and field grown to match). Written again it is
        // two bytes shorter than the path growth alone predicts.
        {"larger UTF-16 buffer than needed",
         [&] {
             // In version 2 the path field starts at 70 with a two-byte buffer size, then a
             // two-byte length, then the text from 74, so the path size is the buffer size plus 4.
             // Both grow by 2 and two zero bytes go in right behind the old field. Writing only
             // the low bytes is enough because the values stay below 256.
             auto d = base(2);
             uint32_t cb = d[70] | d[71] << 8;
             uint32_t pathSize = cb + 4;
             d[66] = uint8_t(pathSize + 2);
             d[70] = uint8_t(cb + 2);
             d.insert(d.begin() + 70 + pathSize, {0, 0});
             return d;
         }(),
         "sizedelta"},
        {"version 3 path size above its length",
         [&] { auto d = base(3); d[66] = uint8_t(d[66] + 3); d.insert(d.begin() + 74 + d[70], {0, 0, 0}); return d; }(),
         "sizedelta"},
        {"no room left to grow", base(3, 0), "ran out of space"},
        {"cut in slot 40", [&] { auto d = base(3); d.resize(61 + 100 + 35 * 5); return d; }(), "parseUint32 failed"},
    };
    // The messages tell the checks apart: a case refused for a different reason than intended
    // fails on its text. The wrapping size is 0xFFFFFFFE, which plus 4 becomes 2 in 32 bits and
    // would pass a bounds check done that way.
    for (const Case &c : cases) {
        SharedFoldersV2Record in = recordOf(c.data), out;
        SharedFolderState state;
        int64_t delta = 7;
        std::string error;
        EXPECT_EQ(searchAndReplaceRecord(in, out, state, kPlaceholder, kMount25, delta, &error), -1) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The output stays empty on refusal, so a caller cannot mistake a half-built record for a
        // result.
        EXPECT_TRUE(out.bytes.empty()) << c.name;
    }
}

// The pair D83C DF89 combines to U+1F389, four bytes in UTF-8. The embedded zero needs a string
// built with an explicit length, since a plain literal would end at it. Valid rows are also
// converted back and must give the same units.
TEST(SharedFolderCodecTest, Utf16Conversion)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> units;
        bool ok;
        std::string utf8;
    } cases[] = {
        {"ascii", {'a', 'b'}, true, "ab"},
        {"latin-1", {0xE9}, true, "\xC3\xA9"},
        {"above latin-1", {0x65E5}, true, "\xE6\x97\xA5"},
        {"pair", {0xD83C, 0xDF89}, true, "\xF0\x9F\x8E\x89"},
        {"embedded zero kept", {'a', 0, 'b'}, true, std::string("a\0b", 3)},
        {"lone high", {0xD83C}, false, ""},
        {"lone low", {0xDF89, 'a'}, false, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(utf16ToUtf8(c.units, out), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(out, c.utf8) << c.name;
        std::vector<uint16_t> back;
        ASSERT_TRUE(utf8ToUtf16(out, back)) << c.name;
        EXPECT_EQ(back, c.units) << c.name;
    }
    std::vector<uint16_t> units;
    // In order: a sequence cut short, an overlong form of zero, an encoded surrogate, and a byte
    // that UTF-8 does not use. Accepting the overlong form or the surrogate would let text through
    // that does not convert back to the same bytes.
    for (const char *bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xFF"})
        EXPECT_FALSE(utf8ToUtf16(bad, units)) << bad;
}

} // namespace
