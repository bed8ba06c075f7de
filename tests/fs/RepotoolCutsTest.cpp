// repotool cuts FILE: leaf ends of a sequential write, one per line.
#include "ChunkingFixture.h"
#include "SequentialChunker.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

namespace {

using testutil::runCommand;

// Runs the built repotool as a child process and checks that its cuts command prints the end
// offset of each leaf. The expected text is written out by hand or comes from lines(), which
// formats what SequentialChunker::leafEnds returns for the same bytes, so the program and the
// chunking code are held to one answer. The error test separates exit code 1, for input that
// cannot be read, from 2, for wrong arguments.
std::string repotool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

std::string lines(const std::vector<uint64_t> &ends)
{
    std::string out;
    for (uint64_t e : ends)
        out += std::to_string(e) + "\n";
    return out;
}

TEST(RepotoolCutsTest, PrintsTheLeafEnds)
{
    testutil::TempDir dir;
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        std::string expected; // empty: compare with the chunking code
    };
    // Cuts at 4000 and 9000 in 10000 bytes leave a tail of 1000, whose end is the input size,
    // 10000.
    const Case cases[] = {
        {"empty", {}, ""},
        {"smaller than the minimum leaf", testutil::randomBytes(1000, 1), "1000\n"},
        {"with a cut and a short tail", chunking::bytesWithCuts(10000, {4000, 9000}), "4000\n9000\n10000\n"},
        {"random 1 MiB", testutil::randomBytes(1 << 20, 2), ""},
        {"random 9 MiB", testutil::randomBytes(9 << 20, 3), ""},
    };
    for (const Case &c : cases) {
        std::string path = dir.file("input");
        testutil::writeFile(path, std::string(c.data.begin(), c.data.end()));
        std::string want = c.expected;
        // For the empty input an empty expectation is the real answer, no lines at all, so it is
        // not replaced.
        if (want.empty() && !c.data.empty())
            want = lines(SequentialChunker::leafEnds(c.data.data(), c.data.size()));
        // The empty string leaves the option out. The leaf ends must not depend on how the input
        // is split into writes.
        for (const char *writeSize : {"", "4096", "1000003"}) {
            std::vector<std::string> argv = {repotool(), "cuts", path};
            if (*writeSize)
                argv.insert(argv.end(), {"--write-size", writeSize});
            testutil::CommandResult r = runCommand(argv);
            EXPECT_EQ(r.exitCode, 0) << c.name << " " << r.err;
            EXPECT_EQ(r.out, want) << c.name << " write size " << writeSize;
        }
    }
}

TEST(RepotoolCutsTest, Errors)
{
    testutil::TempDir dir;
    testutil::CommandResult missing = runCommand({repotool(), "cuts", dir.file("absent")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("error:"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");

    testutil::CommandResult folder = runCommand({repotool(), "cuts", dir.path()});
    EXPECT_EQ(folder.exitCode, 1) << folder.err;

    EXPECT_EQ(runCommand({repotool(), "cuts"}).exitCode, 2);
    testutil::writeFile(dir.file("f"), "abc");
    EXPECT_EQ(runCommand({repotool(), "cuts", dir.file("f"), "--write-size", "0"}).exitCode, 2);
    EXPECT_EQ(runCommand({repotool(), "cuts", dir.file("f"), "--write-size", "x"}).exitCode, 2);
}

} // namespace
