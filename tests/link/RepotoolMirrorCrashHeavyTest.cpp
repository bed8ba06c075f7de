// repotool mirror killed with SIGKILL at random moments, twenty times in a
// row, each run taking up where the killed one stopped: the last run
// completes and both copies are equal.
#include "DeviceRepoFixture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace synctest;

TEST(RepotoolMirrorCrashHeavy, TwentyKillsThenEqual)
{
    testutil::TempDir dir;
    DeviceRepo device(dir.file("device"));
    device.buildStandard();
    auto big = testutil::randomBytes(24 * 1024 * 1024, 5);
    device.put("/large.bin", std::string(big.begin(), big.end()));
    const std::string local = dir.file("local");

    DeviceServer server(device.path());
    ASSERT_GT(server.port(), 0);
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> when(5, 400);
    int killed = 0;
    for (int run = 0; run < 20; run++) {
        ChildProcess mirror(repotool(), {"mirror", local, server.address(), "--computer-id", kComputerId});
        std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
        int status = mirror.stop(SIGKILL);
        killed += status == -SIGKILL;
        ASSERT_TRUE(status == -SIGKILL || status == 0) << "run " << run << " ended with " << status;
    }
    EXPECT_GE(killed, 10) << "too few runs were killed mid-way";

    ChildProcess last(repotool(), {"mirror", local, server.address(), "--computer-id", kComputerId});
    std::string out = last.readRest();
    EXPECT_EQ(last.wait(), 0) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    server.stop();
    expectEqualCopies(device, local, "after twenty kills");
}
