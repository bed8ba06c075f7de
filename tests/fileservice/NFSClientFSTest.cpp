// NFSClientFS against the project's NFS server run as a process (over a host
// folder and over a repository), with the calls checked by tshark on a
// capture, and against a scripted server for replies the real one never sends.
#include "NFSClientFS.h"
#include "NFSClientFile.h"
#include "NfsClientKit.h"

#include "LogCapture.h"
#include "TestUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

using nfsclient::Server;

namespace {

// Runs NFSClientFS against a live server and against scripted replies, and compares return values,
// errno, file contents and the captured traffic. runTable takes one client through operationTable,
// whose steps share files and so depend on their order, then through kCreateCases and a large
// listing; it is run once for a served folder and once for a repository. A Result pairs a step's
// value with its errno, made by ok or failed. The remaining tests cover single behaviours: failed
// construction, late, split and broken replies, xids, time stamps and threads. scripted answers
// the mount call itself, so its users supply only the NFS replies.
struct Result {
    long value;
    int err;
};

// An operation's result and errno (errno 0 when it succeeded).
Result ok(long v)
{
    return {v, 0};
}
Result failed()
{
    // errno is copied while the return value is built, before a step's locals, such as an open
    // file, are destroyed and could change it.
    return {-1, errno};
}

std::unique_ptr<ClientFile> openFile(ClientFS &fs, const char *path, int flags, mode_t mode = 0644)
{
    return std::unique_ptr<ClientFile>(fs.open(path, flags, mode));
}

// Writes all of data through as many calls as it takes; the number of calls.
int writeAll(ClientFile &f, const std::vector<uint8_t> &data)
{
    size_t done = 0;
    int calls = 0;
    while (done < data.size()) {
        int n = f.write(data.data() + done, data.size() - done);
        calls++;
        // A write of 0 bytes counts as failure too, since the loop would otherwise never end.
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    return calls;
}

std::vector<uint8_t> readAll(ClientFile &f, size_t chunk, int *calls = nullptr)
{
    std::vector<uint8_t> out, buffer(chunk);
    int n;
    int count = 0;
    // An error ends the loop just like the end of the file, so callers see it by comparing the
    // content. The last read, which returned no data, is not counted in calls.
    while ((n = f.read(buffer.data(), buffer.size())) > 0) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        count++;
    }
    if (calls)
        *calls = count;
    return out;
}

struct Step {
    const char *name;
    std::function<Result(ClientFS &)> run;
    long expected;
    // Compared only when expected is -1; rows that succeed hold 0 here.
    int expectedErrno;
};

// The table of ClientFS operations; each step builds on the ones before.
std::vector<Step> operationTable()
{
    // Static, so that the lambdas can use it without a capture and it still exists when the steps
    // run after this function has returned.
    static const std::vector<uint8_t> big = testutil::randomBytes(100000, 7);
    return {
        {"mkdir", [](ClientFS &fs) { return fs.mkdir("d", 0755) == 0 ? ok(0) : failed(); }, 0, 0},
        {"mkdir existing", [](ClientFS &fs) { return fs.mkdir("/d", 0755) == 0 ? ok(0) : failed(); }, -1, EEXIST},
        {"mkdir in missing folder", [](ClientFS &fs) { return fs.mkdir("no/d", 0755) == 0 ? ok(0) : failed(); }, -1,
         ENOENT},
        {"getAttr of root is a folder",
         [](ClientFS &fs) {
             // The type itself is the value: 2 is a folder in NFS version 2.
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("/"));
             return a ? ok(a->type) : failed();
         },
         2, 0},
        {"getAttr of missing",
         [](ClientFS &fs) {
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("d/none"));
             return a ? ok(0) : failed();
         },
         -1, ENOENT},
        {"open missing without O_CREAT", [](ClientFS &fs) { return openFile(fs, "d/f", O_RDONLY) ? ok(0) : failed(); },
         -1, ENOENT},
        {"open O_CREAT creates",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/f", O_RDWR | O_CREAT);
             if (!f)
                 return failed();
             int n = f->write("hello", 5);
             f->lseek(0, SEEK_SET);
             char b[8] = {};
             int r = f->read(b, sizeof(b));
             f->close();
             return ok(n == 5 && r == 5 && memcmp(b, "hello", 5) == 0 ? 1 : 0);
         },
         1, 0},
        {"open O_CREAT|O_EXCL of existing",
         [](ClientFS &fs) { return openFile(fs, "d/f", O_RDWR | O_CREAT | O_EXCL) ? ok(0) : failed(); }, -1, EEXIST},
        {"open O_CREAT|O_EXCL of new",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/excl", O_WRONLY | O_CREAT | O_EXCL);
             return f ? ok(f->close()) : failed();
         },
         0, 0},
        {"open access mode 3", [](ClientFS &fs) { return openFile(fs, "d/f", O_ACCMODE) ? ok(0) : failed(); }, -1,
         EINVAL},
        {"open O_NONBLOCK", [](ClientFS &fs) { return openFile(fs, "d/f", O_RDONLY | O_NONBLOCK) ? ok(0) : failed(); },
         -1, EINVAL},
        {"open O_SYNC", [](ClientFS &fs) { return openFile(fs, "d/f", O_RDWR | O_SYNC) ? ok(0) : failed(); }, -1,
         EINVAL},
        {"open O_DSYNC", [](ClientFS &fs) { return openFile(fs, "d/f", O_RDWR | O_DSYNC) ? ok(0) : failed(); }, -1,
         EINVAL},
        {"open O_NOCTTY", [](ClientFS &fs) { return openFile(fs, "d/f", O_RDWR | O_NOCTTY) ? ok(0) : failed(); }, -1,
         EINVAL},
        {"read of a write-only file",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/f", O_WRONLY);
             char b[4];
             return f && f->read(b, 4) >= 0 ? ok(0) : failed();
         },
         -1, EBADF},
        {"write of a read-only file",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/f", O_RDONLY);
             return f && f->write("x", 1) >= 0 ? ok(0) : failed();
         },
         -1, EBADF},
        {"write 100,000 bytes: first call carries one request's worth",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR | O_CREAT);
             // The call takes 16,380 - 88 = 16,292 of the 100,000 bytes and returns that count;
             // the rest is left to the caller, as writeAll does in the next step.
             return f ? ok(f->write(big.data(), big.size())) : failed();
         },
         16380 - 88, 0},
        {"write and read past 16 KiB through several calls",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR | O_TRUNC);
             if (!f)
                 return failed();
             // At 16,292 bytes a call, six calls carry 97,752 bytes and a seventh the remaining
             // 2,248.
             int writes = writeAll(*f, big);
             f->lseek(0, SEEK_SET);
             int reads = 0;
             // Each read asks for 40,000 bytes and may get fewer; more than five reads show that
             // the data came in pieces.
             std::vector<uint8_t> back = readAll(*f, 40000, &reads);
             return ok(writes > 5 && reads > 5 && back == big ? 1 : 0);
         },
         1, 0},
        {"lseek SEEK_END gives the size",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDONLY);
             return f ? ok(long(f->lseek(0, SEEK_END))) : failed();
         },
         100000, 0},
        {"append writes at the end",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_WRONLY | O_APPEND);
             if (!f || f->write("tail", 4) != 4)
                 return failed();
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("d/big"));
             // f is write-only, so a second file object reads the tail, starting at the old size
             // of 100,000.
             auto r = openFile(fs, "d/big", O_RDONLY);
             char b[4];
             r->lseek(100000, SEEK_SET);
             return ok(a && a->size == 100004 && r->read(b, 4) == 4 && memcmp(b, "tail", 4) == 0 ? 1 : 0);
         },
         1, 0},
        {"open O_TRUNC empties",
         [](ClientFS &fs) {
             NFSSetAttrib s;
             // The mode is set for a check after the table: the open with O_TRUNC passes mode 0
             // and must leave 0640 in place, which the folder server's test reads from the host.
             s.mode = 0640;
             if (!fs.setAttr("d/big", s))
                 return failed();
             auto f = openFile(fs, "d/big", O_WRONLY | O_TRUNC, 0);
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("d/big"));
             return f && a ? ok(long(a->size)) : failed();
         },
         0, 0},
        {"setAttr sets the size",
         [](ClientFS &fs) {
             NFSSetAttrib s;
             s.size = 12345;
             if (!fs.setAttr("d/big", s))
                 return failed();
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("d/big"));
             return a ? ok(long(a->size)) : failed();
         },
         12345, 0},
        {"setAttr of a size version 2 cannot carry",
         [](ClientFS &fs) {
             NFSSetAttrib s;
             // 5 GiB is 5,368,709,120, above the 4,294,967,295 that the 32-bit size field of
             // version 2 can hold.
             s.size = 5ull << 30;
             return fs.setAttr("d/big", s) ? ok(0) : failed();
         },
         -1, EFBIG},
        {"lseek past 4 GiB is refused, position kept",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR);
             if (f->lseek(5ull << 30, SEEK_SET) != uint64_t(-1))
                 return ok(0);
             int err = errno;
             // The end lies at 12,345, so this target is beyond 32 bits as well; the seek by 0
             // then shows the position is still 0.
             if (f->lseek(0xFFFFFFFFull, SEEK_END) != uint64_t(-1) || f->lseek(0, SEEK_CUR) != 0)
                 return ok(0);
             // The later seeks may have changed errno, so the value of the first refusal is put
             // back for failed().
             errno = err;
             return failed();
         },
         -1, EFBIG},
        {"write at the last offset version 2 can name",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR);
             // 4,294,967,295 itself still fits the 32-bit offset, but one byte written there would
             // end at 4,294,967,296.
             f->lseek(0xFFFFFFFFull, SEEK_SET);
             return f->write("x", 1) >= 0 ? ok(0) : failed();
         },
         -1, EFBIG},
        {"rename", [](ClientFS &fs) { return fs.rename("d/f", "d/g") == 0 ? ok(0) : failed(); }, 0, 0},
        {"old name gone after rename",
         [](ClientFS &fs) {
             std::unique_ptr<NFSFileAttrib> a(fs.getAttr("d/f"));
             return a ? ok(0) : failed();
         },
         -1, ENOENT},
        {"rename of missing", [](ClientFS &fs) { return fs.rename("d/f", "d/h") == 0 ? ok(0) : failed(); }, -1,
         ENOENT},
        {"rm", [](ClientFS &fs) { return fs.rm("d/g") == 0 ? ok(0) : failed(); }, 0, 0},
        {"rm of missing", [](ClientFS &fs) { return fs.rm("d/g") == 0 ? ok(0) : failed(); }, -1, ENOENT},
        {"rm of a name too long",
         [](ClientFS &fs) { return fs.rm(std::string(1100, 'n').c_str()) == 0 ? ok(0) : failed(); }, -1,
         ENAMETOOLONG},
        {"rmdir of a folder with files", [](ClientFS &fs) { return fs.rmdir("d") == 0 ? ok(0) : failed(); }, -1,
         ENOTEMPTY},
        {"rmdir of missing", [](ClientFS &fs) { return fs.rmdir("none") == 0 ? ok(0) : failed(); }, -1, ENOENT},
        {"rmdir", [](ClientFS &fs) {
             fs.mkdir("e", 0755);
             return fs.rmdir("e") == 0 ? ok(0) : failed();
         }, 0, 0},
        {"readDir of missing",
         [](ClientFS &fs) {
             std::list<NFSEntry *> l;
             return fs.readDir("none", &l) == 0 ? ok(0) : failed();
         },
         -1, ENOENT},
        {"readLink", [](ClientFS &fs) { return fs.readLink("d/big").empty() ? failed() : ok(0); }, -1, ENOTSUP},
        {"link", [](ClientFS &fs) { return fs.link("d/big", "d/l") ? ok(0) : failed(); }, -1, ENOTSUP},
        {"symlink", [](ClientFS &fs) { return fs.symlink("d/big", "d/s") ? ok(0) : failed(); }, -1, ENOTSUP},
        {"statFS",
         [](ClientFS &fs) {
             struct statfs st;
             return fs.statFS(&st) == 0 ? ok(0) : failed();
         },
         -1, ENOTSUP},
        {"flush of a file",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR);
             return f->flush() == 0 ? ok(0) : failed();
         },
         -1, ENOTSUP},
        {"a closed file refuses everything",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR);
             f->close();
             char b[4];
             // One call that gets through gives 0 instead of -1 and fails the row; errno is then
             // taken from the second close.
             if (f->read(b, 4) != -1 || f->write(b, 4) != -1 || f->lseek(0, SEEK_SET) != uint64_t(-1) ||
                 f->areadReq(0, 4) != -1)
                 return ok(0);
             return f->close() == 0 ? ok(0) : failed();
         },
         -1, EBADF},
        {"asynchronous read",
         [](ClientFS &fs) {
             auto f = openFile(fs, "d/big", O_RDWR);
             f->write("abcdef", 6);
             // Offset 2 and length 3 of "abcdef" are the bytes "cde".
             int token = f->areadReq(2, 3);
             char b[3];
             if (f->areadRspAvail(token) != 1 || f->areadRspWait(token, b) != 3 || memcmp(b, "cde", 3) != 0)
                 return ok(0);
             // The first wait used up the token, so a second wait on it has to fail with EINVAL.
             return f->areadRspWait(token, b) >= 0 ? ok(0) : failed();
         },
         -1, EINVAL},
    };
}

