// devicesim serve as the computer meets it: a real process on loopback over a
// repository made with repotool, driven by devicesim call. Faults of the
// serve command are tested with the clients that meet them.
#include "DeviceSimServer.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The one computer id on both sides: serve gets it as --computer-id and call presents it as
// --guid, so the device meets the computer it was started for.
const std::string kComputer = "6a1f0c2e-9b4d-4e7a-8c3f-2d5e7a9b1c04";

// Each test gets its own folder with a password file, a wrong one and a repository holding one
// file. The server is left to the tests, since they start it with different options and one runs
// devicesim without it.
class DeviceSimServe : public ::testing::Test {
protected:
    void SetUp() override
    {
        repo_ = dir_.file("repo");
        password_ = dir_.file("pw");
        testutil::writeFile(password_, "secret\n");
        testutil::writeFile(dir_.file("wrong"), "guess\n");
        auto data = testutil::randomBytes(150000, 3);
        testutil::writeFile(dir_.file("f"), std::string(data.begin(), data.end()));
        repotool({"init", repo_, "--password-file", password_});
        repotool({"put", repo_, "/a", dir_.file("f"), "--password-file", password_});
    }

    // Takes args by value because the program's path is put in front. The ASSERT leaves only this
    // helper, so SetUp goes on to its next command, but googletest then skips the test body.
    void repotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), testutil::builtProgram("tools/repotool/repotool"));
        auto r = testutil::runCommand(args);
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    // One connection of devicesim call; its output lines.
    std::vector<std::string> call(const std::vector<std::string> &steps, const std::string &password)
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/devicesim/devicesim"), "call",
                                         "127.0.0.1:" + std::to_string(server_.port()), "--guid", kComputer,
                                         "--password-file", password};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto r = testutil::runCommand(argv);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. A refused
        // password also has to exit with 0: it shows only as "auth wrong" in the output.
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testutil::TempDir dir_;
    std::string repo_, password_;
    // Declared after dir_, so it is destroyed first, while the folder with its repository still
    // exists.
    testutil::DeviceSimServer server_;
};

TEST_F(DeviceSimServe, AdmitsTheComputerByItsRecordAgainAndAgain)
{
    ASSERT_TRUE(server_.start(repo_, kComputer, {}, dir_.path())) << server_.output();
    struct Case {
        const char *name;
        std::string password;
        std::vector<std::string> steps;
        std::vector<std::string> expected;
    };
    // The record stays status 0 until the outcome; a refused password ends it
    // and the device makes it again for the next connection.
    const Case cases[] = {
        {"before the outcome", password_, {"ready", "call:1"}, {"ready 0", "0 1"}},
        {"password checked", password_, {"ready", "auth", "call:1", "call:4"}, {"ready 0", "auth ok", "41 2", "44 0"}},
        {"wrong password", dir_.file("wrong"), {"ready", "auth", "call:1"}, {"ready 0", "auth wrong", "0 1"}},
        {"admitted again", password_, {"ready", "auth", "call:2", "complete:0"},
         {"ready 0", "auth ok", "42 2", "93 0"}},
    };
    // The order of the cases matters: one server takes all four connections, and the last shows
    // that the wrong password before it did not shut the computer out.
    for (const Case &c : cases)
        EXPECT_EQ(call(c.steps, c.password), c.expected) << c.name << "\n" << server_.output();
    EXPECT_TRUE(server_.waitForLine("complete 0")) << server_.output();
    // Stopped before the counts are compared, so that no later frame can change them.
    EXPECT_EQ(0, server_.stop());
    // 2 + 4 + 5 (salt, auth call, outcome) + 6 frames; the outcomes get no reply.
    EXPECT_EQ(server_.receivedFrames(), 2 + 6 + 5 + 6) << server_.output();
    // One less than received for each case with auth, as its outcome gets no reply: the second
    // case sends ready, three auth frames and two calls, 6 in all, and gets 5 back. Over the four
    // cases that is 19 received and 16 served.
    EXPECT_EQ(server_.servedReplies(), 2 + 5 + 4 + 5) << server_.output();
    EXPECT_EQ(server_.maxInFlight(), 1) << server_.output();
}

