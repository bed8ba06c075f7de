/*
 * Checks a file object that wraps a Unix descriptor, using real temporary files and pipes. The
 * fixture writes a 16-byte file before a test runs, and file objects come either from the file
 * system object or straight from a descriptor. Plain transfers are judged by their return value,
 * errno and log text together. Asynchronous reads go through two steps: a request hands out a
 * token, and a later wait on that token does the seek and the read.
 */
#include "LocalClientFS.h"
#include "LocalClientFile.h"
#include "Log.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// The descriptor that opendir itself holds is listed too, so the result is one higher than the
// caller's own count. The surplus is the same in two calls, which is why tests compare differences
// and not the number itself.
int openDescriptorCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

class LocalClientFileTest : public ::testing::Test {
protected:
    void SetUp() override { testutil::writeFile(tmp.file("data"), "0123456789abcdef"); }
    // Covers a body that leaves logOf by an exception. After a normal run the log is already
    // closed here, or was not opened at all, so closeLogFile has to accept both.
    void TearDown() override { closeLogFile(); }

    std::unique_ptr<ClientFile> openData(int flags = O_RDWR)
    {
        return std::unique_ptr<ClientFile>(fs.open("data", flags, 0));
    }

    // Runs `body` with the log open and returns what it wrote.
    std::string logOf(const std::function<void()> &body)
    {
        // The error table below calls this once per case and compares the whole text, so it relies
        // on an open starting with an empty log. Closing before the read makes sure buffered lines
        // have reached the file.
        openLogFile(logDir.path().c_str());
        body();
        closeLogFile();
        return testutil::readFile(logDir.file("debug.log"));
    }

    testutil::TempDir tmp;
    testutil::TempDir logDir;
    // Must stay below tmp: members are initialised in declaration order, and this one needs the
    // folder's path.
    LocalClientFS fs{tmp.path().c_str()};
};

