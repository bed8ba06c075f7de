// repotool manifest against repositories made by repotool: the lines equal
// what the store calls hand a device reading both lists from revision 0, a
// removed file shows as a deleted handle revision, and a folder that is not a
// repository is an error.
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Manifest.h"
#include "StoreCalls.h"
#include "TestUtil.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace devlink;
using testutil::runCommand;

namespace {

// Runs the built repotool as a child process on temporary folders and compares its printed text
// with text made in this process. servedManifest opens the same repository itself, asks
// answerStoreCall for both lists and passes the frames through a ListReceiver, so the expected
// text has crossed the wire format before formatManifest writes it. The tool has exited before
// servedManifest opens the folder. The second test needs no repository and looks at exit codes and
// error output.
std::string tool() { return testutil::builtProgram("tools/repotool/repotool"); }

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The manifest a device builds from the two list replies served over the repository.
std::string servedManifest(const std::string &repo)
{
    LocalClientFS fs(repo.c_str());
    LocalSyncIF store(&fs);
    StoreCallHost host;
    // This slot must be filled: a handle list call with no writeKeyVal gets no answer at all.
    host.writeKeyVal = [](uint32_t, const std::string *) { return true; };
    TransferFigures figures;
    StoreCallContext context;
    context.store = &store;
    context.authenticated = true;
    context.figures = &figures;
    context.host = &host;
    // One buffer serves both lists, because each frame is fed to its receiver before the next is
    // built over it.
    std::vector<uint8_t> packet(kMaxFrame);
    const uint8_t revZero[4] = {0, 0, 0, 0};
    ListReceiver chunks(54), handles(61);
    for (ListReceiver *r : {&handles, &chunks}) {
        uint32_t code = r == &chunks ? RPC_GETCHUNKINFO : RPC_GETHANDLEINFO;
        StoreReply reply = answerStoreCall(code, revZero, 4, context, packet.data(), kMaxFrame);
        EXPECT_TRUE(reply.list);
        // EXPECT_TRUE does not stop the function, so this return keeps a null list from being
        // dereferenced; the empty text then fails the caller's comparison.
        if (!reply.list)
            return "";
        while (uint32_t n = reply.list->nextFrame(packet.data(), kMaxFrame))
            r->feed(packet.data(), n);
        EXPECT_EQ(int(r->state()), int(ListReceiver::State::Done));
    }
    return formatManifest(handles.handles, chunks.chunks);
}

TEST(RepotoolManifest, ListsWhatTheStoreServes)
{
    testutil::TempDir dir;
    const std::string repo = dir.file("repo"), password = dir.file("pw"), file = dir.file("f");
    testutil::writeFile(password, "pw\n");
    auto data = testutil::randomBytes(200000, 5);
    testutil::writeFile(file, std::string(data.begin(), data.end()));
    // Puts the program in front of the arguments, so args[1] is the subcommand named in a failure
    // message.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool());
        auto r = runCommand(args);
        EXPECT_EQ(r.exitCode, 0) << args[1] << ": " << r.err;
        return r.out;
    };
    run({"init", repo, "--password-file", password});
    const std::string fresh = run({"manifest", repo});
    EXPECT_EQ(fresh, "handle 0x0000000000000000 1\n");

    run({"put", repo, "/a", file, "--password-file", password});
    // The same bytes go in under both names, so removing /a leaves /b with its content.
    run({"put", repo, "/b", file, "--password-file", password});
    run({"rm", repo, "/a", "--password-file", password});
    const std::string text = run({"manifest", repo});
    std::vector<std::string> got = lines(text);
    // The order is that of plain strings: chunk lines come before handle lines.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << text;
    size_t chunkLines = 0, deleted = 0;
    for (const std::string &l : got) {
        chunkLines += l.rfind("chunk ", 0) == 0;
        // The size test comes first because l.size() - 8 would wrap round on a shorter line and
        // make compare throw.
        deleted += l.size() > 8 && l.compare(l.size() - 8, 8, " deleted") == 0;
    }
    EXPECT_GT(chunkLines, 0u) << text;
    EXPECT_EQ(deleted, 1u) << text;

    // The same lines as a device reading both lists over the store calls,
    // and asking twice changes nothing.
    EXPECT_EQ(servedManifest(repo), text);
    EXPECT_EQ(run({"manifest", repo}), text);
    EXPECT_EQ(runCommand({tool(), "check", repo}).exitCode, 0);
}

TEST(RepotoolManifest, RefusesWhatIsNotARepository)
{
    testutil::TempDir dir;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
    };
    // A folder that cannot be read as a repository ends with 1, a wrong number of folders with 2.
    const Case cases[] = {
        {"empty folder", {"manifest", dir.path()}, 1},
        {"missing folder", {"manifest", dir.file("none")}, 1},
        {"no folder", {"manifest"}, 2},
        {"two folders", {"manifest", dir.path(), dir.path()}, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        // Standard output stays empty on failure, so no partial manifest can be taken for a whole
        // one.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.name << ": " << r.err;
    }
}

} // namespace
