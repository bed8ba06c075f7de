// File byte streams over a real file: 64 KiB block granularity, end of file,
// failures of the underlying file.
#include <algorithm>
#include "BufferedFileReader.h"
#include "BufferedFileWriter.h"
#include "ClientFile.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The length the streams are expected to ask of the file for each fill and each full block; the
// recorded sizes are compared with it.
constexpr int kBlock = 65536;

// A ClientFile over a POSIX descriptor that records each read and write size
// and can be told to fail or shorten one call.
class CountingFile : public ClientFile {
public:
    // If the open fails, fd_ is negative and read, write and close all return -1. The 0600 mode
    // matters only when O_CREAT makes the file.
    CountingFile(const std::string &path, int flags) : fd_(::open(path.c_str(), flags, 0600)) {}
    ~CountingFile() override
    {
        // close() sets fd_ to -1, so a descriptor already closed by a stream is not closed a
        // second time here.
        if (fd_ >= 0)
            ::close(fd_);
    }

    int read(void *buffer, size_t length) override
    {
        // Recorded before any check, so failed calls count too, and the list's size is the 1-based
        // number of the current call that failRead is compared with.
        reads.push_back(length);
        if (fd_ < 0)
            return -1;
        if (int(reads.size()) == failRead) {
            errno = EIO;
            return -1;
        }
        return int(::read(fd_, buffer, length));
    }
    int write(const void *buffer, size_t length) override
    {
        writes.push_back(length);
        if (fd_ < 0)
            return -1;
        if (int(writes.size()) == failWrite) {
            errno = ENOSPC;
            return -1;
        }
        // Halved after recording: a 65536-byte request appears as 65536 in writes, but only 32768
        // bytes go to the descriptor and are reported back.
        if (int(writes.size()) == shortWrite)
            length /= 2;
        return int(::write(fd_, buffer, length));
    }
    uint64_t lseek(uint64_t offset, int whence) override { return uint64_t(::lseek(fd_, off_t(offset), whence)); }
    int close() override
    {
        // Counts calls even when the descriptor is already gone, so a stream that closes its file
        // twice is noticed.
        closes++;
        if (fd_ < 0)
            return -1;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    int flush() override { return 0; }
    // The asynchronous calls just report failure, so a stream that relied on them could not pass
    // these tests.
    int areadReq(long, size_t) override { return -1; }
    int areadRspWait(int, void *) override { return -1; }
    int areadRspAvail(int) override { return -1; }

    bool isOpen() const { return fd_ >= 0; }

    std::vector<size_t> reads;
    std::vector<size_t> writes;
    int closes = 0;
    int failRead = 0;   // 1-based call number to fail, 0 for none
    int failWrite = 0;
    int shortWrite = 0; // 1-based call number that writes only half
private:
    int fd_;
};

class BufferedFileStream : public ::testing::Test {
protected:
    // dir must stay declared before path: members are initialised in declaration order, and path
    // is built from dir.
    testutil::TempDir dir;
    std::string path = dir.file("data");

