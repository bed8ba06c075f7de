/*
 * Checks how RepositoryProperties keeps its state in three files of a repository folder: a
 * 128-byte memory-mapped header in .repository, a chain of checksummed revision records in .marker
 * and a 16-byte salt in .salt. Setters change the header bytes in place and save writes them out;
 * load recomputes the capacity from the free space of the volume. Closing a checkpoint moves the
 * current revision and size into the closed fields and appends to the record chain. The tests read
 * the files directly besides calling the getters, so layout and byte order are fixed as well as
 * behaviour.
 */
#include "BigEndian.h"
#include "LocalClientFS.h"
#include "LogCapture.h"
#include "RepositoryProperties.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

using testutil::LogCapture;
using testutil::TempDir;
using testutil::TmpfsMount;

namespace {

// Computes 95 percent of the space open to unprivileged users: 1000 available blocks of 4096 bytes
// give about 3891200. The product is formed in double and then truncated, and callers compare for
// equality, so a different order of rounding could be off by one.
uint64_t expectedFreeCapacity(const std::string &root)
{
    struct statfs st;
    EXPECT_EQ(statfs(root.c_str(), &st), 0);
    return uint64_t(0.95 * (double(st.f_bsize) * double(st.f_bavail)));
}

// Reference CRC-32 straight from zlib.
uint32_t chainChecksum(uint32_t previous, uint32_t marker, uint32_t timestamp)
{
    uint8_t bytes[12];
    storeBE32(bytes, previous);
    storeBE32(bytes + 4, marker);
    storeBE32(bytes + 8, timestamp);
    return uint32_t(crc32(0, bytes, sizeof(bytes)));
}

// Holds one decoded record. On disk it takes 12 bytes, three big-endian words in this order.
struct MarkerRecord {
    uint32_t marker, timestamp, checksum;
};

// Records are indexed by revision from the start of the file, so revision 1 begins at byte 12 and
// the first 12 bytes belong to revision 0. There is no bounds check: marker must hold at least 12
// * (rev + 1) bytes, which callers assert beforehand.
MarkerRecord recordInFile(const std::string &marker, uint32_t rev)
{
    const auto *p = reinterpret_cast<const uint8_t *>(marker.data()) + 12 * rev;
    return {loadBE32(p), loadBE32(p + 4), loadBE32(p + 8)};
}

} // namespace