TEST_F(LocalClientFileTest, ReadWriteAndSeek)
{
    std::unique_ptr<ClientFile> file(fs.create("new", 0, 0644));
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> data = testutil::randomBytes(100000, 1);
    EXPECT_EQ(file->write(data.data(), data.size()), 100000);
    EXPECT_EQ(file->lseek(0, SEEK_CUR), 100000u);
    EXPECT_EQ(file->lseek(0, SEEK_END), 100000u);
    EXPECT_EQ(file->lseek(10, SEEK_SET), 10u);
    std::vector<uint8_t> back(200000);
    // The request for 200000 bytes starts at position 10, so 99990 are left to deliver and the
    // result is short without being an error.
    EXPECT_EQ(file->read(back.data(), back.size()), 100000 - 10);
    EXPECT_TRUE(std::equal(data.begin() + 10, data.end(), back.begin()));
    // The offset parameter is unsigned, but a wrapped negative still works as a signed distance:
    // -5 from the end of 100000 bytes gives 99995.
    EXPECT_EQ(file->lseek(uint64_t(-5), SEEK_END), 100000u - 5);
    EXPECT_EQ(file->flush(), 0);
    // Cleared first so that EINVAL can only come from the seek to a negative position.
    errno = 0;
    EXPECT_EQ(file->lseek(uint64_t(-1), SEEK_SET), uint64_t(-1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file->close(), 0);
}

TEST_F(LocalClientFileTest, ShortReadAtEndKeepsErrnoThenReadsZero)
{
    testutil::writeFile(tmp.file("four"), "abcd");
    std::unique_ptr<ClientFile> file(fs.open("four", O_RDONLY, 0));
    ASSERT_NE(file, nullptr);
    char buf[10];
    std::string log = logOf([&] {
        // EXDEV is a marker that reading a regular file does not produce. Finding it again
        // afterwards shows that a short read and a read at the end both leave errno as the caller
        // had it.
        errno = EXDEV;
        EXPECT_EQ(file->read(buf, 10), 4);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_EQ(file->read(buf, 10), 0);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_EQ(file->read(buf, 0), 0);
    });
    EXPECT_EQ(log, ""); // end of file is not an error
}

TEST_F(LocalClientFileTest, ReadAndWriteLoopOverShortTransfers)
{
    // A pipe hands over whatever is there, so a single system call could return just the first 3
    // bytes. The pieces of 3, 4 and 3 bytes add up to the 10 requested, and the pauses make it
    // likely that the reader has to loop.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    LocalClientFile reader(fds[0]);
    LocalClientFile writer(fds[1]);
    std::thread feeder([&] {
        for (const char *piece : {"abc", "defg", "hij"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(writer.write(piece, strlen(piece)), int(strlen(piece)));
        }
    });
    char buf[10];
    EXPECT_EQ(reader.read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    feeder.join();

    // A write larger than the pipe holds is finished by the loop while a reader drains it.
    std::vector<uint8_t> big = testutil::randomBytes(1 << 20, 2), got(big.size());
    // The reader needs its own thread: 1 MiB does not fit in a pipe of default size, so a write
    // with nobody draining it would block for good.
    std::thread drain([&] { EXPECT_EQ(reader.read(got.data(), got.size()), int(got.size())); });
    EXPECT_EQ(writer.write(big.data(), big.size()), int(big.size()));
    drain.join();
    EXPECT_EQ(got, big);
}

// Each case builds a descriptor and a transfer that stops with an error.
struct ErrorCase {
    const char *name;
    bool isWrite;
    size_t length;
    std::function<int()> makeFd; // the file takes it over
    int expectedErrno;           // of a call that transferred nothing
    bool partial;                // some bytes are transferred before the error
};

TEST_F(LocalClientFileTest, ErrorsAreLoggedAndPartialTransfersKeepErrno)
{
    // Returns the read end and passes the write end out through other. The write end has to stay
    // open during the transfer, because an empty pipe without a writer reads as end of file (0)
    // instead of failing with EAGAIN.
    auto nonBlockingPipeWithData = [](const char *data, int *other) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        EXPECT_EQ(write(fds[1], data, strlen(data)), ssize_t(strlen(data)));
        *other = fds[1];
        return fds[0];
    };
    // Set by the pipe cases while they build their descriptor. It stays -1 for the others, which
    // tells the loop that there is no second end to close.
    int otherEnd = -1;
    const ErrorCase cases[] = {
        {"read runs dry", false, 10, [&] { return nonBlockingPipeWithData("abcd", &otherEnd); }, 0, true},
        {"read of nothing available", false, 10, [&] { return nonBlockingPipeWithData("", &otherEnd); }, EAGAIN,
         false},
        {"read of a folder", false, 10, [&] { return ::open(tmp.path().c_str(), O_RDONLY); }, EISDIR, false},
        {"write fills the pipe", true, 1 << 20,
         [&] {
             int fds[2];
             EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
             // Kept open so that a full pipe answers EAGAIN. With the read end closed, the write
             // would raise SIGPIPE instead.
             otherEnd = fds[0];
             return fds[1];
         },
         0, true},
        {"write to a read-only file", true, 5, [&] { return ::open(tmp.file("data").c_str(), O_RDONLY); }, EBADF,
         false},
    };
    std::vector<uint8_t> buffer(1 << 20, 'w');
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = c.makeFd();
        ASSERT_GE(fd, 0);
        int result = 0, errnoAfter = 0;
        std::string log = logOf([&] {
            LocalClientFile file(fd);
            errno = EXDEV;
            result = c.isWrite ? file.write(buffer.data(), c.length) : file.read(buffer.data(), c.length);
            // Copied at once, since the file's destructor and the closing of the log run next and
            // may change errno.
            errnoAfter = errno;
        });
        if (otherEnd >= 0)
            close(otherEnd);
        // Without the reset, the next case without a pipe would close this number again, and by
        // then it could belong to another descriptor.
        otherEnd = -1;

        int count = c.partial ? result : 0;
        if (c.partial) {
            EXPECT_GT(result, 0);
            EXPECT_LT(size_t(result), c.length);
            EXPECT_EQ(errnoAfter, EXDEV);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errnoAfter, c.expectedErrno);
        }
        // A partial transfer hides the error from the caller but not from the log. When a read of
        // 10 gets "abcd" and runs dry, the caller sees 4 and its old errno, while the log says
        // 4/10 with the text for EAGAIN.
        int loggedErrno = c.partial ? EAGAIN : c.expectedErrno;
        char expected[256];
        snprintf(expected, sizeof(expected),
                 "ERROR: LocalClientFile::%s - failed to %s all the data (handle %d): %d/%ld: %s\n",
                 c.isWrite ? "write" : "read", c.isWrite ? "write" : "read", fd, count, long(c.length),
                 strerror(loggedErrno));
        EXPECT_EQ(log, expected);
    }
}