    void put(const Bytes &b) { testutil::writeFile(path, std::string(b.begin(), b.end())); }
    Bytes contents() const
    {
        std::string s = testutil::readFile(path);
        return Bytes(s.begin(), s.end());
    }
};

TEST_F(BufferedFileStream, ReaderOverEmptyFile)
{
    put({});
    CountingFile f(path, O_RDONLY);
    {
        // The inner scope destroys the reader while f is still alive, so the close made by its
        // destructor can be counted below.
        BufferedFileReader r(&f);
        uint8_t b[4];
        EXPECT_EQ(r.read(b, 4), 0);
        EXPECT_EQ(r.read(b, 4), 0);
        uint32_t v = 5;
        // A failed read32 must leave its output alone, so v keeps the 5 it started with.
        EXPECT_EQ(r.read32(v), -1);
        EXPECT_EQ(v, 5u);
    }
    EXPECT_EQ(f.reads, std::vector<size_t>{size_t(kBlock)}) << "a short first block is the end of the file";
    EXPECT_EQ(f.closes, 1) << "the destructor closes the file";
}

TEST_F(BufferedFileStream, ReaderOverExactlyOneBlock)
{
    Bytes data = testutil::randomBytes(kBlock, 1);
    put(data);
    CountingFile f(path, O_RDONLY);
    BufferedFileReader r(&f);
    Bytes out(kBlock);
    EXPECT_EQ(r.read(out.data(), kBlock), kBlock);
    EXPECT_EQ(out, data);
    EXPECT_EQ(f.reads.size(), 1u) << "no refill until more is wanted";
    // A full block does not show whether the file ends there. Only the second fill, which returns
    // 0, settles it, and the reader remembers that: the third read causes no further call.
    EXPECT_EQ(r.read(out.data(), 1), 0);
    EXPECT_EQ(f.reads.size(), 2u) << "the next read refills and finds nothing";
    EXPECT_EQ(r.read(out.data(), 1), 0);
    EXPECT_EQ(f.reads.size(), 2u);
}

// Small codec reads spread over several blocks cost one ClientFile::read per block.
TEST_F(BufferedFileStream, ReaderBlockGranularity)
{
    // 3 * 65536 / 4 + 5 is 49157 words, or 196628 bytes: three blocks of 65536 and 20 bytes over.
    const int words = 3 * kBlock / 4 + 5; // three whole blocks and 20 bytes
    Bytes data(size_t(words) * 4);
    for (int i = 0; i < words; i++) {
        // The unsigned product wraps modulo 2^32, and the odd multiplier gives each index a
        // different value, so a skipped or repeated word is caught. The bytes are stored high byte
        // first, the order read32 decodes.
        uint32_t v = uint32_t(i) * 2654435761u;
        data[size_t(i) * 4 + 0] = uint8_t(v >> 24);
        data[size_t(i) * 4 + 1] = uint8_t(v >> 16);
        data[size_t(i) * 4 + 2] = uint8_t(v >> 8);
        data[size_t(i) * 4 + 3] = uint8_t(v);
    }
    put(data);
    CountingFile f(path, O_RDONLY);
    BufferedFileReader r(&f);
    for (int i = 0; i < words; i++) {
        uint32_t v;
        ASSERT_EQ(r.read32(v), 0) << i;
        ASSERT_EQ(v, uint32_t(i) * 2654435761u) << i;
    }
    uint8_t b;
    EXPECT_EQ(r.read8(b), -1);
    // The fourth fill brought only 20 bytes and so marked the end; the failed read8 needs no fifth
    // call.
    EXPECT_EQ(f.reads, std::vector<size_t>(4, size_t(kBlock)));
}

// Reads that straddle block edges, and one larger than several blocks.
TEST_F(BufferedFileStream, ReaderStraddlesBlocks)
{
    Bytes data = testutil::randomBytes(5 * kBlock + 123, 2);
    put(data);
    CountingFile f(path, O_RDONLY);
    BufferedFileReader r(&f);
    Bytes out(data.size() + 100);
    size_t at = 0;
    // The reads end at offsets 65533, 65540, 262148 and 262248. The 7-byte one crosses the first
    // block edge, and the next spans several blocks starting from a partly used buffer.
    for (int len : {kBlock - 3, 7, 3 * kBlock, 100}) {
        ASSERT_EQ(r.read(out.data() + at, len), len);
        at += size_t(len);
    }
    // 327803 - 262248 leaves 65555 bytes; asking for 50 more must return just those.
    int rest = int(data.size() - at);
    EXPECT_EQ(r.read(out.data() + at, rest + 50), rest) << "short at the end of the file";
    out.resize(data.size());
    EXPECT_EQ(out, data);
    // Five full blocks and one fill of 123 bytes, which is short and so ends the file.
    EXPECT_EQ(f.reads.size(), 6u);
}

TEST_F(BufferedFileStream, ReaderFailures)
{
    put(testutil::randomBytes(3 * kBlock, 3));
    uint8_t b[16];
    {
        CountingFile f(path, O_RDONLY);
        // Set before the reader exists, so the fault applies whether the first fill comes at
        // construction or at the first read.
        f.failRead = 1;
        BufferedFileReader r(&f);
        EXPECT_EQ(r.read(b, 1), -1) << "a failed first fill fails every read";
        EXPECT_EQ(r.read(b, 1), -1);
    }
    {
        CountingFile f(path, O_RDONLY);
        f.failRead = 2;
        BufferedFileReader r(&f);
        // Ten bytes more than a block force a second fill within one call. The 65536 bytes already
        // copied are returned, and the error shows up on the next read instead of being lost.
        Bytes big(kBlock + 10);
        EXPECT_EQ(r.read(big.data(), int(big.size())), kBlock) << "a failed refill returns what was copied";
        EXPECT_EQ(r.read(b, 1), -1);
    }
    {
        CountingFile f(path, O_RDONLY);
        BufferedFileReader r(&f);
        // Closing twice answers 0 both times, but the file sees one close.
        EXPECT_EQ(r.close(), 0);
        EXPECT_EQ(r.close(), 0);
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(r.read(b, 1), -1) << "a closed reader reads nothing";
    }
    {
        // A null file makes reads fail with -1, and the reader must also survive its own
        // destruction without one.
        BufferedFileReader r(nullptr);
        EXPECT_EQ(r.read(b, 1), -1);
    }
}

// A file that claims more bytes than it was asked for must not make the reader
// copy from beyond its buffer.
TEST_F(BufferedFileStream, ReaderRejectsOversizedFill)
{
    class Liar : public CountingFile {
    public:
        using CountingFile::CountingFile;
        // A full fill reports 65636 bytes for a request of 65536.
        int read(void *buffer, size_t length) override { return CountingFile::read(buffer, length) + 100; }
    };
    put(testutil::randomBytes(kBlock, 4));
    Liar f(path, O_RDONLY);
    BufferedFileReader r(&f);
    // Two blocks of room and a request to match: a reader that believed the claim would go on
    // copying past its own 65536 bytes.
    Bytes out(2 * kBlock);
    EXPECT_EQ(r.read(out.data(), int(out.size())), -1);
}

TEST_F(BufferedFileStream, WriterExactlyOneBlock)
{
    Bytes data = testutil::randomBytes(kBlock, 5);
    CountingFile f(path, O_WRONLY | O_CREAT | O_TRUNC);
    BufferedFileWriter w(&f);
    EXPECT_EQ(w.write(data.data(), kBlock), kBlock);
    EXPECT_EQ(f.writes, std::vector<size_t>{size_t(kBlock)}) << "a full block is written at once";
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(f.writes, (std::vector<size_t>{size_t(kBlock), 0})) << "close writes the zero held bytes";
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(w.close(), 0) << "a second close does nothing";
    EXPECT_EQ(f.writes.size(), 2u);
    EXPECT_EQ(f.closes, 1);
    EXPECT_EQ(contents(), data);
}

// Many small codec writes cost one ClientFile::write per full block and one at close.
TEST_F(BufferedFileStream, WriterBlockGranularityAndRoundTrip)
{
    // Each record is 1 + 2 + 3 + 4 + 4 + 1 bytes; writeString16 puts a two-byte length before the
    // two characters.
    const int records = 20000; // 20000 x 15 bytes = 4 blocks and 37856 bytes
    {
        CountingFile f(path, O_WRONLY | O_CREAT | O_TRUNC);
        BufferedFileWriter w(&f);
        for (int i = 0; i < records; i++) {
            ASSERT_EQ(w.write8(uint8_t(i)), 0);
            ASSERT_EQ(w.write16(uint16_t(i * 3)), 0);
            ASSERT_EQ(w.write24(uint32_t(i) * 7), 0);
            ASSERT_EQ(w.write32(uint32_t(i) * 2654435761u), 0);
            ASSERT_EQ(w.writeString16("ab"), 0);
            ASSERT_EQ(w.write8(0xEE), 0);
        }
        // The last 37856 bytes are still held in the writer here, so only the four full blocks
        // have been written.
        EXPECT_EQ(f.writes, std::vector<size_t>(4, size_t(kBlock)));
        // The destructor writes the tail and closes.
    }
    Bytes file = contents();
    ASSERT_EQ(file.size(), size_t(records) * 15);

    CountingFile f(path, O_RDONLY);
    BufferedFileReader r(&f);
    for (int i = 0; i < records; i++) {
        uint8_t a, e;
        uint16_t b;
        uint32_t c, d;
        std::string s;
        ASSERT_EQ(r.read8(a) | r.read16(b) | r.read24(c) | r.read32(d) | r.readString16(s) | r.read8(e), 0) << i;
        ASSERT_EQ(a, uint8_t(i));
        ASSERT_EQ(b, uint16_t(i * 3));
        // The largest value is 19999 * 7 = 139993, which fits in 24 bits, so the mask drops
        // nothing.
        ASSERT_EQ(c, (uint32_t(i) * 7) & 0xFFFFFF);
        ASSERT_EQ(d, uint32_t(i) * 2654435761u);
        ASSERT_EQ(s, "ab");
        ASSERT_EQ(e, 0xEE);
    }
    // Four full blocks, then the 37856-byte tail, whose short length ends the file without a sixth
    // read.
    EXPECT_EQ(f.reads.size(), 5u);
}

TEST_F(BufferedFileStream, WriterFailures)
{
    Bytes data = testutil::randomBytes(3 * kBlock, 6);
    {
        // The second block's write fails: the writer stays failed.
        CountingFile f(path, O_WRONLY | O_CREAT | O_TRUNC);
        f.failWrite = 2;
        BufferedFileWriter w(&f);
        EXPECT_EQ(w.write(data.data(), 10), 10);
        // Cleared so that the ENOSPC checked below must come from this write.
        errno = 0;
        // The 10 held bytes and this piece make exactly three blocks. The first goes out, the
        // second fails, and the third must not be tried.
        EXPECT_EQ(w.write(data.data() + 10, 3 * kBlock - 10), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(f.writes.size(), 2u);
        EXPECT_EQ(w.close(), -1);
        // close reports the earlier failure without writing again; a later block placed after a
        // lost one would leave a gap in the file.
        EXPECT_EQ(f.writes.size(), 2u);
    }
    {
        // A short final write makes close fail; the file is closed all the same.
        CountingFile f(path, O_WRONLY | O_CREAT | O_TRUNC);
        // 100 bytes do not fill a block, so the first file write comes at close and stores 50 of
        // them.
        f.shortWrite = 1;
        BufferedFileWriter w(&f);
        EXPECT_EQ(w.write(data.data(), 100), 100);
        EXPECT_EQ(w.close(), -1);
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(w.write(data.data(), 1), -1) << "a closed writer takes nothing";
    }
    {
        BufferedFileWriter w(nullptr);
        EXPECT_EQ(w.write(data.data(), 1), -1);
        // With no file, writes are refused, yet close answers 0 because no accepted bytes were
        // lost.
        EXPECT_EQ(w.close(), 0);
    }
}

// Writes that come back short or fail at chosen calls: the file holds a
// prefix of what was given, each byte once and in order, and close answers 0
// only when the file holds all of it.
TEST_F(BufferedFileStream, WriterShortWritesNeverRepeatBytes)
{
    struct Case {
        const char *name;
        int shortWrite;
        int failWrite;
        // A block fills after 65536 bytes. So 70000 leaves a 4464-byte tail as the second file
        // write, while 100000 and 40000 complete the second block during the second call. With
        // 8-byte pieces the second block fills at piece 16384, and the other 3616 pieces meet a
        // writer that has already failed.
        std::vector<int> pieces; // sizes of successive write calls
    } cases[] = {
        {"no fault", 0, 0, {70000, 5000}},
        {"first block half written", 1, 0, {70000}},
        {"second block half written", 2, 0, {100000, 40000}},
        {"tail half written at close", 2, 0, {70000}},
        {"first block fails", 0, 1, {70000, 10}},
        {"small writes, second block short", 2, 0, std::vector<int>(20000, 8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 200000 bytes cover the largest case, 20000 * 8 = 160000, so data.data() + given stays
        // inside the buffer.
        Bytes data = testutil::randomBytes(200000, 11);
        CountingFile f(path, O_WRONLY | O_CREAT | O_TRUNC);
        f.shortWrite = c.shortWrite;
        f.failWrite = c.failWrite;
        size_t given = 0;
        bool writesOk = true;
        {
            BufferedFileWriter w(&f);
            for (int piece : c.pieces) {
                if (w.write(data.data() + given, piece) != piece)
                    writesOk = false;
                // Advances even after a refused write: given counts what was offered, and later
                // pieces keep their true place in data.
                given += size_t(piece);
            }
            int closed = w.close();
            // Read only after close, because the tail reaches the file there.
            Bytes got = contents();
            // Must stop the test on failure: std::equal below has no end for data and would read
            // past it if the file were longer.
            ASSERT_LE(got.size(), given);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the file is not a prefix of the data";
            // Holds in both directions: success must mean a complete file, and a complete file
            // must not be reported as a failure. A half-written 4464-byte tail, for example, needs
            // an error from close, since the write call had already accepted it.
            EXPECT_EQ(closed == 0 && writesOk, got.size() == given)
                << "close " << closed << ", file " << got.size() << " of " << given;
            if (c.shortWrite == 0 && c.failWrite == 0) {
                EXPECT_EQ(closed, 0);
            } else {
                EXPECT_EQ(closed, -1);
            }
        }
    }
}

} // namespace