// Compares a new header byte for byte, capacity included. That needs free space that does not move
// between the measurement in the constructor and the one in the test, hence a mount of its own and
// a skip where none can be made.
TEST(RepositoryProperties, NewHeaderBytesAndCapacity)
{
    TmpfsMount fs("size=4m");
    if (!fs.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount (stable free space)";
    LocalClientFS clientFS(fs.path().c_str());
    {
        RepositoryProperties props(&clientFS);
        ASSERT_TRUE(props.hasHeader());
        EXPECT_TRUE(props.isCreated());
        EXPECT_TRUE(props.isValid());
        uint64_t capacity = expectedFreeCapacity(fs.path());
        EXPECT_EQ(props.getCapacity(), capacity);
        EXPECT_TRUE(props.save());

        std::string expected(128, '\0');
        // The explicit length 8 is needed because the literal contains a zero byte, at which a
        // plain C string would end. Bytes 4 and 5 are the version, 0x0100 or 256, followed by the
        // used flags and the data flags.
        expected.replace(0, 8, "TXRP\x01\x00\x80\x80", 8);
        storeBE64(reinterpret_cast<uint8_t *>(expected.data()) + 32, capacity);
        EXPECT_EQ(testutil::toHex(reinterpret_cast<const uint8_t *>(testutil::readFile(fs.file(".repository")).data()), 128),
                  testutil::toHex(reinterpret_cast<const uint8_t *>(expected.data()), 128));
        EXPECT_EQ(testutil::readFile(fs.file(".repository")).size(), 128u);

        // Capacity follows the volume's free space, plus the referenced bytes, at every load.
        testutil::writeFile(fs.file("other"), std::string(1 << 20, 'x'));
        // The new file takes 1 MiB, which lowers the capacity by roughly 996000 bytes. The 1000
        // referenced bytes added back are far less than that, so the final comparison must still
        // see a smaller value.
        props.setReferencedBytes(1000);
        ASSERT_TRUE(props.load(&clientFS));
        struct statfs st;
        ASSERT_EQ(statfs(fs.path().c_str(), &st), 0);
        // The sum is formed in double before truncation. Truncating the free space first and
        // adding 1000 afterwards states the same rule, but this form follows the arithmetic being
        // checked.
        EXPECT_EQ(props.getCapacity(), uint64_t(1000.0 + 0.95 * (double(st.f_bsize) * double(st.f_bavail))));
        EXPECT_LT(props.getCapacity(), capacity);
    }
    unlink(fs.file("other").c_str());
    unlink(fs.file(".repository").c_str());
}

// isCreated reports whether this object made the header, not whether one exists. A file shorter
// than the 128-byte header is treated as no header and replaced: the 50 bytes of 0xff are gone
// afterwards.
TEST(RepositoryProperties, ReopenedHeaderIsNotCreatedAndShortHeaderIsRenewed)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    { RepositoryProperties props(&clientFS); }
    {
        RepositoryProperties again(&clientFS);
        EXPECT_FALSE(again.isCreated());
    }
    testutil::writeFile(dir.file(".repository"), std::string(50, '\xff'));
    RepositoryProperties renewed(&clientFS);
    EXPECT_TRUE(renewed.isCreated());
    // Stops at byte 32, where the capacity begins; that value depends on the free space of the
    // volume and can't be predicted here.
    std::string head = testutil::readFile(dir.file(".repository")).substr(0, 32);
    EXPECT_EQ(head, std::string("TXRP\x01\x00\x80\x80", 8) + std::string(24, '\0'));
}

// Shows the values a fresh repository reports. The capacity is compared with the getter because it
// depends on the disk.
TEST(RepositoryProperties, RepositoryStructOfNewHeader)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    RepositoryStruct rs;
    // A value other than zero going in proves that getRepositoryStruct writes the field, even when
    // the header holds zero.
    rs.logicalSize = 99;
    props.getRepositoryStruct(&rs);
    EXPECT_EQ(rs.versionID, 256u);
    EXPECT_EQ(rs.dataFlags, 0x80u);
    EXPECT_EQ(rs.usedFlags, 0x80u);
    EXPECT_EQ(rs.maxLogicalSize, 0x7fffffffffffffffull);
    EXPECT_EQ(rs.capacity, props.getCapacity());
    EXPECT_GT(rs.capacity, 0u);
    EXPECT_EQ(rs.reserved, 0u);
    EXPECT_EQ(rs.logicalSize, 0u);
    EXPECT_EQ(rs.referencedBytes, 0u);
    EXPECT_EQ(rs.unreferencedBytes, 0u);
    EXPECT_EQ(rs.freeBytes, 0u);
}