// Exists so that SIGUSR1 interrupts a system call; the default action would end the process.
void ignoreSignal(int) {}

TEST_F(LocalClientFileTest, InterruptedReadIsNotRetried)
{
    struct sigaction action, old;
    memset(&action, 0, sizeof(action));
    action.sa_handler = ignoreSignal; // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    LocalClientFile reader(fds[0]);
    std::atomic<bool> done{false};
    // Taken here and not inside the thread, where it would name the interrupter instead of the
    // thread blocked in the read.
    pthread_t self = pthread_self();
    // Signals are repeated every 20 ms because one that arrives before the read blocks has no
    // effect on it. The flag ends the loop once the read has returned.
    std::thread interrupter([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done)
                pthread_kill(self, SIGUSR1);
        }
    });
    char buf[10];
    int result = 0;
    std::string log = logOf([&] {
        errno = 0;
        result = reader.read(buf, 10); // blocks after "abc" until a signal arrives
        done = true;
    });
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Closed this late on purpose: with the write end gone, the read would end after "abc" at end
    // of file and no signal would be involved.
    close(fds[1]);

    EXPECT_EQ(result, 3);
    EXPECT_EQ(errno, 0);
    EXPECT_NE(log.find("3/10: Interrupted system call"), std::string::npos) << log;
}

