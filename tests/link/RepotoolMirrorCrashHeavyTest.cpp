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
    DeviceRepo device(*SharedDevice::get().device, dir.file("device"));
    auto big = testutil::randomBytes(24 * 1024 * 1024, 5);
    device.put("/large.bin", std::string(big.begin(), big.end()));
    const std::string local = dir.file("local");

    DeviceServer server(device.path());
    ASSERT_GT(server.port(), 0);
    // Some runs die while they start; the others after a random number of
    // items were stored, in the middle of the transfer.
    std::mt19937 rng(20261217);
    int killed = 0;
    for (int run = 0; run < 20; run++) {
        ChildProcess mirror(repotool(), {"mirror", local, server.address(), "--computer-id", kComputerId});
        if (rng() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 30));
        } else {
            int items = 1 + int(rng() % 40);
            bool loaded = false;
            std::string line;
            while (items > 0 && mirror.readLine(&line, 20000)) {
                if (line == "progress 0.02")
                    loaded = true;
                else if (loaded && line.rfind("progress ", 0) == 0)
                    items--;
            }
        }
        int status = mirror.stop(SIGKILL);
        killed += status == -SIGKILL;
        ASSERT_TRUE(status == -SIGKILL || status == 0) << "run " << run << " ended with " << status;
    }
    // Once a run got through, the next ones have nothing to do and end first.
    EXPECT_GE(killed, 15) << "too few runs were killed mid-way";

    ChildProcess last(repotool(), {"mirror", local, server.address(), "--computer-id", kComputerId});
    std::string out = last.readRest();
    EXPECT_EQ(last.wait(), 0) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    server.stop();
    expectEqualCopies(device, local, "after twenty kills");
}