// The access each create flag combination gives: read and write possible,
// and where a write lands.
struct CreateCase {
    const char *name;
    int flags;
    bool readable, writable, append;
};
// The row's index names its file, c-0 to c-5, and a later check reads c-3 by name; a row put in
// before O_WRONLY|O_APPEND would move it. Creating with O_RDONLY gives a file that can be neither
// read nor written.
const CreateCase kCreateCases[] = {
    {"O_RDONLY", O_RDONLY, false, false, false},
    {"O_WRONLY", O_WRONLY, false, true, false},
    {"O_RDWR", O_RDWR, true, true, false},
    {"O_WRONLY|O_APPEND", O_WRONLY | O_APPEND, false, true, true},
    {"O_RDWR|O_APPEND", O_RDWR | O_APPEND, true, true, true},
    {"O_RDWR|O_TRUNC|O_EXCL", O_RDWR | O_TRUNC | O_EXCL, true, true, false},
};

// Needs a client whose root does not yet hold d, many or the c- files, since the steps count on
// creating them. A wrong step is reported and the table goes on; a failed ASSERT leaves this
// function.
void runTable(ClientFS &fs, const char *server)
{
    for (const Step &s : operationTable()) {
        // Cleared so that an errno left by an earlier step cannot pass for this one's.
        errno = 0;
        Result r = s.run(fs);
        EXPECT_EQ(r.value, s.expected) << server << ": " << s.name;
        if (s.expected == -1)
            EXPECT_EQ(r.err, s.expectedErrno) << server << ": " << s.name << ": " << strerror(r.err);
    }
    for (const CreateCase &c : kCreateCases) {
        std::string path = std::string("c-") + std::to_string(&c - kCreateCases);
        {
            auto seed = openFile(fs, path.c_str(), O_RDWR | O_CREAT);
            ASSERT_TRUE(seed) << c.name;
            seed->write("0123456789", 10);
        }
        // Creating an existing file fails as a local create does, and keeps
        // its content.
        errno = 0;
        std::unique_ptr<ClientFile> again(fs.create(path.c_str(), c.flags, 0644));
        EXPECT_FALSE(again) << server << ": create over " << c.name;
        EXPECT_EQ(errno, EEXIST) << server << ": create over " << c.name;
        std::unique_ptr<NFSFileAttrib> kept(fs.getAttr(path.c_str()));
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(kept->size, 10u) << server << ": create over " << c.name;
        // Removed so that the next create, with the same flags, makes a new file.
        ASSERT_EQ(fs.rm(path.c_str()), 0) << c.name;
        std::unique_ptr<ClientFile> f(fs.create(path.c_str(), c.flags, 0644));
        ASSERT_TRUE(f) << server << ": create " << c.name;
        auto *nfs = dynamic_cast<NFSClientFile *>(f.get());
        ASSERT_TRUE(nfs) << c.name;
        EXPECT_EQ(nfs->attributes().size, 0u) << server << ": create " << c.name;
        EXPECT_EQ(nfs->readable(), c.readable) << server << ": create " << c.name;
        EXPECT_EQ(nfs->writable(), c.writable) << server << ": create " << c.name;
        EXPECT_EQ(nfs->append(), c.append) << server << ": create " << c.name;
        if (c.writable) {
            EXPECT_EQ(f->write("abc", 3), 3) << c.name;
            // After this seek "de" overwrites the start and the size stays 3; with append it goes
            // behind "abc" and gives "abcde", 5 bytes.
            f->lseek(0, SEEK_SET);
            EXPECT_EQ(f->write("de", 2), 2) << c.name;
            std::unique_ptr<NFSFileAttrib> a(fs.getAttr(path.c_str()));
            ASSERT_TRUE(a) << c.name;
            EXPECT_EQ(a->size, c.append ? 5u : 3u) << server << ": create " << c.name;
        } else {
            errno = 0;
            EXPECT_EQ(f->write("abc", 3), -1) << c.name;
            EXPECT_EQ(errno, EBADF) << c.name;
        }
        char b[8];
        f->lseek(0, SEEK_SET);
        errno = 0;
        int n = f->read(b, sizeof(b));
        // Only a negative result counts as refused; 0 would be the end of the file.
        EXPECT_EQ(n >= 0, c.readable) << server << ": create " << c.name;
        if (!c.readable)
            EXPECT_EQ(errno, EBADF) << c.name;
    }
    // 1,000 entries take several READDIR calls.
    ASSERT_EQ(fs.mkdir("many", 0755), 0);
    for (int i = 0; i < 1000; i++) {
        std::unique_ptr<ClientFile> f(fs.create(("many/entry-number-" + std::to_string(i)).c_str(), O_RDWR, 0644));
        ASSERT_TRUE(f) << i;
    }
    std::list<NFSEntry *> entries;
    ASSERT_EQ(fs.readDir("many", &entries), 0) << server;
    std::set<std::string> names;
    for (NFSEntry *e : entries) {
        names.insert(e->name);
        delete e;
    }
    names.erase(".");
    names.erase("..");
    EXPECT_EQ(names.size(), 1000u) << server;
    EXPECT_TRUE(names.count("entry-number-0") && names.count("entry-number-999")) << server;
}

