// repotool nfs-serve and nfs-serve-folder as a client sees them: libnfs (its
// C library and its nfs-cat, nfs-ls) and rpcinfo on loopback, against a real
// repository; what was written is in the repository once the server stopped.
#include "Spawn.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <nfsc/libnfs.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using testutil::runCommand;

// libnfs itself leaks a small allocation per context; it is not ours to find.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its unmangled C name and drops each leak whose stack has a
    // frame in a module matching the pattern. Leaks from the tests' own code are still reported.
    return "leak:libnfs.so";
}

namespace {

std::string tool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

// A repotool server process; its port from the "port N" line.
class ServeProcess {
public:
    // Starts the server and lets spawnServer fill in port_. The arguments begin with the
    // subcommand, since the program path is put in front here.
    explicit ServeProcess(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = testutil::spawnServer(argv, port_);
    }
    // Ends the server even when a failed ASSERT leaves the test early. SIGKILL cannot be handled,
    // so the server gets no orderly shutdown this way; a test that depends on stored data calls
    // stop() itself first and checks the status.
    ~ServeProcess() { stop(SIGKILL); }

    int port() const { return port_; }
    // Sends the signal and waits; the exit status (-1 when killed).
    int stop(int signal = SIGTERM)
    {
        int status = testutil::stopProcess(pid_, signal);
        // Once the process has been waited for, the system may give its number to another one, so
        // the destructor's later stop() must not carry the old pid.
        pid_ = -1;
        return status;
    }
    std::string url(const std::string &path, int version = 3) const
    {
        std::string p = std::to_string(port_);
        return "nfs://127.0.0.1/" + path + "?version=" + std::to_string(version) + "&nfsport=" + p +
               "&mountport=" + p;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A mounted libnfs context on the server's root.
class NfsClient {
public:
    // Does not throw or assert on failure: the result is kept in mounted_, so a test checks
    // mounted() before any other call and prints error() if it is false.
    explicit NfsClient(int port, int version = 3)
    {
        nfs_ = nfs_init_context();
        std::string p = std::to_string(port);
        // Parsing also applies the version and the two ports to the context, so it has to come
        // before the mount.
        url_ = nfs_parse_url_dir(nfs_, ("nfs://127.0.0.1/?version=" + std::to_string(version) + "&nfsport=" + p +
                                        "&mountport=" + p).c_str());
        // A URL that could not be parsed is null and the mount is then not tried. After a mount of
        // "/", paths given to the other methods start at the server's root.
        mounted_ = url_ && nfs_mount(nfs_, url_->server, "/") == 0;
    }
    ~NfsClient()
    {
        if (url_)
            nfs_destroy_url(url_);
        nfs_destroy_context(nfs_);
    }
    bool mounted() const { return mounted_; }
    std::string error() { return nfs_get_error(nfs_); }

    // Creates the file and writes it in pieces of at most 1 MiB, moving on by the count the server
    // accepted, so a short write is continued where it stopped. True means that every byte was
    // taken and the close succeeded. With n == 0 the loop is skipped and an empty file is left.
    bool put(const std::string &path, const uint8_t *data, size_t n)
    {
        struct nfsfh *fh = nullptr;
        if (nfs_creat(nfs_, path.c_str(), 0644, &fh) != 0)
            return false;
        size_t done = 0;
        bool ok = true;
        while (ok && done < n) {
            size_t piece = std::min<size_t>(n - done, 1 << 20);
            int w = nfs_write(nfs_, fh, piece, data + done);
            // Zero counts as a failure like a negative result; otherwise a server that accepts
            // nothing would keep this loop running forever.
            ok = w > 0;
            done += ok ? size_t(w) : 0;
        }
        // The close stands first in the condition so that the handle is released after a failed
        // write too.
        return nfs_close(nfs_, fh) == 0 && ok;
    }
    // Reads until the server reports the end of the file. A failed open leaves out untouched; a
    // failed read returns false with the part read so far in out.
    bool get(const std::string &path, std::string &out)
    {
        struct nfsfh *fh = nullptr;
        if (nfs_open(nfs_, path.c_str(), O_RDONLY, &fh) != 0)
            return false;
        out.clear();
        std::vector<char> buffer(1 << 20);
        int n;
        while ((n = nfs_read(nfs_, fh, buffer.size(), buffer.data())) > 0)
            out.append(buffer.data(), size_t(n));
        nfs_close(nfs_, fh);
        // The loop ends on 0 at the end of the file or on a negative error, and only the first is
        // a complete read.
        return n == 0;
    }
    bool mkdir(const std::string &path) { return nfs_mkdir(nfs_, path.c_str()) == 0; }
    // The arguments are in the order of symlink(2), target first. The target is only text to the
    // protocol and need not exist.
    bool symlink(const std::string &target, const std::string &path)
    {
        return nfs_symlink(nfs_, target.c_str(), path.c_str()) == 0;
    }

private:
    struct nfs_context *nfs_ = nullptr;
    struct nfs_url *url_ = nullptr;
    bool mounted_ = false;
};

// googletest builds a new fixture for each test, so every test has its own directory. repo_ stays
// empty until makeRepo() is called; the tests that serve a host folder do not need it.
class NfsServe : public ::testing::Test {
protected:
    // Must run before serveArgs() and repotool(), which use the repository path and the password
    // file set up here. It returns void because ASSERT_EQ requires that.
    void makeRepo(const std::string &repo)
    {
        repo_ = repo;
        testutil::writeFile(password_, "nfs password\n");
        auto r = runCommand({tool(), "init", repo_, "--flags", "0x82", "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<std::string> serveArgs(std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free port, so tests can run side by side; ServeProcess
        // learns the real number from the server's output.
        std::vector<std::string> a{"nfs-serve", repo_, "--password-file", password_, "--port", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Callers give only the subcommand and its arguments: {"get", repo_, "/note"} becomes the
    // program, those three, then --password-file and its path.
    testutil::CommandResult repotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool());
        args.push_back("--password-file");
        args.push_back(password_);
        return runCommand(args);
    }

    // Members are initialized in the order of declaration and password_ calls dir_.file(), so dir_
    // has to stay above it.
    testutil::TempDir dir_;
    std::string repo_;
    std::string password_ = dir_.file("password");
};

} // namespace

TEST_F(NfsServe, FilesPutWithRepotoolReadBackOverNfs)
{
    makeRepo(dir_.file("repo"));
    std::string text = "put by repotool\n";
    testutil::writeFile(dir_.file("src"), text);
    auto put = repotool({"put", repo_, "/hello.txt", dir_.file("src")});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    ServeProcess server(serveArgs());
    ASSERT_GT(server.port(), 0);
    for (int version : {3, 2}) {
        auto cat = runCommand({"nfs-cat", server.url("/hello.txt", version)});
        EXPECT_EQ(cat.exitCode, 0) << cat.err;
        EXPECT_EQ(cat.out, text) << "version " << version;
    }
    auto ls = runCommand({"nfs-ls", server.url("")});
    EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out << ls.err;
    // The other tests stop with SIGTERM; SIGINT has to end in a clean exit with status 0 as well.
    EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST_F(NfsServe, RpcinfoFindsEveryProgramInANetworkNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string folder = dir_.file("ns/folder");
    std::filesystem::create_directories(folder);
    // The new network namespace has its own ports and loopback, and the mount namespace keeps
    // mounts made inside from showing on the host. timeout ends the run after 30 seconds if
    // something hangs.
    auto r = runCommand({"timeout", "30", "unshare", "-n", "-m", "bash",
                         testutil::sourcePath("tests/fileservice/rpcinfo-netns.sh"), tool(), folder});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char *line : {"program 100003 version 3 ready and waiting", "program 100005 version 3 ready and waiting",
                             "program 100011 version 1 ready and waiting"})
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
}

TEST_F(NfsServe, UnprivilegedLoopbackPortsAreRefusedUntilAdmitted)
{
    std::string folder = dir_.file("folder");
    std::filesystem::create_directories(folder);
    testutil::writeFile(folder + "/f", "data");
    // libnfs as root binds a reserved port; as anyone else it cannot, like an unprivileged peer.
    {
        ServeProcess server({"nfs-serve-folder", folder, "--port", "0"});
        auto cat = runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nfs-cat",
                               server.url("/f")});
        EXPECT_NE(cat.exitCode, 0) << "served an unprivileged port";
        // The same URL without setpriv shows that the server is up and the file readable, so the
        // failure above comes from who is asking.
        EXPECT_EQ(runCommand({"nfs-cat", server.url("/f")}).out, "data");
        EXPECT_EQ(server.stop(), 0);
    }
    ServeProcess server({"nfs-serve-folder", folder, "--port", "0", "--allow", "127.0.0.1"});
    auto cat = runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nfs-cat",
                           server.url("/f")});
    EXPECT_EQ(cat.out, "data") << cat.err;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(NfsServe, AHostFolderIsServedAndWritten)
{
    std::string folder = dir_.file("folder");
    std::filesystem::create_directories(folder);
    ServeProcess server({"nfs-serve-folder", folder, "--port", "0"});
    ASSERT_GT(server.port(), 0);
    NfsClient client(server.port());
    ASSERT_TRUE(client.mounted()) << client.error();
    // 3 MiB takes put() at least three writes, so writes at offsets other than 0 are covered as
    // well.
    auto data = testutil::randomBytes(3 << 20, 9);
    ASSERT_TRUE(client.mkdir("/sub"));
    ASSERT_TRUE(client.put("/sub/file", data.data(), data.size())) << client.error();
    // Read from the host while the server still runs: the bytes must be in the file by the time
    // put() has closed it, not only after shutdown.
    EXPECT_EQ(testutil::readFile(folder + "/sub/file"), std::string(data.begin(), data.end()));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(NfsServe, RepositoryRoundTripHeavy)
{
    TMPFS_OR_SKIP(tmp, "size=900m");
    makeRepo(tmp.file("repo"));
    auto big = testutil::randomBytes(100 << 20, 14);
    const std::string docs = "/usr/share/doc";
    std::vector<std::pair<std::string, std::string>> files; // repository path, host path
    {
        // This scope ends the first server before repotool opens the same repository below.
        ServeProcess server(serveArgs());
        ASSERT_GT(server.port(), 0);
        NfsClient client(server.port());
        ASSERT_TRUE(client.mounted()) << client.error();
        ASSERT_TRUE(client.put("/random.bin", big.data(), big.size())) << client.error();
        ASSERT_TRUE(client.mkdir("/doc"));
        // The iterator gives a directory before its contents, so each parent exists on the server
        // before anything is put into it. Links to directories are not followed by default.
        for (auto it = std::filesystem::recursive_directory_iterator(docs);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            // Keeps the slash after the prefix: /usr/share/doc/a/b loses its first 14 characters,
            // leaving /a/b, and the target becomes /doc/a/b.
            std::string rel = it->path().string().substr(docs.size());
            std::string target = "/doc" + rel;
            // This has to be asked first, because is_directory() and is_regular_file() follow a
            // link and would answer for its target.
            if (it->is_symlink()) {
                ASSERT_TRUE(client.symlink(std::filesystem::read_symlink(it->path()).string(), target)) << target;
            } else if (it->is_directory()) {
                ASSERT_TRUE(client.mkdir(target)) << target << ": " << client.error();
            } else if (it->is_regular_file()) {
                std::string content = testutil::readFile(it->path().string());
                ASSERT_TRUE(client.put(target, reinterpret_cast<const uint8_t *>(content.data()), content.size()))
                    << target << ": " << client.error();
                files.push_back({target, it->path().string()});
            }
        }
        // The client is still mounted here, so the server must finish its work and exit with 0
        // without waiting for it to leave.
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    // Besides asking for a fair sample, this keeps the step of the loop below above zero: 101
    // files give 101 / 25 = 4, while fewer than 25 would give 0 and the loop would not advance.
    ASSERT_GT(files.size(), 100u);
    // The server stopped: repotool finds what was written.
    auto got = repotool({"get", repo_, "/random.bin"});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 100 MiB strings on a
    // mismatch.
    EXPECT_TRUE(got.out == std::string(big.begin(), big.end())) << "100 MiB file differs";
    // Each check starts a process, so only a spread of files is taken: 1000 files give a step of
    // 40 and 25 checks.
    for (size_t i = 0; i < files.size(); i += files.size() / 25) {
        auto r = repotool({"get", repo_, files[i].first});
        EXPECT_EQ(r.exitCode, 0) << files[i].first << ": " << r.err;
        EXPECT_TRUE(r.out == testutil::readFile(files[i].second)) << files[i].first;
    }
    // And a new server hands every file back.
    ServeProcess server(serveArgs());
    NfsClient client(server.port());
    ASSERT_TRUE(client.mounted()) << client.error();
    for (auto &[path, host] : files) {
        std::string content;
        ASSERT_TRUE(client.get(path, content)) << path;
        ASSERT_TRUE(content == testutil::readFile(host)) << path;
    }
    EXPECT_EQ(server.stop(), 0);
}

// --rev N serves an older revision: its bytes, no write, no new revision.
TEST_F(NfsServe, AnOlderRevisionIsServedReadOnly)
{
    makeRepo(dir_.file("repo"));
    // Each call overwrites the same source file and puts it to the same path, so the two revisions
    // differ in the content of /note.
    auto putNote = [&](const std::string &text) {
        testutil::writeFile(dir_.file("src"), text);
        auto r = repotool({"put", repo_, "/note", dir_.file("src")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    putNote("first revision\n");
    const std::string older = runCommand({tool(), "revisions", repo_}).out;
    ASSERT_FALSE(older.empty());
    // Takes the last line without its newline as the revision of the put just made. For instance
    // "3\n4\n" is cut to "3\n4", the last newline is at 1, and the text from 2 on is "4".
    const std::string olderLines = older.substr(0, older.size() - 1);
    const std::string olderRev = olderLines.substr(olderLines.rfind('\n') + 1); // npos + 1: the only line
    putNote("the head\n");
    const std::string revisions = runCommand({tool(), "revisions", repo_}).out;
    // The second put must have added a revision, otherwise the older one would also be the head
    // and the checks below would prove nothing.
    ASSERT_NE(revisions, older);
    {
        ServeProcess server(serveArgs({"--rev", olderRev}));
        ASSERT_GT(server.port(), 0) << "revision " << olderRev;
        for (int version : {3, 2}) {
            auto cat = runCommand({"nfs-cat", server.url("/note", version)});
            EXPECT_EQ(cat.exitCode, 0) << cat.err;
            EXPECT_EQ(cat.out, "first revision\n") << "version " << version;
        }
        NfsClient client(server.port());
        ASSERT_TRUE(client.mounted()) << client.error();
        const uint8_t bytes[] = "written";
        // put() returns false whether the create, a write or the close is refused, so these checks
        // do not fix the step at which the server says no.
        EXPECT_FALSE(client.put("/new", bytes, sizeof(bytes))) << "a new file in an older revision";
        EXPECT_FALSE(client.put("/note", bytes, sizeof(bytes))) << "a rewrite of a file in an older revision";
        EXPECT_FALSE(client.mkdir("/dir")) << "a folder in an older revision";
        EXPECT_EQ(server.stop(), 0);
    }
    // Asked after the server has stopped, so a revision made during shutdown would show up too.
    EXPECT_EQ(runCommand({tool(), "revisions", repo_}).out, revisions) << "serving an older revision made one";
    EXPECT_EQ(repotool({"get", repo_, "/note"}).out, "the head\n");
}

TEST_F(NfsServe, AnAllowThatIsNotAnAddressIsAUsageError)
{
    std::string folder = dir_.file("folder");
    std::filesystem::create_directories(folder);
    for (const char *bad : {"not-an-address", "", "127.0.0.256", "::1"}) {
        auto r = runCommand({tool(), "nfs-serve-folder", folder, "--port", "0", "--allow", bad});
        EXPECT_EQ(r.exitCode, 2) << bad << ": " << r.err;
        // The value has to be rejected before the server announces a port.
        EXPECT_EQ(r.out.find("port "), std::string::npos) << bad;
    }
}

TEST_F(NfsServe, ARelativeFolderKeepsAbsoluteLinkTargetsInsideIt)
{
    std::string folder = dir_.file("folder");
    std::filesystem::create_directories(folder);
    testutil::writeFile(folder + "/target", "inside");
    int port = 0;
    // env -C changes into the parent directory first, so the bare name "folder" is resolved from
    // there. spawnServer is called directly because ServeProcess would put repotool in front of
    // env.
    pid_t pid = testutil::spawnServer({"env", "-C", dir_.path(), tool(), "nfs-serve-folder", "folder", "--port", "0"},
                                      port);
    ASSERT_GT(pid, 0);
    {
        NfsClient client(port);
        ASSERT_TRUE(client.mounted()) << client.error();
        ASSERT_TRUE(client.symlink("/target", "/l")) << client.error();
    }
    EXPECT_EQ(testutil::stopProcess(pid), 0);
    std::error_code ec;
    std::filesystem::path stored = std::filesystem::read_symlink(folder + "/l", ec);
    ASSERT_FALSE(ec) << ec.message();
    // A link is resolved from the directory it lies in, so a stored text of "folder/target" would
    // lead to folder/folder/target. Only an absolute path made from the relative folder name
    // reaches the file, which the read below confirms by following the link.
    EXPECT_TRUE(stored.is_absolute()) << stored;
    EXPECT_EQ(testutil::readFile(folder + "/l"), "inside");
}
