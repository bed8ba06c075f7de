// A round trip through repotool: 100 MiB of random data (40 MiB in a
// sanitizer build), a symbolic link and some of the system's documentation
// tree (files, folders, symbolic links) put into a new repository, each
// command its own process, then everything read back with get, ls and stat by
// new processes and compared byte for byte.
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <algorithm>
#include <iostream>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testutil::runCommand;

namespace {

constexpr uint64_t kMaxDocBytes = 12 << 20;
// Under a sanitizer every byte through the chunker costs ten times more, and
// every repotool run a second. 40 MiB still passes each mark the 100 MiB do (a
// node cache's 32 MiB of leaf data, an index cluster's 32 MiB, many 4 MiB chunk
// nodes), and 16 documentation files in nested folders take the same paths as
// 80; the plain build does the whole of both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kBigBytes = 40u << 20;
constexpr size_t kMaxDocFiles = 16;
#else
constexpr size_t kBigBytes = 100u << 20;
constexpr size_t kMaxDocFiles = 80;
#endif

struct HostEntry {
    std::string hostPath;
    std::string repoPath;
    char kind; // 'd' directory, 'f' file, 'l' symbolic link
    uint64_t size = 0;
    std::string target;
};

// A sorted walk of `host` that stops after kMaxDocFiles files or kMaxDocBytes
// bytes; folders come before what they hold.
void collect(const std::string &host, const std::string &repo, std::vector<HostEntry> *out, size_t *files,
             uint64_t *bytes)
{
    DIR *dir = opendir(host.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.find('\n') == std::string::npos)
            names.push_back(n);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        if (*files >= kMaxDocFiles || *bytes >= kMaxDocBytes)
            return;
        const std::string hp = host + "/" + n, rp = repo + "/" + n;
        struct stat st;
        if (lstat(hp.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink(hp.c_str(), buf, sizeof(buf));
            if (len > 0)
                out->push_back({hp, rp, 'l', 0, std::string(buf, size_t(len))});
        } else if (S_ISDIR(st.st_mode)) {
            out->push_back({hp, rp, 'd', 0, {}});
            collect(hp, rp, out, files, bytes);
        } else if (S_ISREG(st.st_mode) && access(hp.c_str(), R_OK) == 0) {
            out->push_back({hp, rp, 'f', uint64_t(st.st_size), {}});
            (*files)++;
            *bytes += uint64_t(st.st_size);
        }
    }
}

class Tool {
public:
    Tool(std::string repo, std::string password) : repo_(std::move(repo)), password_(std::move(password)) {}

    testutil::CommandResult run(const std::string &command, std::vector<std::string> args)
    {
        std::vector<std::string> argv{testutil::builtProgram("tools/repotool/repotool"), command};
        if (command == "ln")
            argv.push_back("-s");
        argv.push_back(repo_);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--password-file");
        argv.push_back(password_);
        return runCommand(argv);
    }
    // Output of a command that must succeed.
    std::string ok(const std::string &command, std::vector<std::string> args)
    {
        auto r = run(command, args);
        EXPECT_EQ(r.exitCode, 0) << command << " " << (args.empty() ? "" : args[0]) << ": " << r.err;
        return r.out;
    }

private:
    std::string repo_, password_;
};

TEST(RepotoolRoundTrip, EverythingPutComesBackByteIdentical)
{
    // The repository lives on a tmpfs of its own when possible.
    testutil::TmpfsMount mnt("size=512m");
    testutil::TempDir work;
    const std::string base = mnt.mounted() ? mnt.path() : work.path();
    const std::string repo = base + "/repo", password = work.file("password");
    testutil::writeFile(password, "round trip password\n");
    auto init = runCommand({testutil::builtProgram("tools/repotool/repotool"), "init", repo, "--flags", "0x82",
                            "--password-file", password});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    Tool tool(repo, password);

    // The big file of random data.
    const std::string bigHost = work.file("big.bin");
    {
        auto data = testutil::randomBytes(kBigBytes, 2024);
        testutil::writeFile(bigHost, std::string(data.begin(), data.end()));
    }
    tool.ok("put", {"/big.bin", bigHost});
    // A symbolic link of its own: the documentation tree may have none.
    tool.ok("ln", {"big.bin", "/big-link"});

    // Some of the documentation tree, when the system has one.
    std::vector<HostEntry> docs;
    size_t files = 0;
    uint64_t bytes = 0;
    struct stat st;
    const bool haveDocs = stat("/usr/share/doc", &st) == 0 && S_ISDIR(st.st_mode);
    if (haveDocs) {
        tool.ok("mkdir", {"/doc"});
        collect("/usr/share/doc", "/doc", &docs, &files, &bytes);
    }
    for (const HostEntry &e : docs) {
        if (e.kind == 'd')
            tool.ok("mkdir", {e.repoPath});
        else if (e.kind == 'f')
            tool.ok("put", {e.repoPath, e.hostPath});
        else
            tool.ok("ln", {e.target, e.repoPath});
    }

    // Read back, each command a new process over the closed repository.
    EXPECT_TRUE(tool.ok("get", {"/big.bin"}) == testutil::readFile(bigHost)) << "the big file differs";
    std::map<std::string, std::string> listings; // folder -> expected ls output
    listings["/"] = "link 512 big-link\nfile " + std::to_string(kBigBytes) + " big.bin\n" +
                    (haveDocs ? "dir 512 doc\n" : "");
    for (const HostEntry &e : docs) {
        std::string parent = e.repoPath.substr(0, e.repoPath.rfind('/'));
        std::string name = e.repoPath.substr(e.repoPath.rfind('/') + 1);
        std::string line = e.kind == 'd'   ? "dir 512 " + name
                           : e.kind == 'f' ? "file " + std::to_string(e.size) + " " + name
                                           : "link 512 " + name;
        listings[parent] += line + "\n";
        if (e.kind == 'd')
            listings[e.repoPath];
    }
    // ls lists names in byte order, as the host names were sorted.
    for (auto &[folder, expected] : listings)
        EXPECT_EQ(tool.ok("ls", {folder}), expected) << folder;
    EXPECT_NE(tool.ok("stat", {"/big-link"}).find("target big.bin\n"), std::string::npos);
    size_t compared = 0;
    for (const HostEntry &e : docs) {
        if (e.kind == 'f') {
            EXPECT_TRUE(tool.ok("get", {e.repoPath}) == testutil::readFile(e.hostPath)) << e.repoPath;
            compared++;
        } else if (e.kind == 'l') {
            std::string stat = tool.ok("stat", {e.repoPath});
            EXPECT_NE(stat.find("target " + e.target + "\n"), std::string::npos) << e.repoPath << "\n" << stat;
        }
    }
    std::cout << "[ figures  ] round trip: " << (kBigBytes >> 20) << " MiB file and " << compared
              << " documentation files (" << bytes << " bytes) in " << listings.size() << " folders\n";
    auto check = runCommand({testutil::builtProgram("tools/repotool/repotool"), "check", repo});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

} // namespace
