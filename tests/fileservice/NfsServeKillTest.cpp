// repotool nfs-serve killed (strace injects SIGKILL at its Nth write) while
// libnfs's nfs-cp writes and commits a 12 MiB file: repair then succeeds,
// check --level 2 is clean, and every file of every closed revision reads
// back (the revisions closed before the kill unchanged).
#include "ClientFile.h"
#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NFSEntry.h"
#include "NFSFileAttrib.h"
#include "RootKeyCheck.h"
#include "Spawn.h"
#include "SyncFS.h"
#include "RevisionTree.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using testutil::runCommand;

namespace nfsservekill {

const std::string kPassword = "kill password\n";

std::string repotoolPath()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

using Tree = testutil::RevisionTree;

// Every closed revision by number, read through a read-only store.
bool readClosedRevisions(const std::string &repo, std::map<uint32_t, Tree> *out, std::string *error)
{
    LocalClientFS folder(repo.c_str());
    LocalSyncIF store(&folder, LocalSyncIF::Mode::ReadOnly);
    EncryptionDomain domain;
    if (!store.isUsable() || deriveAccountKey(&store, "kill password", &domain) != KeyCheck::Fits) {
        *error = "cannot open " + repo + " read-only";
        return false;
    }
    for (uint32_t rev = std::max(1u, store.getOldestRevID()); rev <= store.getClosedRevID(); rev++) {
        SyncFS fs(&store, &domain);
        if (!fs.isValid() || !fs.setActiveRevID(rev)) {
            *error = "cannot open revision " + std::to_string(rev);
            return false;
        }
        if (!testutil::readRevisionTree(fs, "/", &(*out)[rev], error)) {
            *error = "revision " + std::to_string(rev) + ": " + *error;
            return false;
        }
    }
    return true;
}

testutil::CommandResult repotool(const std::string &command, const std::string &repo,
                                 std::vector<std::string> more = {})
{
    std::vector<std::string> argv{repotoolPath(), command, repo};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), {"--password-file", repo + ".password"});
    return runCommand(argv);
}