TEST_F(LocalClientFileTest, ClosedFileAnswersMinusOneToEverything)
{
    std::unique_ptr<ClientFile> file = openData();
    ASSERT_NE(file, nullptr);
    // Requested before the close, so the wait below is refused because the file is closed and not
    // because the token is unknown.
    int token = file->areadReq(0, 4);
    ASSERT_GT(token, 0);
    EXPECT_EQ(file->close(), 0);

    char buf[16] = {};
    struct Case {
        const char *name;
        // The common signed type lets lseek's unsigned all-ones result compare equal to -1 like
        // the int results.
        std::function<int64_t()> call;
    } cases[] = {
        {"read", [&] { return int64_t(file->read(buf, 4)); }},
        {"write", [&] { return int64_t(file->write("x", 1)); }},
        {"lseek", [&] { return int64_t(file->lseek(0, SEEK_SET)); }},
        {"close", [&] { return int64_t(file->close()); }},
        {"flush", [&] { return int64_t(file->flush()); }},
        {"areadReq", [&] { return int64_t(file->areadReq(0, 4)); }},
        {"areadRspWait", [&] { return int64_t(file->areadRspWait(token, buf)); }},
        {"areadRspAvail", [&] { return int64_t(file->areadRspAvail(token)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(testutil::readFile(tmp.file("data")), "0123456789abcdef");
}

TEST_F(LocalClientFileTest, DestroyingAnOpenFileClosesItsDescriptor)
{
    int before = openDescriptorCount();
    ClientFile *file = fs.open("data", O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(openDescriptorCount(), before + 1);
    delete file;
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(LocalClientFileTest, AsyncReadsAreServedAtTheirOffsetsInAnyOrder)
{
    std::unique_ptr<ClientFile> file = openData(O_RDONLY);
    ASSERT_NE(file, nullptr);
    struct Case {
        long offset;
        size_t length;
        int expected;
        const char *bytes;
    } cases[] = {
        {0, 4, 4, "0123"},
        {10, 6, 6, "abcdef"},
        {12, 10, 4, "cdef"}, // runs past the end
        {16, 4, 0, ""},      // at the end
        {100, 4, 0, ""},     // beyond it
        {5, 1, 1, "5"},
    };
    std::vector<int> tokens;
    for (const Case &c : cases)
        tokens.push_back(file->areadReq(c.offset, c.length));
    EXPECT_EQ(tokens, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Nothing has been read yet: the position is untouched.
    EXPECT_EQ(file->lseek(0, SEEK_CUR), 0u);

    // Waits run from the last token to the first, which shows that a result depends on its token
    // and not on request order. The test before the decrement lets the unsigned index reach 0 and
    // stop.
    for (size_t i = tokens.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        EXPECT_EQ(file->areadRspAvail(tokens[i]), 1);
        char buf[16];
        // The filler reveals a write past the returned length: after a read of n bytes, buf[n]
        // must still be '#'.
        memset(buf, '#', sizeof(buf));
        int n = file->areadRspWait(tokens[i], buf);
        ASSERT_EQ(n, c.expected);
        EXPECT_EQ(std::string(buf, size_t(n)), c.bytes);
        EXPECT_EQ(buf[n], '#');
        // The wait moved the file position like a seek and a read.
        if (c.offset <= 16) {
            EXPECT_EQ(file->lseek(0, SEEK_CUR), uint64_t(c.offset) + uint64_t(n));
        }
    }
    // Availability is answered for any token while the file is open.
    EXPECT_EQ(file->areadRspAvail(12345), 1);
}

TEST_F(LocalClientFileTest, ATokenServesOneWait)
{
    std::unique_ptr<ClientFile> file = openData(O_RDONLY);
    ASSERT_NE(file, nullptr);
    char buf[4];
    int token = file->areadReq(2, 2);
    EXPECT_EQ(file->areadRspWait(token, buf), 2);
    // The first wait used the token up. Numbers that were not handed out, such as 0 and 777, get
    // the same answer.
    EXPECT_EQ(file->areadRspWait(token, buf), -1);
    EXPECT_EQ(file->areadRspWait(0, buf), -1);
    EXPECT_EQ(file->areadRspWait(777, buf), -1);
    // A request whose offset cannot be sought to fails and is used up all the same.
    int bad = file->areadReq(-5, 2);
    errno = 0;
    EXPECT_EQ(file->areadRspWait(bad, buf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file->areadRspWait(bad, buf), -1);
}

// The next token is the last one plus one, going from 0x7fffffff back to 1 and passing over
// numbers still waiting. With 1 to 3 outstanding and the last token at 0x7fffffff, the search
// wraps to 1, skips 2 and 3 as well, and gives 4, then 5.
TEST_F(LocalClientFileTest, TokensWrapAfterTheLargestAndSkipOutstandingOnes)
{
    struct Case {
        const char *name;
        std::vector<long> outstandingBefore; // requests made first, left waiting
        int lastToken;                       // then the table continues from here
        std::vector<int> expected;
    } cases[] = {
        {"plain wrap", {}, 0x7ffffffe, {0x7fffffff, 1, 2}},
        {"1 still outstanding", {0}, 0x7ffffffe, {0x7fffffff, 2, 3}},
        {"1 to 3 outstanding", {0, 0, 0}, 0x7fffffff, {4, 5}},
        {"skips in the middle", {0, 0, 0}, 1, {4}},
        {"largest outstanding", {}, 0x7ffffffd, {0x7ffffffe, 0x7fffffff}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cast reaches requestTable, which lets the test jump near the largest token instead
        // of making two billion requests.
        std::unique_ptr<LocalClientFile> file(static_cast<LocalClientFile *>(fs.open("data", O_RDONLY, 0)));
        ASSERT_NE(file, nullptr);
        for (long offset : c.outstandingBefore)
            file->areadReq(offset, 1);
        file->requestTable().setLastToken(c.lastToken);
        std::vector<int> got;
        for (size_t i = 0; i < c.expected.size(); i++)
            got.push_back(file->areadReq(0, 1));
        EXPECT_EQ(got, c.expected);
        // The wrapped tokens work like any other.
        char buf[1];
        EXPECT_EQ(file->areadRspWait(got.back(), buf), 1);
        EXPECT_EQ(buf[0], '0');
    }
}

TEST_F(LocalClientFileTest, DestroyingAFileWithOutstandingRequestsLeaksNothing)
{
    // Checked by the leak sanitizer in sanitizer builds.
    for (bool closeFirst : {false, true}) {
        ClientFile *file = fs.open("data", O_RDONLY, 0);
        ASSERT_NE(file, nullptr);
        // Offsets stay inside the 16-byte file and no request is waited for, so freeing them is
        // left to close or to the destructor. Tokens starting at 1 in both rounds show that
        // numbering belongs to the file object.
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(file->areadReq(i % 16, 4), i + 1);
        if (closeFirst) {
            EXPECT_EQ(file->close(), 0);
        }
        delete file;
    }
}

} // namespace