class NFSClientFSServerTest : public ::testing::TestWithParam<Server::Kind> {};

TEST_P(NFSClientFSServerTest, OperationTableGivesResultsAndErrnoWithWellFormedCalls)
{
    testutil::TempDir dir;
    std::string served = dir.file("served");
    if (GetParam() == Server::Folder)
        ::mkdir(served.c_str(), 0755);
    Server server(GetParam(), served);
    ASSERT_GT(server.port(), 0) << server.name();
    // Started before the client exists, so the mount call is captured, and stopped after the
    // client is destroyed.
    nfsclient::Capture capture(server.port(), dir.file("calls.pcapng"));
    {
        NFSClientFS fs(server.port(), "127.0.0.1", "/");
        runTable(fs, server.name());
    }
    capture.stop();
    // tshark's own decoding judges the calls: a packet that it marks as malformed or gives a high
    // expert severity counts as bad.
    auto malformed = capture.packets(server.port(), "_ws.malformed || _ws.expert.severity >= 8388608");
    EXPECT_TRUE(malformed.empty()) << server.name() << ": " << malformed.size() << " bad packets, first: "
                                   << (malformed.empty() ? "" : malformed[0]);
    // Message type 0 selects calls and leaves out replies. Procedure 8 of NFS version 2 is WRITE;
    // procedure 1 of the mount protocol, below, is MNT.
    EXPECT_GT(capture.packets(server.port(), "nfs.procedure_v2 == 8 && rpc.msgtyp == 0").size(), 10u)
        << server.name();
    EXPECT_GE(capture.packets(server.port(), "mount.procedure_v1 == 1 && rpc.msgtyp == 0").size(), 1u)
        << server.name();
    EXPECT_GE(capture.packets(server.port(), "nfs.procedure_v2 == 16 && rpc.msgtyp == 0").size(), 2u)
        << server.name() << ": the listing of 1,000 entries takes several READDIR calls";
    // Only a served folder lets the host see the files directly. c-3 is the write-only append row:
    // "abc", then "de" at the end despite the seek to 0.
    if (GetParam() == Server::Folder) {
        EXPECT_EQ(testutil::readFile(served + "/c-3"), "abcde");
        // The truncating open kept the mode that setAttr gave.
        struct stat st;
        ASSERT_EQ(stat((served + "/d/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, NFSClientFSServerTest, ::testing::Values(Server::Folder, Server::Repository),
                         [](const auto &info) { return info.param == Server::Folder ? "Folder" : "Repository"; });

TEST(NFSClientFSTest, ConstructionFailsWithoutServer)
{
    nfsclient::ScriptedServer refusing([](const nfsclient::ScriptedServer::Call &) {
        return nfsclient::ScriptedServer::Answer{nfsclient::ScriptedServer::words({13}), {}, false, 0};
    });
    EXPECT_THROW(NFSClientFS(refusing.port(), "127.0.0.1", "/"), int);
    // Here no server is expected on the port, and below there is no address at all.
    EXPECT_THROW(NFSClientFS(1, "127.0.0.1", "/"), int);
    EXPECT_THROW(NFSClientFS(2049, nullptr, "/"), int);
}

// A reply that comes after its call gave up is skipped by the next call
// instead of answering it (and every call after it, one reply behind).
TEST(NFSClientFSTest, LateReplyIsSkippedByTheNextCall)
{
    testutil::TempDir dir;
    Server server(Server::Folder, dir.path());
    ASSERT_GT(server.port(), 0);
    // The lengths 3 and 6 tell the replies apart: a client one reply behind would report 3 for bb.
    testutil::writeFile(dir.file("a"), "aaa");
    testutil::writeFile(dir.file("bb"), "bbbbbb");
    NFSClientFS fs(server.port(), "127.0.0.1", "/");
    // Short, so that the call to the stopped server gives up soon; it is raised again before the
    // calls that must succeed.
    fs.setReplyTimeout(300);
    kill(server.pid(), SIGSTOP);
    // The stop takes effect when the server's threads next run: wait for it.
    for (int i = 0; i < 500; i++) {
        std::string stat = testutil::readFile("/proc/" + std::to_string(server.pid()) + "/stat");
        // In /proc/PID/stat the state follows the command name in parentheses, as in "12 (name)
        // T". The name may itself contain ')', so the last one is taken, and the state stands two
        // characters after it.
        size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T')
            break;
        usleep(10000);
    }
    errno = 0;
    std::unique_ptr<NFSFileAttrib> late(fs.getAttr("a"));
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(errno, EIO);
    // The server now answers the request for a, and that reply reaches the client ahead of the one
    // for bb.
    kill(server.pid(), SIGCONT);
    fs.setReplyTimeout(10000);
    for (int i = 0; i < 3; i++) {
        std::unique_ptr<NFSFileAttrib> b(fs.getAttr("bb"));
        ASSERT_TRUE(b) << "call " << i << ": " << strerror(errno);
        EXPECT_EQ(b->size, 6u) << "call " << i;
    }
}

// Clients made at once draw different xids and leave rand() alone.
TEST(NFSClientFSTest, XidsDifferBetweenClientsAndRandIsUntouched)
{
    testutil::TempDir dir;
    Server server(Server::Folder, dir.path());
    ASSERT_GT(server.port(), 0);
    srand(42);
    // The first number after srand(42). Seeding again and drawing after the clients are made gives
    // the same number only if none of them used or reseeded rand().
    int expected = rand();
    srand(42);
    std::set<uint32_t> starts;
    for (int i = 0; i < 4; i++) {
        NFSClientFS fs(server.port(), "127.0.0.1", "/");
        starts.insert(fs.lastXid());
    }
    EXPECT_EQ(rand(), expected);
    EXPECT_EQ(starts.size(), 4u);
}

using nfsclient::ScriptedServer;

// A scripted server: MNT answers a root handle of id 7; NFS calls go to `nfs`.
std::unique_ptr<ScriptedServer> scripted(std::function<ScriptedServer::Answer(const ScriptedServer::Call &)> nfs)
{
    // nfs is captured by value because the server outlives this call.
    return std::make_unique<ScriptedServer>([nfs](const ScriptedServer::Call &c) {
        if (c.program == 100005) {
            std::vector<uint8_t> body = ScriptedServer::words({0, 0, 0, 0, 0});
            // A status word and a 32-byte handle. The 20 zero bytes are cut to 18, the id takes
            // bytes 18 to 21, 14 bytes into the handle, and zeros fill the rest up to 36.
            body.resize(4 + 14, 0);
            auto id = ScriptedServer::words({7});
            body.insert(body.end(), id.begin(), id.end());
            body.resize(4 + 32, 0);
            return ScriptedServer::Answer{body, {}, false, 0};
        }
        return nfs(c);
    });
}

// fattr of a regular file of `size` bytes.
std::vector<uint8_t> fattr(uint32_t size)
{
    // 17 words, 68 bytes: type, mode, links, uid, gid, size, block size, device, blocks, file
    // system id, file id (42), then access, modify and change time as seconds and microseconds.
    return ScriptedServer::words({1, 0100644, 1, 0, 0, size, 4096, 0, 8, 1, 42, 1, 0, 1, 0, 1, 0});
}

TEST(NFSClientFSTest, ReplyInSeveralFragmentsIsAssembled)
{
    auto server = scripted([](const ScriptedServer::Call &) {
        std::vector<uint8_t> body = ScriptedServer::words({0});
        // 4 bytes of status, 32 of handle and 68 of attributes follow the 24 of the header, 128 in
        // total; the first fragment ends after 10, inside the header.
        body.resize(4 + 32, 0);
        auto a = fattr(123456);
        body.insert(body.end(), a.begin(), a.end());
        // Header (24 bytes) and body split in three fragments.
        return ScriptedServer::Answer{body, {10, 50}, false, 0};
    });
    NFSClientFS fs(server->port(), "127.0.0.1", "/");
    std::unique_ptr<NFSFileAttrib> a(fs.getAttr("x"));
    ASSERT_TRUE(a) << strerror(errno);
    EXPECT_EQ(a->size, 123456u);
    EXPECT_EQ(a->fileid, 42u);
}

TEST(NFSClientFSTest, BrokenRepliesFailWithEio)
{
    struct Case {
        const char *name;
        std::function<ScriptedServer::Answer(const ScriptedServer::Call &)> answer;
        // All four cases end in EIO, so the logged text shows which check refused the reply.
        const char *logged;
    };
    const Case cases[] = {
        {"a listing page with no entry and no end",
         [](const ScriptedServer::Call &c) {
             if (c.procedure == 4) {
                 std::vector<uint8_t> body = ScriptedServer::words({0});
                 body.resize(36, 0);
                 auto a = fattr(0);
                 body.insert(body.end(), a.begin(), a.end());
                 return ScriptedServer::Answer{body, {}, false, 0};
             }
             // Status 0, no entry, not at the end: a client that simply asked for the next page
             // would repeat the same request forever.
             return ScriptedServer::Answer{ScriptedServer::words({0, 0, 0}), {}, false, 0};
         },
         "a listing page without entries or end"},
        {"a reply to a call never made",
         [](const ScriptedServer::Call &c) {
             return ScriptedServer::Answer{ScriptedServer::words({0}), {}, false, c.xid + 1000};
         },
         "ERROR: CLIENT: Wrong XID."},
        {"a reply longer than the buffer",
         [](const ScriptedServer::Call &) {
             return ScriptedServer::Answer{std::vector<uint8_t>(20000, 0), {8000, 16000}, false, 0};
         },
         "a reply of more than"},
        {"a status outside the known ones", [](const ScriptedServer::Call &) {
             return ScriptedServer::Answer{ScriptedServer::words({12345}), {}, false, 0};
         },
         "ERROR: CLIENT: Server reports that the operation was unsuccessful."},
    };
    for (const Case &c : cases) {
        // A new capture for each case keeps the text logged by an earlier one from satisfying the
        // check.
        testutil::LogCapture log;
        auto server = scripted(c.answer);
        NFSClientFS fs(server->port(), "127.0.0.1", "/");
        std::list<NFSEntry *> entries;
        errno = 0;
        EXPECT_EQ(fs.readDir("d", &entries), -1) << c.name;
        EXPECT_EQ(errno, EIO) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
        for (NFSEntry *e : entries)
            delete e;
    }
}

// Times go as seconds and real microseconds.
TEST(NFSClientFSTest, CreateSendsRealMicroseconds)
{
    std::vector<uint8_t> sent;
    auto server = scripted([&sent](const ScriptedServer::Call &c) {
        // The client looks the name up first: it is not there.
        if (c.program == 100003 && c.procedure == 4)
            return ScriptedServer::Answer{ScriptedServer::words({2}), {}, false, 0};
        // Reached by the NFS calls other than LOOKUP; scripted answers the mount call itself. For
        // the create this keeps the arguments checked below.
        sent = c.args;
        std::vector<uint8_t> body = ScriptedServer::words({0});
        body.resize(36, 0);
        auto a = fattr(0);
        body.insert(body.end(), a.begin(), a.end());
        return ScriptedServer::Answer{body, {}, false, 0};
    });
    NFSClientFS fs(server->port(), "127.0.0.1", "/");
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    std::unique_ptr<ClientFile> f(fs.create("name", O_RDWR, 0600));
    ASSERT_TRUE(f);
    // handle (32), name "name" (8), then mode uid gid size atime(2) mtime(2).
    ASSERT_EQ(sent.size(), 32u + 8 + 32);
    // The attributes start at 32 + 8 = 40, the name taking a 4-byte length and 4 characters. Mode
    // is word 0 and size word 3, at byte 12.
    const uint8_t *s = sent.data() + 40;
    EXPECT_EQ(loadBE32(s), 0600u);
    EXPECT_EQ(loadBE32(s + 12), 0u);
    for (int t = 0; t < 2; t++) {
        // For t = 0 this reads the access time at bytes 16 and 20, for t = 1 the modify time at 24
        // and 28.
        uint32_t seconds = loadBE32(s + 16 + 8 * t), micros = loadBE32(s + 20 + 8 * t);
        EXPECT_LT(micros, 1000000u) << t;
        // Both sides are in microseconds, and 2,000,000 allows two seconds between the clock read
        // and the create.
        EXPECT_LE(std::llabs(int64_t(seconds) * 1000000 + micros -
                             (int64_t(before.tv_sec) * 1000000 + before.tv_nsec / 1000)),
                  2000000)
            << t;
    }
}

// Threads share one client; each works on its own files.
TEST(NFSClientFSTest, ThreadsShareOneClient)
{
    testutil::TempDir dir;
    Server server(Server::Folder, dir.path());
    ASSERT_GT(server.port(), 0);
    NFSClientFS fs(server.port(), "127.0.0.1", "/");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&fs, &failures, t] {
            // Different data for each thread, so a reply handed to the wrong thread shows up as
            // wrong content.
            std::vector<uint8_t> data = testutil::randomBytes(40000, uint32_t(t));
            for (int round = 0; round < 5; round++) {
                // Thread and round make the name, as in t2-4, so no two threads touch one file.
                std::string path = "t" + std::to_string(t) + "-" + std::to_string(round);
                std::unique_ptr<ClientFile> f(fs.open(path.c_str(), O_RDWR | O_CREAT, 0644));
                if (!f || writeAll(*f, data) < 0) {
                    failures++;
                    continue;
                }
                f->lseek(0, SEEK_SET);
                if (readAll(*f, 20000) != data)
                    failures++;
                std::list<NFSEntry *> entries;
                // Other threads create and remove files meanwhile, so only the success of the
                // listing is checked, not its entries.
                if (fs.readDir("/", &entries) != 0)
                    failures++;
                for (NFSEntry *e : entries)
                    delete e;
                // Rounds 0, 2 and 4 remove their file and 1 and 3 leave it, so listings run
                // alongside removals.
                if (round % 2 == 0 && fs.rm(path.c_str()) != 0)
                    failures++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