// Every accessor works on its own bytes of the header, big-endian, and marks it dirty.
TEST(RepositoryProperties, AccessorsWriteTheirHeaderFieldsBigEndian)
{
    using P = RepositoryProperties;
    // Describes one header field by position and width. The multi-byte values consist of unequal
    // bytes, so swapped byte order or a shifted offset shows up in the comparison.
    struct Case {
        const char *name;
        uint32_t offset, width;
        uint64_t value;
        std::function<void(P &, uint64_t)> set;
        std::function<uint64_t(const P &)> get;
    };
    const std::vector<Case> cases = {
        {"usedFlags", 6, 1, 0x83, [](P &p, uint64_t v) { p.setUsedFlags(uint8_t(v)); }, [](const P &p) { return uint64_t(p.getUsedFlags()); }},
        {"dataFlags", 7, 1, 0x81, [](P &p, uint64_t v) { p.setDataFlags(uint8_t(v)); }, [](const P &p) { return uint64_t(p.getDataFlags()); }},
        {"curRev", 8, 4, 0x01020304, [](P &p, uint64_t v) { p.setCurRevID(uint32_t(v)); }, [](const P &p) { return uint64_t(p.getCurRevID()); }},
        {"closedRev", 12, 4, 0x05060708, [](P &p, uint64_t v) { p.setClosedRevID(uint32_t(v)); }, [](const P &p) { return uint64_t(p.getClosedRevID()); }},
        {"oldestRev", 16, 4, 0x0a0b0c0d, [](P &p, uint64_t v) { p.setOldestRevID(uint32_t(v)); }, [](const P &p) { return uint64_t(p.getOldestRevID()); }},
        {"syncStart", 20, 4, 0x11121314, [](P &p, uint64_t v) { p.setSyncStartRevID(uint32_t(v)); }, [](const P &p) { return uint64_t(p.getSyncStartRevID()); }},
        {"syncEnd", 24, 4, 0x21222324, [](P &p, uint64_t v) { p.setSyncEndRevID(uint32_t(v)); }, [](const P &p) { return uint64_t(p.getSyncEndRevID()); }},
        {"checkpoint", 28, 1, 1, [](P &p, uint64_t v) { p.setCheckpointOpen(v != 0); }, [](const P &p) { return uint64_t(p.isCheckpointOpen()); }},
        {"capacity", 32, 8, 0x0102030405060708, [](P &p, uint64_t v) { p.setCapacity(v); }, [](const P &p) { return p.getCapacity(); }},
        {"reserved", 40, 8, 0x1112131415161718, [](P &p, uint64_t v) { p.setReserved(v); }, [](const P &p) { return p.getReserved(); }},
        {"closedLogical", 56, 8, 0x2122232425262728, [](P &p, uint64_t v) { p.setClosedLogicalSize(v); }, [](const P &p) { return p.getClosedLogicalSize(); }},
        {"syncLogical", 64, 8, 0x3132333435363738, [](P &p, uint64_t v) { p.setSyncLogicalSize(v); }, [](const P &p) { return p.getSyncLogicalSize(); }},
        {"logical", 72, 8, 0x4142434445464748, [](P &p, uint64_t v) { p.setLogicalSize(v); }, [](const P &p) { return p.getLogicalSize(); }},
        {"unreferenced", 80, 8, 0x5152535455565758, [](P &p, uint64_t v) { p.setUnreferencedBytes(v); }, [](const P &p) { return p.getUnreferencedBytes(); }},
        {"referenced", 88, 8, 0x6162636465666768, [](P &p, uint64_t v) { p.setReferencedBytes(v); }, [](const P &p) { return p.getReferencedBytes(); }},
        {"free", 96, 8, 0x7172737475767778, [](P &p, uint64_t v) { p.setFreeBytes(v); }, [](const P &p) { return p.getFreeBytes(); }},
    };
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    ASSERT_TRUE(props.save());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each field, so it includes what earlier cases wrote. A setter that
        // touches a neighbouring field is then caught by the comparison with this copy.
        std::vector<uint8_t> before(props.headerFile().address(), props.headerFile().address() + 128);
        // Clears the dirty state left by earlier writes; without it the dirty check below would
        // pass even if the setter did not mark the header.
        props.headerFile().sync();
        c.set(props, c.value);
        EXPECT_TRUE(props.headerFile().isDirty());
        EXPECT_EQ(c.get(props), c.value);
        const uint8_t *h = props.headerFile().address();
        // Inside the field, byte i holds the value shifted by its distance from the field's end.
        // For the current revision at offset 8 with width 4, byte 8 uses shift 24 and gives 0x01,
        // byte 11 uses shift 0 and gives 0x04.
        for (uint32_t i = 0; i < 128; i++) {
            if (i >= c.offset && i < c.offset + c.width)
                EXPECT_EQ(h[i], uint8_t(c.value >> (8 * (c.offset + c.width - 1 - i)))) << "byte " << i;
            else
                EXPECT_EQ(h[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(props.getVersionID(), 256u);
    props.setCheckpointOpen(false);
    EXPECT_EQ(props.headerFile().address()[28], 0);

    // The values from the loop are still in the header, so the struct can be checked against the
    // table without writing again.
    RepositoryStruct rs;
    props.getRepositoryStruct(&rs);
    EXPECT_EQ(rs.capacity, 0x0102030405060708u);
    EXPECT_EQ(rs.reserved, 0x1112131415161718u);
    EXPECT_EQ(rs.logicalSize, 0x4142434445464748u);
    EXPECT_EQ(rs.unreferencedBytes, 0x5152535455565758u);
    EXPECT_EQ(rs.referencedBytes, 0x6162636465666768u);
    EXPECT_EQ(rs.freeBytes, 0x7172737475767778u);
    EXPECT_EQ(rs.dataFlags, 0x81u);
    EXPECT_EQ(rs.usedFlags, 0x83u);
}

// Revision 0 acts as the start of the chain: it reads as zeros and succeeds although no marker
// file exists. This lets revision 1 be closed in a new repository without an error.
TEST(RepositoryProperties, RevisionZeroReadsAsZerosWithoutMarkerFile)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    // Non-zero start values show that the call writes zeros to all three outputs.
    uint32_t marker = 1, timestamp = 2, checksum = 3;
    EXPECT_TRUE(props.getRevChecksum(0, &marker, &timestamp, &checksum));
    EXPECT_EQ(marker, 0u);
    EXPECT_EQ(timestamp, 0u);
    EXPECT_EQ(checksum, 0u);
    EXPECT_FALSE(testutil::fileExists(dir.file(".marker")));

    // Raises the bound so that revision 1 is allowed. The read then gets as far as opening the
    // file; otherwise it would fail earlier with the message about bounds.
    props.setClosedRevID(1);
    LogCapture log;
    EXPECT_FALSE(props.getRevChecksum(1, &marker, &timestamp, &checksum));
    EXPECT_EQ(log.text(), "ERROR: RepositoryProperties::getRevChecksum unable to open marker file\n\n");
}

// The highest usable revision is the closed one, or the end of the sync interval if that is set.
// With closed 5 and no interval, 6 is refused; with an interval ending at 9, revisions 6 and 9
// pass and 10 is refused.
TEST(RepositoryProperties, RevisionBoundsWithAndWithoutSyncInterval)
{
    struct Case {
        uint32_t closed, syncEnd, rev;
        bool accepted;
    };
    const Case cases[] = {
        {5, 0, 6, false}, {5, 9, 6, true}, {5, 0, 5, true}, {5, 9, 9, true}, {5, 9, 10, false}, {0, 0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "closed " << c.closed << " end " << c.syncEnd << " rev " << c.rev);
        TempDir dir;
        LocalClientFS clientFS(dir.path().c_str());
        RepositoryProperties props(&clientFS);
        props.setClosedRevID(c.closed);
        // Zero in both interval fields stands for no interval. Otherwise the interval starts right
        // behind the closed revision.
        props.setSyncStartRevID(c.syncEnd ? c.closed + 1 : 0);
        props.setSyncEndRevID(c.syncEnd);
        LogCapture log;
        EXPECT_EQ(props.setRevChecksum(c.rev, 0xa1a2a3a4, 0xb1b2b3b4, 0xc1c2c3c4), c.accepted);
        uint32_t m = 0, t = 0, k = 0;
        EXPECT_EQ(props.getRevChecksum(c.rev, &m, &t, &k), c.accepted);
        char bounds[512];
        if (c.accepted) {
            EXPECT_EQ(log.text(), "");
            EXPECT_EQ(m, 0xa1a2a3a4u);
            EXPECT_EQ(t, 0xb1b2b3b4u);
            EXPECT_EQ(k, 0xc1c2c3c4u);
            // The record sits at 12 x rev; the skipped records read as zeros.
            std::string file = testutil::readFile(dir.file(".marker"));
            // Writing revision 5 into an empty repository gives 6 records or 72 bytes, with the
            // first 60 left as zeros.
            ASSERT_EQ(file.size(), 12u * (c.rev + 1));
            EXPECT_EQ(file.substr(0, 12 * c.rev), std::string(12 * c.rev, '\0'));
            EXPECT_EQ(testutil::toHex(reinterpret_cast<const uint8_t *>(file.data()) + 12 * c.rev, 12),
                      "a1a2a3a4b1b2b3b4c1c2c3c4");
            if (c.rev > 1) {
                // A skipped record is read successfully as zeros, so success alone does not prove
                // that the revision was ever written.
                EXPECT_TRUE(props.getRevChecksum(c.rev - 1, &m, &t, &k));
                EXPECT_EQ(m | t | k, 0u);
            }
        } else {
            // Both calls log, and the reading one uses the same wording about setting. The refusal
            // comes before the file is opened, so no marker file is left behind.
            snprintf(bounds, sizeof(bounds),
                     "ERROR: RepositoryProperties::setRevChecksum Attempting to set revID above bounds - revID = %u, "
                     "closedRevID = %u, syncEndID = %u\n\n"
                     "ERROR: RepositoryProperties::getRevChecksum Attempting to set revID above bounds - revID = %u, "
                     "closedRevID = %u, syncEndID = %u\n\n",
                     c.rev, c.closed, c.syncEnd, c.rev, c.closed, c.syncEnd);
            EXPECT_EQ(log.text(), bounds);
            EXPECT_FALSE(testutil::fileExists(dir.file(".marker")));
        }
    }
}

// The file holds 20 bytes. Record 1 covers bytes 12 to 23 and is cut off after 8 of its 12; record
// 3 would start at byte 36, past the end. Both reads fail, and unlike a missing file they log
// nothing.
TEST(RepositoryProperties, ShortMarkerRecordIsAFailedRead)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    props.setClosedRevID(3);
    testutil::writeFile(dir.file(".marker"), std::string(12 + 8, '\x01'));
    uint32_t m, t, k;
    LogCapture log;
    EXPECT_FALSE(props.getRevChecksum(1, &m, &t, &k));
    EXPECT_FALSE(props.getRevChecksum(3, &m, &t, &k));
    EXPECT_EQ(log.text(), "");
}

// Follows one close through to the disk: the current revision and size become the closed ones, the
// open flag is cleared, the header is synced and record 1 is written.
TEST(RepositoryProperties, ClosingRevisionOneWritesFirstRecordOfTheChain)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    props.setCurRevID(1);
    props.setCheckpointOpen(true);
    props.setLogicalSize(1234);
    // The timestamp is taken inside the call, so the test brackets it between two clock readings
    // instead of expecting an exact value.
    uint32_t before = uint32_t(time(nullptr));
    LogCapture log;
    EXPECT_TRUE(props.closeCurCheckpoint());
    uint32_t after = uint32_t(time(nullptr));
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(props.getClosedRevID(), 1u);
    EXPECT_EQ(props.getClosedLogicalSize(), 1234u);
    EXPECT_FALSE(props.isCheckpointOpen());
    EXPECT_FALSE(props.headerFile().isDirty()) << "header fsynced";
    std::string header = testutil::readFile(dir.file(".repository"));
    EXPECT_EQ(loadBE32(reinterpret_cast<const uint8_t *>(header.data()) + 12), 1u);
    EXPECT_EQ(header[28], 0);

    std::string marker = testutil::readFile(dir.file(".marker"));
    // Two records: the unused one of revision 0, left as zeros, and that of revision 1.
    ASSERT_EQ(marker.size(), 24u);
    EXPECT_EQ(marker.substr(0, 12), std::string(12, '\0'));
    MarkerRecord r = recordInFile(marker, 1);
    EXPECT_GE(r.timestamp, before);
    EXPECT_LE(r.timestamp, after);
    // The marker value isn't known beforehand, so the checksum is recomputed from the marker and
    // timestamp that were stored.
    EXPECT_EQ(r.checksum, chainChecksum(0, r.marker, r.timestamp));
}