TEST_F(DeviceSimServe, DirectServesTheSameCallsWithoutTheFaultLayer)
{
    ASSERT_TRUE(server_.start(repo_, kComputer, {"--direct"}, dir_.path())) << server_.output();
    // The same steps and lines as the first case of the test above. The expected vector stands in
    // parentheses because the macro would otherwise split it at the comma inside the braces.
    EXPECT_EQ(call({"ready", "call:1"}, password_), (std::vector<std::string>{"ready 0", "0 1"}));
    // The search below proves an absence, so it needs the output of a server that has ended;
    // earlier it could pass just because the line had not been printed yet.
    EXPECT_EQ(0, server_.stop());
    // The server itself listened: nothing in between counted frames.
    EXPECT_EQ(server_.output().find("received"), std::string::npos) << server_.output();
}

TEST_F(DeviceSimServe, RefusesWhatItCannotServe)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string error; // the start of stderr's error line
    };
    // serve answers a bad command line with its usage (exit 2); the
    // subcommands that call the computer with one error line (exit 1).
    const std::string to = "127.0.0.1:9";
    // The first case is a well-formed command line that fails on the folder, hence exit 1 from
    // serve. A stall value is checked in parts: "3,x" is reported as 'x' alone, and "1," leaves an
    // empty second part, so nothing follows the colon in its message.
    const Case cases[] = {
        {"not a repository", {"serve", dir_.path(), "--computer-id", kComputer}, 1, "not a repository"},
        {"no computer id", {"serve", repo_}, 2, "--computer-id wants a GUID"},
        {"id not a GUID", {"serve", repo_, "--computer-id", "me"}, 2, "--computer-id wants a GUID"},
        {"bad number", {"serve", repo_, "--computer-id", kComputer, "--delay", "x"}, 2,
         "--delay wants a number, not 'x'"},
        {"bad stall seconds", {"serve", repo_, "--computer-id", kComputer, "--stall-after", "3,x"}, 2,
         "--stall-after wants a number, not 'x'"},
        {"no value", {"serve", repo_, "--computer-id", kComputer, "--delay"}, 2, "--delay needs a value"},
        {"unknown option", {"serve", repo_, "--computer-id", kComputer, "--slow"}, 2, "unknown option --slow"},
        {"two repositories", {"serve", repo_, repo_, "--computer-id", kComputer}, 2, "one repository only"},
        {"direct with a fault", {"serve", repo_, "--computer-id", kComputer, "--direct", "--delay", "5"}, 2,
         "--direct takes no fault options"},
        {"session without a port", {"session", repo_, "127.0.0.1", "--computer-id", kComputer}, 1,
         "HOST:PORT expected"},
        {"session bad number", {"session", repo_, to, "--computer-id", kComputer, "--conn", "x"}, 1,
         "not a number: x"},
        {"session bad stall seconds", {"session", repo_, to, "--computer-id", kComputer, "--stall-after", "1,"}, 1,
         "not a number: "},
        {"session no value", {"session", repo_, to, "--computer-id"}, 1, "--computer-id needs a value"},
        {"session has no --port", {"session", repo_, to, "--computer-id", kComputer, "--port", "5"}, 1,
         "unknown option --port"},
        {"session without an id", {"session", repo_, to, "--guid", kComputer}, 1, "--computer-id ID is required"},
        {"sync-back has no faults", {"sync-back", repo_, to, "--delay", "5"}, 1, "unknown option --delay"},
        {"call without a port", {"call", "127.0.0.1", "ready"}, 1, "HOST:PORT expected"},
        {"call no value", {"call", to, "--from"}, 1, "--from needs a value"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{testutil::builtProgram("tools/devicesim/devicesim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testutil::runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        // rfind from position 0 can match only at the start, so this is a prefix test: 0 when
        // stderr opens with the error, npos otherwise. Text after it, such as the usage, is not
        // compared.
        EXPECT_EQ(r.err.rfind("error: " + c.error, 0), 0u) << c.name << ": " << r.err;
    }
}

} // namespace
