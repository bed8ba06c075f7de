// A device and a computer for the sync tests, as real processes on loopback:
// the device's repository is made with repotool (revisions with files
// changed and removed, a file over 4 MiB, an empty file, a symbolic link, 30
// nested folders), devicesim serves it (with its faults), and repotool mirror
// brings a local folder up to it. Helpers compare both copies.
#pragma once

#include "FixtureCache.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Spawn.h"
#include "TestUtil.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace synctest {

inline const std::string kPassword = "pass phrase of the device";
inline const std::string kComputerId = "c0ffee00-1111-2222-3333-444455556666";

inline std::string repotool() { return testutil::builtProgram("tools/repotool/repotool"); }
inline std::string devicesim() { return testutil::builtProgram("tools/devicesim/devicesim"); }

// A child process with its stdout on a pipe, read line by line.
class ChildProcess {
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = testutil::spawnPiped(argv, fd_, true);
    }
    ~ChildProcess()
    {
        stop(SIGKILL);
        if (fd_ >= 0)
            close(fd_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void signal(int number)
    {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

    // The next whole line (without "\n"); false at the end or after timeoutMs.
    bool readLine(std::string *line, int timeoutMs = 30000)
    {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            if (fd_ < 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return false;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                if (buffer_.empty())
                    return false;
                buffer_ += '\n';
                continue;
            }
            buffer_.append(chunk, size_t(n));
        }
    }
    // Everything still to come until the process closes its output.
    std::string readRest()
    {
        std::string all, line;
        while (readLine(&line, 30000))
            all += line + "\n";
        return all;
    }
    pid_t pid() const { return pid_; }
    // Sends the signal and waits: the exit status, or -signal when killed.
    int stop(int signal = SIGTERM)
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, signal);
        return wait();
    }
    int wait()
    {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// devicesim serve over a repository, with fault options.
class DeviceServer {
public:
    DeviceServer(const std::string &repo, const std::vector<std::string> &faults = {})
    {
        std::vector<std::string> args{"serve", repo, "--computer-id", kComputerId, "--port", "0"};
        args.insert(args.end(), faults.begin(), faults.end());
        proc_ = std::make_unique<ChildProcess>(devicesim(), args);
        std::string line;
        while (proc_->readLine(&line, 20000)) {
            if (line.rfind("port ", 0) == 0) {
                port_ = std::stoi(line.substr(5));
                break;
            }
        }
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Ends the fault layer's stalls (SIGUSR1).
    void releaseStalls() { proc_->signal(SIGUSR1); }

    // Stops the server and parses what it counted.
    void stop()
    {
        if (stopped_)
            return;
        stopped_ = true;
        proc_->stop(SIGTERM);
        std::string rest = proc_->readRest();
        std::istringstream in(rest);
        for (std::string line; std::getline(in, line);) {
            long long a = 0, b = 0;
            if (sscanf(line.c_str(), "complete %lld", &a) == 1)
                completes.push_back(a);
            else if (sscanf(line.c_str(), "received %lld frames", &a) == 1)
                framesReceived = a;
            else if (sscanf(line.c_str(), "served %lld replies, max in flight %lld", &a, &b) == 2) {
                repliesServed = a;
                maxInFlight = b;
            }
        }
    }

    std::vector<long long> completes;
    long long framesReceived = -1, repliesServed = -1, maxInFlight = -1;

private:
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
    bool stopped_ = false;
};

inline testutil::CommandResult repo(const std::vector<std::string> &args, const std::string &input = "")
{
    std::vector<std::string> argv{repotool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runCommand(argv, input);
}

// The device's repository and the files it holds at its head (path -> bytes;
// a symbolic link as "->target").
class DeviceRepo {
public:
    explicit DeviceRepo(const std::string &path) : path_(path)
    {
        pwFile_ = path + ".pw";
        testutil::writeFile(pwFile_, kPassword + "\n");
        run({"init", path_, "--password-file", pwFile_});
    }
    // A copy of another device's repository in `path`, to change on its own.
    DeviceRepo(const DeviceRepo &other, const std::string &path)
        : path_(path), pwFile_(other.pwFile_), files_(other.files_)
    {
        std::filesystem::copy(other.path_, path_, std::filesystem::copy_options::recursive);
    }
    // The repository at `path` (password in path + ".pw"), made earlier by
    // buildStandard(): its files are worked out again, without running anything.
    static std::unique_ptr<DeviceRepo> standardAt(const std::string &path)
    {
        std::unique_ptr<DeviceRepo> repo(new DeviceRepo(path, Existing{}));
        repo->recordOnly_ = true;
        repo->buildStandard();
        repo->recordOnly_ = false;
        return repo;
    }
    const std::string &path() const { return path_; }
    const std::string &passwordFile() const { return pwFile_; }
    const std::map<std::string, std::string> &files() const { return files_; }

    void run(const std::vector<std::string> &args, const std::string &input = "")
    {
        if (recordOnly_)
            return;
        auto r = repo(args, input);
        ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }
    void put(const std::string &name, const std::string &bytes)
    {
        files_[name] = bytes;
        if (recordOnly_)
            return;
        std::string src = path_ + ".src";
        testutil::writeFile(src, bytes);
        run({"put", path_, name, src, "--password-file", pwFile_});
        unlink(src.c_str());
    }
    void remove(const std::string &name)
    {
        run({"rm", path_, name, "--password-file", pwFile_});
        files_.erase(name);
    }
    void mkdir(const std::string &name) { run({"mkdir", path_, name, "--password-file", pwFile_}); }
    void symlink(const std::string &target, const std::string &name)
    {
        run({"ln", "-s", path_, target, name, "--password-file", pwFile_});
        files_[name] = "->" + target;
    }

    // Three rounds of changes: files written, changed and removed, a file over
    // 4 MiB, an empty file, a symbolic link and 30 nested folders.
    void buildStandard()
    {
        std::string deep;
        for (int i = 0; i < 30; i++) {
            deep += "/d" + std::to_string(i);
            mkdir(deep);
        }
        put("/empty", "");
        auto big = testutil::randomBytes(4 * 1024 * 1024 + 12345, 7);
        put("/big.bin", std::string(big.begin(), big.end()));
        auto text = testutil::textBytes(300000, 3);
        put("/notes.txt", std::string(text.begin(), text.end()));
        put(deep + "/leaf.txt", "at the bottom of thirty folders\n");
        put("/gone-later.txt", "this one is removed in the next round\n");
        symlink("notes.txt", "/link-to-notes");
        // Round two: a change and a removal.
        auto text2 = testutil::textBytes(310000, 4);
        put("/notes.txt", std::string(text2.begin(), text2.end()));
        remove("/gone-later.txt");
        // Round three: again.
        put(deep + "/leaf.txt", "changed at the bottom\n");
        put("/small.txt", "small\n");
        remove("/small.txt");
        put("/kept.txt", "kept\n");
    }

private:
    struct Existing {};
    DeviceRepo(const std::string &path, Existing) : path_(path), pwFile_(path + ".pw") {}

    std::string path_, pwFile_;
    std::map<std::string, std::string> files_;
    bool recordOnly_ = false; // only work out files_, change nothing on disk
};

// One device repository per test program (making it takes many repotool
// runs, so it is made once per build and kept in the build tree; see
// FixtureCache.h), with a copy of its first revision for the computer's copies
// to start from. Each process works on copies of its own, removed at exit.
struct SharedDevice {
    testutil::TempDir dir;
    std::unique_ptr<DeviceRepo> device;
    std::string initial;

    static SharedDevice &get()
    {
        static SharedDevice shared;
        return shared;
    }
    // A fresh computer's copy at the device's first revision, in `folder`.
    std::string freshLocal(const std::string &folder, const std::string &name)
    {
        std::string path = folder + "/" + name;
        std::filesystem::remove_all(path);
        std::filesystem::copy(initial, path, std::filesystem::copy_options::recursive);
        return path;
    }

private:
    SharedDevice()
    {
        const std::string cache = testutil::cachedFolder("standard-device", {repotool()}, [](const std::string &f) {
            DeviceRepo made(f + "/device");
            std::filesystem::copy(made.path(), f + "/initial", std::filesystem::copy_options::recursive);
            made.buildStandard();
        });
        initial = dir.file("initial");
        for (const char *name : {"device", "device.pw", "initial"})
            std::filesystem::copy(cache + "/" + name, dir.file(name), std::filesystem::copy_options::recursive);
        device = DeviceRepo::standardAt(dir.file("device"));
    }
};

inline std::string manifest(const std::string &path)
{
    auto r = repo({"manifest", path});
    EXPECT_EQ(r.exitCode, 0) << "manifest " << path << ": " << r.err;
    return r.out;
}

// Every chunk's total count, by id (chunks with a count of 0 left out).
inline std::map<std::string, uint32_t> chunkCounts(const std::string &path)
{
    std::map<std::string, uint32_t> counts;
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
    EXPECT_TRUE(store.isUsable()) << path;
    std::list<ExtStoreDescID> chunks;
    store.getChunkInfo(0, &chunks);
    for (const ExtStoreDescID &c : chunks) {
        uint32_t n = 0;
        if (store.getChunkRefCount(c.id, &n, SyncIF::kCurrentRev) && n > 0)
            counts[testutil::toHex(c.id.id, 32)] = n;
    }
    return counts;
}

// Every live handle revision of the device reads back from the local copy
// with the same bytes and the same 64-bit timestamp.
inline void expectSameHandleRecords(const std::string &device, const std::string &local, const std::string &what)
{
    LocalClientFS devFs(device.c_str()), locFs(local.c_str());
    LocalSyncIF dev(&devFs, LocalSyncIF::Mode::ReadOnly), loc(&locFs, LocalSyncIF::Mode::ReadOnly);
    std::list<ExtHandleDesc> handles;
    ASSERT_TRUE(dev.getHandleInfo(0, &handles)) << what;
    size_t compared = 0;
    for (const ExtHandleDesc &h : handles) {
        if (h.deleted)
            continue;
        uint8_t a[512], b[512];
        uint32_t la = 0, lb = 0;
        uint64_t ta = 0, tb = 0;
        if (!dev.readHandle(h.handleID, a, sizeof(a), &la, h.revID, &ta, 0))
            continue;
        ASSERT_TRUE(loc.readHandle(h.handleID, b, sizeof(b), &lb, h.revID, &tb, 0))
            << what << ": handle " << h.handleID << " revision " << h.revID << " is missing";
        EXPECT_EQ(std::string((char *)a, la), std::string((char *)b, lb)) << what << ": handle " << h.handleID;
        EXPECT_EQ(ta, tb) << what << ": timestamp of handle " << h.handleID << " revision " << h.revID;
        compared++;
    }
    EXPECT_GT(compared, 30u) << what;
}

// Both copies equal: the same manifest, every file reads back equal, the
// local copy checks clean, and every chunk's count is how often the trees
// reachable at the head list it (a repair, which recounts them from the
// trees, changes nothing).
inline void expectEqualCopies(const DeviceRepo &device, const std::string &local, const std::string &what)
{
    SCOPED_TRACE(what);
    // The same handle revisions and the same chunks, but for chunks that the
    // device created and dropped inside one revision after the copy's last
    // one (count 0, listed by no change list; only older trees could name
    // them, and none does).
    const std::string mine = manifest(local), theirs = manifest(device.path());
    auto lines = [](const std::string &text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.insert(line);
        return out;
    };
    const std::set<std::string> mineLines = lines(mine), theirLines = lines(theirs);
    const auto liveOnDevice = chunkCounts(device.path());
    for (const std::string &line : theirLines) {
        const bool deadChunk = line.rfind("chunk ", 0) == 0 && liveOnDevice.count(line.substr(6)) == 0;
        if (!deadChunk)
            EXPECT_TRUE(mineLines.count(line)) << what << ": the copy lacks " << line;
    }
    for (const std::string &line : mineLines)
        EXPECT_TRUE(theirLines.count(line)) << what << ": the copy has more: " << line;
    expectSameHandleRecords(device.path(), local, what);
    for (const auto &[name, bytes] : device.files()) {
        if (bytes.rfind("->", 0) == 0)
            continue;
        auto r = repo({"get", local, name, "--password-file", device.passwordFile()});
        EXPECT_EQ(r.exitCode, 0) << what << " get " << name << ": " << r.err;
        EXPECT_TRUE(r.out == bytes) << what << ": " << name << " differs (" << r.out.size() << " bytes, expected "
                                    << bytes.size() << ")";
    }
    auto check = repo({"check", local, "--level", "2", "--password-file", device.passwordFile()});
    EXPECT_EQ(check.exitCode, 0) << what << " check: " << check.out << check.err;

    std::string copy = local + ".recount";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(local, copy, std::filesystem::copy_options::recursive);
    auto before = chunkCounts(copy);
    auto repair = repo({"repair", copy, "--password-file", device.passwordFile()});
    EXPECT_EQ(repair.exitCode, 0) << what << " repair: " << repair.err;
    auto after = chunkCounts(copy);
    if (before != after) {
        // Only the chunks whose counts differ: the whole tables are thousands of lines.
        std::ostringstream differ;
        int shown = 0;
        for (const auto &[id, count] : before) {
            const auto it = after.find(id);
            if ((it == after.end() || it->second != count) && shown++ < 20)
                differ << "  " << id << ": " << count << " -> "
                       << (it == after.end() ? std::string("gone") : std::to_string(it->second)) << '\n';
        }
        for (const auto &[id, count] : after)
            if (before.count(id) == 0 && shown++ < 20)
                differ << "  " << id << ": new with " << count << '\n';
        ADD_FAILURE() << what << ": chunk counts are not the trees' counts (before repair -> after):\n"
                      << differ.str();
    }
    std::filesystem::remove_all(copy);
}

} // namespace synctest