// Revision 2 is hashed over the checksum of revision 1, so altering an old record breaks the link
// to the newer ones.
TEST(RepositoryProperties, ChainDetectsChangedHistory)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    for (uint32_t rev = 1; rev <= 2; rev++) {
        props.setCurRevID(rev);
        props.setCheckpointOpen(true);
        ASSERT_TRUE(props.closeCurCheckpoint());
    }
    std::string marker = testutil::readFile(dir.file(".marker"));
    ASSERT_EQ(marker.size(), 36u);
    MarkerRecord r1 = recordInFile(marker, 1), r2 = recordInFile(marker, 2);
    EXPECT_EQ(r1.checksum, chainChecksum(0, r1.marker, r1.timestamp));
    EXPECT_EQ(r2.checksum, chainChecksum(r1.checksum, r2.marker, r2.timestamp));
    EXPECT_NE(r1.marker, r2.marker);

    // Change the marker of revision 1 on disk: the recomputed chain no longer
    // reaches the stored checksum of revision 2.
    storeBE32(reinterpret_cast<uint8_t *>(marker.data()) + 12, r1.marker ^ 0x00010000u);
    testutil::writeFile(dir.file(".marker"), marker);
    uint32_t m1, t1, k1, m2, t2, k2;
    // Both reads succeed on the altered file: getRevChecksum returns the stored words without
    // checking them. Noticing the change is up to whoever recomputes the chain.
    ASSERT_TRUE(props.getRevChecksum(1, &m1, &t1, &k1));
    ASSERT_TRUE(props.getRevChecksum(2, &m2, &t2, &k2));
    uint32_t recomputed1 = chainChecksum(0, m1, t1);
    EXPECT_NE(recomputed1, k1);
    // This inequality is certain, not merely likely: the two inputs differ within one 32-bit
    // field, and CRC-32 detects any change confined to 32 consecutive bits.
    EXPECT_NE(chainChecksum(recomputed1, m2, t2), k2);
}

