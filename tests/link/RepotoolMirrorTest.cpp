// repotool mirror against devicesim serve: a new copy, an incremental one,
// one with nothing to do, the limit of reads in flight.
#include "DeviceRepoFixture.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace synctest;

namespace {

struct MirrorRun {
    int exitCode = -1;
    std::vector<std::string> lines;
    // Reports after the lists were loaded, -1 left out: one per fetched item.
    size_t fetched() const
    {
        size_t n = 0;
        bool loaded = false;
        for (const std::string &l : lines) {
            if (l == "progress 0.02")
                loaded = true;
            else if (loaded && l.rfind("progress ", 0) == 0 && l != "progress -1")
                n++;
        }
        return n;
    }
};

MirrorRun mirror(const std::string &local, const DeviceServer &server)
{
    auto r = repo({"mirror", local, server.address(), "--computer-id", kComputerId});
    MirrorRun run;
    run.exitCode = r.exitCode;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        run.lines.push_back(line);
    EXPECT_TRUE(r.exitCode == 0 || !r.err.empty() || !run.lines.empty()) << r.err;
    return run;
}

size_t manifestLines(const std::string &text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(RepotoolMirror, NewIncrementalAndEqual)
{
    testutil::TempDir dir;
    DeviceRepo device(dir.file("device"));
    device.buildStandard();
    const std::string local = dir.file("local");

    // A new copy, made with the device's salt.
    MirrorRun first;
    {
        DeviceServer server(device.path());
        first = mirror(local, server);
        server.stop();
        EXPECT_EQ(server.completes, std::vector<long long>{0});
    }
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_FALSE(first.lines.empty());
    EXPECT_EQ(first.lines.front(), "progress 0.01");
    EXPECT_EQ(first.lines.back(), "done");
    EXPECT_EQ(first.lines[first.lines.size() - 2], "progress -1");
    expectEqualCopies(device, local, "new copy");

    // A fourth round on the device: only its items are fetched.
    const std::string before = manifest(device.path());
    auto more = testutil::randomBytes(900000, 99);
    device.put("/fourth.bin", std::string(more.begin(), more.end()));
    device.put("/kept.txt", "kept, and changed\n");
    const std::string after = manifest(device.path());
    MirrorRun second;
    {
        DeviceServer server(device.path());
        second = mirror(local, server);
        server.stop();
    }
    ASSERT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.lines.back(), "done");
    EXPECT_GT(second.fetched(), 0u);
    EXPECT_LE(second.fetched(), manifestLines(after) - manifestLines(before) + 4)
        << "more was fetched than the new round holds";
    EXPECT_LT(second.fetched() * 4, first.fetched());
    expectEqualCopies(device, local, "incremental copy");

    // Equal revisions: nothing to fetch.
    MirrorRun third;
    {
        DeviceServer server(device.path());
        third = mirror(local, server);
        server.stop();
        EXPECT_EQ(server.completes, std::vector<long long>{0});
    }
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_EQ(third.lines, (std::vector<std::string>{"progress 0.01", "progress -1", "done"}));
    EXPECT_EQ(third.fetched(), 0u);
}

// With slow answers the transfer fills its window, and never more than 64
// reads are in flight; the copy is still whole.
TEST(RepotoolMirror, AtMost64ReadsInFlight)
{
    testutil::TempDir dir;
    DeviceRepo device(dir.file("device"));
    device.buildStandard();
    const std::string local = dir.file("local");
    DeviceServer server(device.path(), {"--delay", "3"});
    MirrorRun run = mirror(local, server);
    server.stop();
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_GT(run.fetched(), 64u);
    EXPECT_LE(server.maxInFlight, 64);
    EXPECT_GT(server.maxInFlight, 8) << "the reads were not pipelined";
    expectEqualCopies(device, local, "slow device");
}
