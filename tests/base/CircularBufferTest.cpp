// The byte ring (capacity fully usable, wrap-around, refusing pushes) and the
// socket helpers' error paths.
#include "CircularBuffer.h"
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

TEST(CircularBuffer, TheWholeCapacityIsUsableAndCopiesWrap)
{
    // Eight bytes fit into a capacity of 8, so no place is given up to tell a full ring from an
    // empty one.
    CircularBuffer ring(8);
    EXPECT_TRUE(ring.push("abcdefgh", 8));
    EXPECT_TRUE(ring.isFull());
    EXPECT_FALSE(ring.push("i", 1));
    EXPECT_EQ(ring.bytesAllocated(), 8u);
    // Removing "abc" frees the front, and "xyz" then goes there. The stored bytes now wrap, and
    // peek has to join both parts in order.
    EXPECT_EQ(ring.remove(3), 3u);
    EXPECT_TRUE(ring.push("xyz", 3));
    char out[10] = {};
    EXPECT_EQ(ring.peek(out, 10), 8u);
    EXPECT_EQ(std::string(out, 8), "defghxyz");
    // The offset counts from the oldest byte: 8 stored minus 5 skipped leaves 3.
    EXPECT_EQ(ring.peekAt(5, out, 10), 3u);
    EXPECT_EQ(std::string(out, 3), "xyz");
    EXPECT_EQ(ring.remove(100), 8u);
    EXPECT_TRUE(ring.isEmpty());
}

TEST(CircularBuffer, ManyPushesAndRemovalsMatchAModel)
{
    CircularBuffer ring(8);
    std::string model;
    // A fixed seed gives the same steps in each run, so a failing step number can be reached
    // again.
    std::mt19937 random(7);
    char next = 'a';
    for (int step = 0; step < 10000; step++) {
        if (random() % 2) {
            uint32_t n = random() % 6;
            // The letters go on through the alphabet from push to push, so lost, doubled or
            // swapped bytes differ from the model.
            std::string data;
            for (uint32_t i = 0; i < n; i++)
                data += next = char('a' + (next - 'a' + 1) % 26);
            // A push is all or nothing. With 6 bytes stored, 3 more would make 9, so the ring must
            // refuse them and stay unchanged.
            bool fits = model.size() + n <= 8;
            ASSERT_EQ(ring.push(data.data(), n), fits) << "step " << step;
            if (fits)
                model += data;
        } else {
            uint32_t n = random() % 6;
            uint32_t removed = ring.remove(n);
            ASSERT_EQ(removed, std::min<size_t>(n, model.size())) << "step " << step;
            model.erase(0, removed);
        }
        ASSERT_EQ(ring.bytesAllocated(), model.size()) << "step " << step;
        char out[8];
        ASSERT_EQ(ring.peek(out, 8), model.size());
        ASSERT_EQ(std::string(out, model.size()), model) << "step " << step;
        uint32_t length = 0;
        // Wrapped data lies in two stretches, so the region may be shorter than the total but not
        // longer.
        ring.readRegion(length);
        ASSERT_LE(length, model.size());
    }
}

TEST(SocketUtils, AFailedConnectLeavesTheSocketToItsOwner)
{
    // A port nobody listens on: bind one, close it.
    int probe = listenTcp("127.0.0.1", 0, 1);
    ASSERT_GE(probe, 0);
    // The port has to be read while the socket is still open.
    uint16_t port = localPort(probe);
    close(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Cleared so that the value checked below comes from the connect.
    errno = 0;
    EXPECT_EQ(connect_timeout(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to), 5, false), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the socket must still be open for its owner to close once";
    EXPECT_EQ(close_socket(fd, false), 0);
}

TEST(SocketUtils, ReceiveWithoutRetriesTriesOnce)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // 20 milliseconds, so that a receive with no data ends instead of blocking.
    timeval timeout{0, 20000};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint8_t buffer[4];
    EXPECT_EQ(recvfrom_timeout_blk(fds[0], buffer, 4, 0, nullptr, 0), -1);
    ASSERT_EQ(write(fds[1], "ok", 2), 2);
    // Two of the four bytes asked for are enough to return.
    EXPECT_EQ(recvfrom_timeout_blk(fds[0], buffer, 4, 0, nullptr, 3), 2);
    close(fds[0]);
    close(fds[1]);
}