// Closing revision 2 without a record for revision 1 logs the gap but succeeds, and the chain
// starts over from 0.
TEST(RepositoryProperties, MissingPreviousRecordCountsAsZero)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    props.setCurRevID(2);
    props.setCheckpointOpen(true);
    LogCapture log;
    EXPECT_TRUE(props.closeCurCheckpoint());
    // The first message is about opening the file, not about bounds. Revision 1 was therefore
    // already permitted, which means the closed revision had been raised from 0 before the
    // previous record was looked up.
    EXPECT_EQ(log.text(), "ERROR: RepositoryProperties::getRevChecksum unable to open marker file\n\n"
                          "ERROR: Cannot find repository checksum at revID = 1\n\n");
    std::string marker = testutil::readFile(dir.file(".marker"));
    // The write fills three record slots even though just the last holds data; those of revisions
    // 0 and 1 are zeros.
    ASSERT_EQ(marker.size(), 36u);
    MarkerRecord r = recordInFile(marker, 2);
    EXPECT_EQ(r.checksum, chainChecksum(0, r.marker, r.timestamp));
}

// While a sync interval is set, a close leaves the closed revision and size as they were. Revision
// 5 then lies above the interval's end at 4, so its record is refused and the call returns false.
// The checkpoint is closed all the same, so a false result does not mean it is still open.
TEST(RepositoryProperties, ClosingDuringSyncIntervalKeepsClosedRevisionAndWritesNoRecord)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    props.setClosedRevID(2);
    props.setClosedLogicalSize(500);
    props.setLogicalSize(800);
    props.setSyncStartRevID(3);
    props.setSyncEndRevID(4);
    props.setCurRevID(5);
    props.setCheckpointOpen(true);
    LogCapture log;
    EXPECT_FALSE(props.closeCurCheckpoint());
    EXPECT_EQ(props.getClosedRevID(), 2u);
    EXPECT_EQ(props.getClosedLogicalSize(), 500u);
    EXPECT_FALSE(props.isCheckpointOpen());
    EXPECT_FALSE(testutil::fileExists(dir.file(".marker")));
    // The order of the messages gives the order of the steps: the previous checksum at revision 4
    // is looked up first, within bounds but without a file, and then the write at revision 5 is
    // refused.
    EXPECT_EQ(log.text(),
              "ERROR: RepositoryProperties::getRevChecksum unable to open marker file\n\n"
              "ERROR: Cannot find repository checksum at revID = 4\n\n"
              "ERROR: RepositoryProperties::setRevChecksum Attempting to set revID above bounds - revID = 5, "
              "closedRevID = 2, syncEndID = 4\n\n"
              "ERROR: Cannot write repository checksum at revID = 5\n\n");
}