// A fresh repository with a few files in a few revisions.
void makeBaseRepository(const std::string &repo)
{
    testutil::writeFile(repo + ".password", kPassword);
    auto init = runCommand({repotoolPath(), "init", repo, "--flags", "0x82", "--password-file", repo + ".password"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    const std::string src = repo + ".src";
    const std::vector<std::pair<std::string, std::string>> files{
        {"/keep.bin", [] {
             auto b = testutil::randomBytes(40000, 31);
             return std::string(b.begin(), b.end());
         }()},
        {"/notes.txt", "a note written before the server ran\n"}};
    ASSERT_EQ(repotool("mkdir", repo, {"/dir"}).exitCode, 0);
    for (const auto &[path, content] : files) {
        testutil::writeFile(src, content);
        auto put = repotool("put", repo, {path, src});
        ASSERT_EQ(put.exitCode, 0) << path << ": " << put.err;
    }
    std::filesystem::remove(src);
}

void copyRepository(const std::string &from, const std::string &to)
{
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(from + ".password", to + ".password");
}

int openPidFd(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

// The first child of a process (strace's tracee), or -1.
pid_t firstChildOf(pid_t pid)
{
    std::istringstream in(testutil::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                             "/children"));
    pid_t child = -1;
    in >> child;
    return child;
}

// nfs-serve on `repo` under strace (writes traced into `trace`, and with
// killAt > 0 a SIGKILL injected at that write) while nfs-cp copies `source`
// in. Without a kill the server is stopped with SIGTERM once nfs-cp is done;
// with one, nfs-cp is ended once the server died. Returns whether the server
// died of the injected kill while nfs-cp was still running.
bool serveWhileCopying(const std::string &repo, const std::string &source, const std::string &trace, int killAt,
                       std::string *error)
{
    std::vector<std::string> argv{"strace", "-f", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                  "trace=write"};
    if (killAt > 0)
        argv.insert(argv.end(), {"-e", "inject=write:signal=KILL:when=" + std::to_string(killAt)});
    argv.insert(argv.end(), {repotoolPath(), "nfs-serve", repo, "--password-file", repo + ".password", "--port", "0",
                             "--allow", "127.0.0.1"});
    int port = 0;
    const pid_t server = testutil::spawnServer(argv, port, 60000);
    if (server <= 0 || port <= 0) {
        if (server > 0)
            testutil::stopProcess(server, SIGKILL);
        *error = "nfs-serve did not start";
        return false;
    }
    const std::string p = std::to_string(port);
    int out = -1;
    const pid_t client = testutil::spawnPiped(
        {"nfs-cp", source, "nfs://127.0.0.1//big.bin?version=3&nfsport=" + p + "&mountport=" + p}, out, true);
    const int serverFd = openPidFd(server), clientFd = client > 0 ? openPidFd(client) : -1;
    if (serverFd < 0 || clientFd < 0) {
        *error = "cannot start nfs-cp or watch the two processes";
        const pid_t tracee = firstChildOf(server);
        if (tracee > 0)
            kill(tracee, SIGKILL);
        testutil::stopProcess(server, SIGKILL);
        testutil::stopProcess(client, SIGKILL);
        for (int fd : {out, serverFd, clientFd})
            if (fd >= 0)
                close(fd);
        return false;
    }
    // Wait for the first of the two to end (a generous guard against a hang).
    pollfd fds[2] = {{serverFd, POLLIN, 0}, {clientFd, POLLIN, 0}};
    int ready = 0;
    while ((ready = poll(fds, 2, 180000)) < 0 && errno == EINTR) {
    }
    const bool serverEnded = ready > 0 && (fds[0].revents & POLLIN);
    const bool clientEnded = ready > 0 && (fds[1].revents & POLLIN);
    if (ready <= 0)
        *error = "neither nfs-serve nor nfs-cp ended within 180 s";
    bool killedMidCopy = false;
    int clientStatus = 0;
    if (ready <= 0) {
        // Stuck: end both (the tracee too, in case strace leaves it behind).
        const pid_t tracee = firstChildOf(server);
        if (tracee > 0)
            kill(tracee, SIGKILL);
        testutil::stopProcess(client, SIGKILL);
        testutil::stopProcess(server, SIGKILL);
    } else if (serverEnded && !clientEnded) {
        // The server died first: libnfs would retry forever.
        killedMidCopy = true;
        kill(client, SIGKILL);
        waitpid(client, &clientStatus, 0);
        testutil::stopProcess(server, SIGKILL);
    } else {
        waitpid(client, &clientStatus, 0);
        if (killAt > 0) {
            // The kill did not come during the copy: it comes now.
            const pid_t tracee = firstChildOf(server);
            if (tracee > 0)
                kill(tracee, SIGKILL);
            testutil::stopProcess(server, SIGKILL);
        } else {
            if (!(WIFEXITED(clientStatus) && WEXITSTATUS(clientStatus) == 0))
                *error = "nfs-cp failed without a kill";
            // The server stops on SIGTERM; strace exits as it did.
            const pid_t tracee = firstChildOf(server);
            if (tracee > 0)
                kill(tracee, SIGTERM);
            if (testutil::stopProcess(server, tracee > 0 ? 0 : SIGKILL) != 0 || tracee <= 0)
                *error += " nfs-serve did not stop cleanly";
        }
    }
    close(out);
    close(serverFd);
    close(clientFd);
    return killedMidCopy;
}

int countWrites(const std::string &trace)
{
    std::istringstream lines(testutil::readFile(trace));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.find(" write(") != std::string::npos || line.rfind("write(", 0) == 0;
    return n;
}

} // namespace nfsservekill

using namespace nfsservekill;

TEST(NfsServeKill, KilledDuringALibnfsCopyIsRepairedAndEveryRevisionReadsHeavy)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "kill points are counted in system calls, which a sanitizer runtime adds to";
#endif
    if (runCommand({"strace", "-V"}).exitCode != 0 || runCommand({"sh", "-c", "command -v nfs-cp"}).exitCode != 0)
        GTEST_SKIP() << "needs strace and nfs-cp";
    TMPFS_OR_SKIP(tmpfs, "size=400m");
    const std::string base = tmpfs.file("base");
    makeBaseRepository(base);
    if (HasFatalFailure())
        return;
    std::map<uint32_t, Tree> before;
    std::string error;
    ASSERT_TRUE(readClosedRevisions(base, &before, &error)) << error;
    ASSERT_GE(before.size(), 3u);

    const auto bytes = testutil::randomBytes(12 << 20, 77);
    const std::string big(bytes.begin(), bytes.end());
    const std::string source = tmpfs.file("big.bin");
    testutil::writeFile(source, big);

    // A whole run counts the server's writes and shows the copy arrives.
    const std::string probe = tmpfs.file("probe");
    copyRepository(base, probe);
    serveWhileCopying(probe, source, tmpfs.file("probe.trace"), 0, &error);
    ASSERT_EQ(error, "");
    const int writes = countWrites(tmpfs.file("probe.trace"));
    ASSERT_GT(writes, 30) << "too few writes to kill at";
    auto whole = repotool("get", probe, {"/big.bin"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    ASSERT_TRUE(whole.out == big) << "the copy without a kill differs";
    std::filesystem::remove_all(probe);

    int killedMidCopy = 0;
    for (const int killAt : {writes / 3, writes / 2, writes * 2 / 3}) {
        SCOPED_TRACE("killed at write " + std::to_string(killAt) + " of " + std::to_string(writes));
        const std::string repo = tmpfs.file("kill" + std::to_string(killAt));
        copyRepository(base, repo);
        error.clear();
        killedMidCopy += serveWhileCopying(repo, source, repo + ".trace", killAt, &error);
        EXPECT_EQ(error, "");

        auto repair = repotool("repair", repo);
        EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        auto check = repotool("check", repo, {"--level", "2"});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

        std::map<uint32_t, Tree> after;
        ASSERT_TRUE(readClosedRevisions(repo, &after, &error)) << error;
        for (const auto &[rev, tree] : before)
            EXPECT_TRUE(after[rev] == tree) << "revision " << rev << " changed";
        // A revision closed by the server holds what had come of the copy:
        // no more than the whole, each byte the source's or not yet written.
        for (const auto &[rev, tree] : after) {
            auto it = tree.find("/big.bin");
            if (it == tree.end())
                continue;
            const std::string &got = it->second;
            ASSERT_LE(got.size(), big.size()) << "revision " << rev;
            size_t wrong = 0;
            for (size_t i = 0; i < got.size(); i++)
                wrong += got[i] != big[i] && got[i] != 0;
            EXPECT_EQ(wrong, 0u) << "revision " << rev << ": bytes that were never written";
        }
        std::filesystem::remove_all(repo);
    }
    // The kill points (at least the third and the half) fall into the copy.
    EXPECT_GE(killedMidCopy, 2);
    RecordProperty("writes", writes);
    RecordProperty("killed_mid_copy", killedMidCopy);
}