// A salt counts as loaded when it was set or when the file supplied all 16 bytes. The object is
// destroyed and built again, so the second read has to come from disk and not from memory.
TEST(RepositoryProperties, SaltIsWrittenWholeAndReadBackOnOpen)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    auto salt = testutil::randomBytes(16, 5);
    {
        RepositoryProperties props(&clientFS);
        uint8_t out[16];
        EXPECT_FALSE(props.isSaltLoaded());
        EXPECT_FALSE(props.getSalt(out));
        EXPECT_TRUE(props.setSalt(salt.data()));
        EXPECT_TRUE(props.isSaltLoaded());
        ASSERT_TRUE(props.getSalt(out));
        EXPECT_EQ(std::memcmp(out, salt.data(), 16), 0);
    }
    EXPECT_EQ(testutil::readFile(dir.file(".salt")), std::string(salt.begin(), salt.end()));
    {
        RepositoryProperties reopened(&clientFS);
        uint8_t out[16];
        ASSERT_TRUE(reopened.getSalt(out));
        EXPECT_EQ(std::memcmp(out, salt.data(), 16), 0);
    }
    // A short salt file loads nothing, in the constructor and in load.
    testutil::writeFile(dir.file(".salt"), std::string(15, 's'));
    // The 15 bytes must not count as a salt, since a partly filled one would derive other keys
    // from the same password. The header still loads, so a bad salt file does not make load fail.
    RepositoryProperties shortSalt(&clientFS);
    EXPECT_FALSE(shortSalt.isSaltLoaded());
    ASSERT_TRUE(shortSalt.load(&clientFS));
    EXPECT_FALSE(shortSalt.isSaltLoaded());
    // Once the file holds 16 bytes, load picks them up.
    testutil::writeFile(dir.file(".salt"), std::string(salt.begin(), salt.end()));
    // The same object picks up the salt, which shows that load reads the file again as long as no
    // salt is present.
    ASSERT_TRUE(shortSalt.load(&clientFS));
    EXPECT_TRUE(shortSalt.isSaltLoaded());
}

// A failed write must leave the salt unloaded, or the object would work with one that the disk
// does not have.
TEST(RepositoryProperties, SetSaltFailsWhenFileCannotBeOpened)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    RepositoryProperties props(&clientFS);
    // A directory in place of the file makes opening for writing fail for root too, whereas
    // removed permission bits would not stop root.
    ASSERT_EQ(mkdir(dir.file(".salt").c_str(), 0700), 0);
    auto salt = testutil::randomBytes(16, 6);
    EXPECT_FALSE(props.setSalt(salt.data()));
    EXPECT_FALSE(props.isSaltLoaded());
}

// Writes distinct values, destroys the object and reads them through a new one, so a field that is
// lost or mixed up with another shows. The capacity is not set here because load replaces it.
TEST(RepositoryProperties, LoadAfterReopenKeepsEveryField)
{
    TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    {
        RepositoryProperties props(&clientFS);
        ASSERT_TRUE(props.load(&clientFS));
        props.setUsedFlags(0x83);
        props.setDataFlags(0x82);
        props.setCurRevID(7);
        props.setClosedRevID(6);
        props.setOldestRevID(1);
        props.setSyncStartRevID(8);
        props.setSyncEndRevID(9);
        props.setCheckpointOpen(true);
        props.setReserved(0xdeadbeefcafef00dull);
        props.setClosedLogicalSize(11);
        props.setSyncLogicalSize(12);
        props.setLogicalSize(13);
        props.setUnreferencedBytes(14);
        props.setReferencedBytes(15);
        props.setFreeBytes(16);
        EXPECT_TRUE(props.save());
        EXPECT_FALSE(props.headerFile().isDirty());
    }
    RepositoryProperties props(&clientFS);
    ASSERT_TRUE(props.load(&clientFS));
    EXPECT_FALSE(props.isCreated());
    EXPECT_TRUE(props.isValid());
    EXPECT_EQ(props.getUsedFlags(), 0x83);
    EXPECT_EQ(props.getDataFlags(), 0x82);
    EXPECT_EQ(props.getCurRevID(), 7u);
    EXPECT_EQ(props.getClosedRevID(), 6u);
    EXPECT_EQ(props.getOldestRevID(), 1u);
    EXPECT_EQ(props.getSyncStartRevID(), 8u);
    EXPECT_EQ(props.getSyncEndRevID(), 9u);
    EXPECT_TRUE(props.hasSyncInterval());
    EXPECT_TRUE(props.isCheckpointOpen());
    EXPECT_EQ(props.getReserved(), 0xdeadbeefcafef00dull);
    EXPECT_EQ(props.getClosedLogicalSize(), 11u);
    EXPECT_EQ(props.getSyncLogicalSize(), 12u);
    EXPECT_EQ(props.getLogicalSize(), 13u);
    EXPECT_EQ(props.getUnreferencedBytes(), 14u);
    EXPECT_EQ(props.getReferencedBytes(), 15u);
    EXPECT_EQ(props.getFreeBytes(), 16u);
    // Load computes free space plus referenced bytes, so 15 is the lowest value possible even on a
    // full volume.
    EXPECT_GE(props.getCapacity(), 15u);
    EXPECT_EQ(props.getMaxLogicalSize(), 0x7fffffffffffffffull);
}

// Without a folder the constructor fails softly: the object exists but has no header, getters
// return 0 and setters do nothing. Callers have to ask hasHeader or isValid to notice.
TEST(RepositoryProperties, MissingFolderLeavesObjectWithoutHeader)
{
    TempDir dir;
    std::string root = dir.file("absent");
    LocalClientFS clientFS(root.c_str());
    LogCapture log;
    RepositoryProperties props(&clientFS);
    EXPECT_FALSE(props.hasHeader());
    EXPECT_FALSE(props.isValid());
    EXPECT_EQ(props.getCurRevID(), 0u);
    props.setCurRevID(3); // ignored
    EXPECT_EQ(props.getCurRevID(), 0u);
    EXPECT_FALSE(props.setValid());
    std::string expected = "ERROR: mmapCreate (err1) - No such file or directory\n\n"
                           "ERROR: Unable to open file " + root + "/.repository\n\n";
    // Compared before the next load, whose own messages would otherwise be added to the capture.
    EXPECT_EQ(log.text(), expected);
    // Reset so that ENOENT afterwards must come from this load and not from the failed
    // constructor.
    errno = 0;
    EXPECT_FALSE(props.load(&clientFS));
    EXPECT_EQ(errno, ENOENT);

    // Once the folder exists, load maps a new header.
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // The object recovers without being rebuilt: load tries to map the header again when there is
    // none.
    EXPECT_TRUE(props.load(&clientFS));
    EXPECT_TRUE(props.hasHeader());
    EXPECT_TRUE(props.isCreated());
    EXPECT_TRUE(props.isValid());
}

// Without a free-space figure the referenced bytes alone are the capacity.
TEST(RepositoryProperties, FailedStatfsLeavesReferencedBytesAsCapacity)
{
    TempDir dir;
    std::string root = dir.file("repo");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    LocalClientFS clientFS(root.c_str());
    RepositoryProperties props(&clientFS);
    props.setReferencedBytes(5000);
    // The file has to go first because rmdir removes empty folders only.
    ASSERT_EQ(unlink((root + "/.repository").c_str()), 0); // the mapping stays valid
    ASSERT_EQ(rmdir(root.c_str()), 0);
    LogCapture log;
    // Load still succeeds, as the header is mapped already and no file needs opening. The failed
    // statfs adds nothing, leaving 0 + 5000 as the capacity.
    EXPECT_TRUE(props.load(&clientFS));
    EXPECT_EQ(props.getCapacity(), 5000u);
    // This message ends in a single newline, unlike the others compared in these tests.
    EXPECT_EQ(log.text(), "ERROR: RepositoryProperties::load: statfs(" + root + ") failed: No such file or directory\n");
}
