// The NFS server over a host folder, call by call through a raw RPC client on
// loopback: every procedure of MOUNT, NFS v2 and v3 and RQUOTA, their statuses
// and the exact length of each reply; retries; names that leave the root.
#include "../fs/SyncFSFixture.h"
#include "LocalClientFS.h"
#include "NfsTestKit.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <sys/mount.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace nfstest;
using testutil::TempDir;

namespace {

// Statuses are unsigned 32-bit words, so -1 in a 64-bit field can never equal a real one.
constexpr int64_t kNone = -1;
constexpr uint32_t kStale = 0xFFFFFF; // a handle id nothing has

// Each test gets a fresh temporary folder whose subfolder "srv" is served. The file "outside" lies
// one level above the served root, so a name that climbs out would reach something real, and its
// text "secret" would show up in a reply.
class NfsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_ + "/d/e");
        std::filesystem::create_directories(root_ + "/d/full");
        testutil::writeFile(root_ + "/d/f", "hello");
        testutil::writeFile(root_ + "/d/full/x", "x");
        testutil::writeFile(dir_.file("outside"), "secret");
        symlink("f", (root_ + "/d/link").c_str());
        // The first entry is the access time and the second the modification time. Fixed old
        // values let a later case tell a time that was kept (1000) from one set to now.
        struct timeval old[2] = {{1000, 0}, {2000, 0}};
        utimes((root_ + "/d/f").c_str(), old);
        // The order matters: the server works on the file system through a plain pointer, and the
        // client needs the port the server has chosen.
        fs_ = std::make_unique<LocalClientFS>(root_.c_str());
        server_ = std::make_unique<ServerThread>(fs_.get());
        client_ = std::make_unique<RpcClient>(server_->port);
        ASSERT_TRUE(client_->connected());
    }
    void TearDown() override
    {
        // The client goes before the server, and both go before fs_, which the server still points
        // to and which is freed only with the fixture.
        client_.reset();
        server_.reset();
    }

    // Must stay above root_, whose initialiser calls dir_.file(); members are initialised in the
    // order they are declared.
    TempDir dir_;
    std::string root_ = dir_.file("srv");
    std::unique_ptr<LocalClientFS> fs_;
    std::unique_ptr<ServerThread> server_;
    std::unique_ptr<RpcClient> client_;
};

// Ids of the files made in SetUp. Zero means the lookup failed, which the test rules out before it
// runs the table.
struct Handles {
    uint32_t root = 0, d = 0, f = 0, e = 0, full = 0, link = 0;
};

// One call and the reply expected for it. The table is walked in order against one server, so a
// row may rely on what the rows above it did.
struct Case {
    const char *name;
    uint32_t program, version, procedure;
    // A function rather than ready bytes: the request is built from the handles just before it is
    // sent.
    std::function<Xdr(const Handles &)> args;
    // The RPC layer's own verdict, apart from the NFS status: 0 ran, 1 unknown program, 2
    // unsupported version, 3 unknown procedure, 4 arguments that cannot be decoded.
    uint32_t accept;
    int64_t status; // the first result word, kNone when the reply has none
    size_t length;  // whole reply, 0 when it varies
    // Gets the reader placed just after the status word, so it reads only the body of the result.
    std::function<void(Reader &, Handles &)> check = nullptr;
};


} // namespace

namespace {

// Attributes that change nothing in version 3: six "do not set" words, for mode, owner, group,
// size and the two times. A field that is set would add its value after its word, so this short
// form fits only when all are left out.
Xdr noSattr3()
{
    return Xdr().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
}
// Version 2 has no "set" flags. All eight fields are sent each time, and a field of all ones means
// leave it as it is.
Xdr noSattr2()
{
    Xdr x;
    for (int i = 0; i < 8; i++)
        x.u32(0xFFFFFFFFu);
    return x;
}
// Lengths of the version 3 pieces.
constexpr size_t H = 24, ATTR = 88, NOATTR = 4, FH3 = 36;

// Compares the RPC verdict, the status and the whole length, and leaves the reading of the body to
// the case. A failed ASSERT here returns from this function only, so the caller has to check the
// size again before it reads further.
void expectReply(const Case &c, Reader &r)
{
    ASSERT_GE(r.b.size(), 24u) << c.name << ": no reply";
    // This also moves the reader past the 24-byte header, so the next word read is the status.
    EXPECT_EQ(acceptStatus(r), c.accept) << c.name;
    if (c.status != kNone) {
        ASSERT_GE(r.b.size(), 28u) << c.name;
        EXPECT_EQ(r.u32(), uint32_t(c.status)) << c.name;
    }
    // The length counts the whole reply, header included. It catches a field too many or too few
    // even where no check reads the body.
    if (c.length != 0)
        EXPECT_EQ(r.b.size(), c.length) << c.name;
}

} // namespace

// The rows form one story on one folder. "new" is created, refused the second time with 17,
// accepted again unchecked, then removed, and a second REMOVE answers 2. "excl" is created and
// renamed to "moved", so renaming it again finds nothing. Moving or deleting a row can therefore
// break later ones.
TEST_F(NfsServerTest, EveryProcedureAnswersWithItsStatusAndShape)
{
    Handles h;
    // The handles are taken once and used by all rows, so the table also shows that they stay
    // valid while files around them come and go.
    h.root = mountRoot(*client_);
    ASSERT_NE(h.root, 0u);
    h.d = lookup3(*client_, h.root, "d");
    h.f = lookup3(*client_, h.d, "f");
    h.e = lookup3(*client_, h.d, "e");
    h.full = lookup3(*client_, h.d, "full");
    h.link = lookup3(*client_, h.d, "link");
    // A zero handle would make rows fail with a stale status and hide the real cause, so the test
    // stops here.
    ASSERT_TRUE(h.d && h.f && h.e && h.full && h.link);
    // 1024 bytes are too long both for a mount path and for a single name; each use expects status
    // 63.
    const std::string longName(1024, 'n');

    // Lengths add up from XDR pieces. H is the six-word header, ATTR a flag word and 84 bytes of
    // attributes, NOATTR the flag alone, FH3 a length word and a 32-byte handle. A successful v3
    // LOOKUP is thus 24 + 4 + 36 + 2 * 88 = 240 bytes. Failures keep their attribute fields, so
    // they have exact lengths too. In the version mismatch rows the "status" is the lowest version
    // supported and the next word the highest.
    const Case cases[] = {
        // ---- RPC level ----
        {"unknown program", 100099, 1, 0, [](auto &) { return Xdr(); }, 1, kNone, H},
        {"NFS version 4", kNfs, 4, 0, [](auto &) { return Xdr(); }, 2, 2, H + 8,
         [](Reader &r, Handles &) { EXPECT_EQ(r.u32(), 3u); }},
        {"NFS v3 procedure 22", kNfs, 3, 22, [](auto &) { return Xdr(); }, 3, kNone, H},
        {"NFS v2 procedure 18", kNfs, 2, 18, [](auto &) { return Xdr(); }, 3, kNone, H},
        {"READ cut short", kNfs, 3, 6, [](auto &h) { return Xdr().fh3(h.f).u32(0); }, 4, kNone, H},
        // ---- MOUNT ----
        {"MNT v3 NULL", kMount, 3, 0, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"MNT v3 root", kMount, 3, 1, [](auto &) { return Xdr().str("/"); }, 0, 0, H + 4 + FH3 + 8,
         [](Reader &r, Handles &h) {
             // Mounting the same path again must give the id that the first mount gave, or a
             // client that remounts would lose track of its open files.
             EXPECT_EQ(r.fh3(), h.root) << "the root keeps its handle";
             // The handle is followed by a list of login flavours: a count of one, then the
             // flavour. These are the last 8 bytes of the expected length.
             EXPECT_EQ(r.u32(), 1u);
             EXPECT_EQ(r.u32(), 1u) << "AUTH_UNIX";
         }},
        {"MNT v3 //d/ same as /d", kMount, 3, 1, [](auto &) { return Xdr().str("//d/"); }, 0, 0, H + 4 + FH3 + 8,
         [](Reader &r, Handles &h) { EXPECT_EQ(r.fh3(), h.d); }},
        {"MNT v1 root", kMount, 1, 1, [](auto &) { return Xdr().str("/"); }, 0, 0, H + 4 + 32},
        {"MNT of a file", kMount, 3, 1, [](auto &) { return Xdr().str("/d/f"); }, 0, 2, H + 4},
        {"MNT above the root", kMount, 3, 1, [](auto &) { return Xdr().str("/d/../../"); }, 0, 13, H + 4},
        {"MNT path too long", kMount, 3, 1, [&](auto &) { return Xdr().str(longName); }, 0, 63, H + 4},
        {"MNT DUMP", kMount, 3, 2, [](auto &) { return Xdr(); }, 0, 0, H + 4},
        {"MNT UMNT", kMount, 3, 3, [](auto &) { return Xdr().str("/"); }, 0, kNone, H},
        {"MNT UMNTALL", kMount, 3, 4, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"MNT EXPORT", kMount, 3, 5, [](auto &) { return Xdr(); }, 0, 1, H + 4 + 8 + 4 + 4,
         [](Reader &r, Handles &) { EXPECT_EQ(r.str(), "/"); }},
        {"MNT procedure 6", kMount, 3, 6, [](auto &) { return Xdr(); }, 3, kNone, H},
        {"MNT version 4", kMount, 4, 0, [](auto &) { return Xdr(); }, 2, 1, H + 8},
        // ---- RQUOTA ----
        {"RQUOTA v1 GETQUOTA", kRquota, 1, 1, [](auto &) { return Xdr().str("/").u32(0); }, 0, 1, H + 44,
         [](Reader &r, Handles &) {
             // Ten words follow the status, which makes the 44 bytes after the header. The numbers
             // are fixed, so the check does not depend on the disk that runs the test.
             const uint32_t want[] = {512, 1, 0x40000000, 0x40000000, 1024, 0x40000000, 0x40000000, 1024, 0, 0};
             for (uint32_t w : want)
                 EXPECT_EQ(r.u32(), w);
         }},
        {"RQUOTA v2 procedure 4", kRquota, 2, 4, [](auto &) { return Xdr(); }, 0, 1, H + 44},
        {"RQUOTA v1 NULL", kRquota, 1, 0, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"RQUOTA procedure 5", kRquota, 1, 5, [](auto &) { return Xdr(); }, 3, kNone, H},
        {"RQUOTA version 3", kRquota, 3, 1, [](auto &) { return Xdr(); }, 2, 1, H + 8},
        // ---- NFS v3 ----
        {"v3 NULL", kNfs, 3, 0, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"v3 GETATTR", kNfs, 3, 1, [](auto &h) { return Xdr().fh3(h.f); }, 0, 0, H + 4 + 84,
         [](Reader &r, Handles &) {
             EXPECT_EQ(r.u32(), 1u) << "regular file";
             // Skips mode, link count, owner and group, four words, to reach the 64-bit size.
             r.skip(16);
             EXPECT_EQ(r.u64(), 5u) << "size";
         }},
        {"v3 GETATTR stale", kNfs, 3, 1, [](auto &) { return Xdr().fh3(kStale); }, 0, 70, H + 4},
        {"v3 GETATTR damaged handle", kNfs, 3, 1,
         [](auto &h) {
             Xdr x = Xdr().fh3(h.f);
             // The length word takes bytes 0 to 3, so this alters the first byte of the handle
             // itself while its length stays right. The server must answer stale, not fail to
             // decode.
             x.b[4] = 1;
             return x;
         },
         0, 70, H + 4},
        {"v3 SETATTR mode", kNfs, 3, 2,
         [](auto &h) { return Xdr().fh3(h.f).u32(1).u32(0600).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0); }, 0, 0,
         H + 4 + 28 + ATTR},
        {"v3 SETATTR mtime to the server's time", kNfs, 3, 2,
         [](auto &h) { return Xdr().fh3(h.f).u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).u32(0); }, 0, 0,
         H + 4 + 28 + ATTR,
         [](Reader &r, Handles &) {
             // The first 28 bytes hold the attributes from before the change: a flag, then size,
             // modification time and change time of 8 bytes each. The next word is the flag of the
             // attributes after it.
             r.skip(28);
             r.u32();
             // Passes the 60 bytes from the file type to the file id; the access time comes next,
             // then the modification time, each as seconds and nanoseconds.
             r.skip(60);
             // This row must come before those that read the file, since a read may let the kernel
             // renew the access time.
             EXPECT_EQ(r.u32(), 1000u) << "atime kept";
             r.u32();
             // A minute of slack allows for the time between the call and this check.
             EXPECT_GT(r.u32(), uint32_t(time(nullptr) - 60)) << "mtime set to now";
         }},
        {"v3 SETATTR stale", kNfs, 3, 2, [](auto &) { return Xdr().fh3(kStale).append(noSattr3()).u32(0); }, 0, 70,
         H + 4 + 8},
        {"v3 SETATTR guard mismatch", kNfs, 3, 2,
         [](auto &h) { return Xdr().fh3(h.f).append(noSattr3()).u32(1).u32(1).u32(2); }, 0, 10002,
         H + 4 + 28 + ATTR},
        {"v3 LOOKUP", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.d).str("f"); }, 0, 0, H + 4 + FH3 + 2 * ATTR,
         [](Reader &r, Handles &h) { EXPECT_EQ(r.fh3(), h.f); }},
        {"v3 LOOKUP missing", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.d).str("nothing"); }, 0, 2, H + 4 + ATTR},
        {"v3 LOOKUP in a file", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.f).str("x"); }, 0, 20, H + 4 + ATTR},
        {"v3 LOOKUP name too long", kNfs, 3, 3, [&](auto &h) { return Xdr().fh3(h.d).str(longName); }, 0, 63,
         H + 4 + ATTR},
        {"v3 LOOKUP ../ path", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.d).str("e/../../outside"); }, 0, 22,
         H + 4 + ATTR},
        {"v3 LOOKUP .. of the root", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.root).str(".."); }, 0, 0,
         H + 4 + FH3 + 2 * ATTR, [](Reader &r, Handles &h) { EXPECT_EQ(r.fh3(), h.root); }},
        {"v3 LOOKUP .. of d", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.d).str(".."); }, 0, 0,
         H + 4 + FH3 + 2 * ATTR, [](Reader &r, Handles &h) { EXPECT_EQ(r.fh3(), h.root); }},
        {"v3 LOOKUP a path below", kNfs, 3, 3, [](auto &h) { return Xdr().fh3(h.root).str("d/full/x"); }, 0, 0,
         H + 4 + FH3 + 2 * ATTR},
        {"v3 LOOKUP stale", kNfs, 3, 3, [](auto &) { return Xdr().fh3(kStale).str("f"); }, 0, 70, H + 4 + NOATTR},
        {"v3 ACCESS", kNfs, 3, 4, [](auto &h) { return Xdr().fh3(h.f).u32(0x3F); }, 0, 0, H + 4 + ATTR + 4,
         [](Reader &r, Handles &) {
             r.postOp();
             // All six bits, 0x3F, were asked for. Only 0x20 is missing from the answer, so the
             // server does judge the request rather than send it back.
             EXPECT_EQ(r.u32(), 0x1Fu) << "everything but EXECUTE";
         }},
        {"v3 ACCESS stale", kNfs, 3, 4, [](auto &) { return Xdr().fh3(kStale).u32(1); }, 0, 70, H + 4 + NOATTR},
        {"v3 READLINK", kNfs, 3, 5, [](auto &h) { return Xdr().fh3(h.link); }, 0, 0, H + 4 + 4 + 8,
         [](Reader &r, Handles &) {
             // This word is the attribute flag. It is zero here, as the length of 4 + 8 shows: the
             // flag alone, then the text with its length word and padding.
             r.u32();
             EXPECT_EQ(r.str(), "f");
         }},
        {"v3 READLINK of a file", kNfs, 3, 5, [](auto &h) { return Xdr().fh3(h.f); }, 0, 22, H + 4 + NOATTR},
        {"v3 READ", kNfs, 3, 6, [](auto &h) { return Xdr().fh3(h.f).u64(0).u32(100); }, 0, 0, H + 4 + ATTR + 12 + 8,
         [](Reader &r, Handles &) {
             r.postOp();
             // The count, the end flag and the length word of the data make the 12 bytes in the
             // expected length; "hello" is padded from 5 bytes to 8.
             EXPECT_EQ(r.u32(), 5u);
             EXPECT_EQ(r.u32(), 1u) << "eof";
             EXPECT_EQ(r.str(), "hello");
         }},
        {"v3 READ short before the end", kNfs, 3, 6, [](auto &h) { return Xdr().fh3(h.f).u64(1).u32(2); }, 0, 0,
         H + 4 + ATTR + 12 + 4,
         [](Reader &r, Handles &) {
             r.postOp();
             EXPECT_EQ(r.u32(), 2u);
             // Two bytes from offset 1 end at 3 of 5, so the end flag must stay clear or a client
             // would take the file as finished.
             EXPECT_EQ(r.u32(), 0u) << "not eof";
         }},
        {"v3 READ of a directory", kNfs, 3, 6, [](auto &h) { return Xdr().fh3(h.d).u64(0).u32(10); }, 0, 21,
         H + 4 + NOATTR},
        {"v3 WRITE FILE_SYNC", kNfs, 3, 7, [](auto &h) { return Xdr().fh3(h.f).u64(5).u32(3).u32(2).str("abc"); }, 0,
         0, H + 4 + 4 + ATTR + 16,
         [](Reader &r, Handles &) {
             // No attributes from before the write are sent, so this flag is a single zero word;
             // those from after it follow.
             r.u32();
             r.postOp();
             // Three bytes at offset 5 extend "hello" to eight, which is why the next row writes
             // at offset 8.
             EXPECT_EQ(r.u32(), 3u);
             EXPECT_EQ(r.u32(), 2u) << "FILE_SYNC";
             // The client compares this value with the one from COMMIT. If it has changed, the
             // server has restarted and unstable writes must be sent again.
             EXPECT_EQ(r.u64(), NFSFileServer::writeVerifier());
         }},
        {"v3 WRITE UNSTABLE", kNfs, 3, 7, [](auto &h) { return Xdr().fh3(h.f).u64(8).u32(1).u32(0).str("!"); }, 0,
         0, H + 4 + 4 + ATTR + 16,
         [](Reader &r, Handles &) {
             r.u32();
             r.postOp();
             r.u32();
             // The reply has to name the level really reached: with UNSTABLE the client keeps its
             // data until a COMMIT succeeds.
             EXPECT_EQ(r.u32(), 0u) << "UNSTABLE";
         }},
        {"v3 WRITE count beyond the data", kNfs, 3, 7,
         [](auto &h) { return Xdr().fh3(h.f).u64(0).u32(100).u32(2).str("abc"); }, 0, 22, H + 4 + 8},
        {"v3 WRITE stale", kNfs, 3, 7, [](auto &) { return Xdr().fh3(kStale).u64(0).u32(1).u32(2).str("a"); }, 0, 70,
         H + 4 + 8},
        {"v3 CREATE guarded", kNfs, 3, 8,
         [](auto &h) { return Xdr().fh3(h.d).str("new").u32(1).append(noSattr3()); }, 0, 0,
         H + 4 + 4 + FH3 + ATTR + 4 + ATTR},
        {"v3 CREATE guarded again", kNfs, 3, 8,
         [](auto &h) { return Xdr().fh3(h.d).str("new").u32(1).append(noSattr3()); }, 0, 17, H + 4 + 4 + ATTR},
        {"v3 CREATE unchecked over a file", kNfs, 3, 8,
         [](auto &h) { return Xdr().fh3(h.d).str("new").u32(0).append(noSattr3()); }, 0, 0,
         H + 4 + 4 + FH3 + ATTR + 4 + ATTR},
        {"v3 CREATE exclusive", kNfs, 3, 8, [](auto &h) { return Xdr().fh3(h.d).str("excl").u32(2).u64(7); }, 0, 0,
         H + 4 + 4 + FH3 + ATTR + 4 + ATTR},
        {"v3 CREATE through ..", kNfs, 3, 8,
         [](auto &h) { return Xdr().fh3(h.d).str("../../escape").u32(0).append(noSattr3()); }, 0, 22,
         H + 4 + 4 + ATTR},
        {"v3 CREATE name too long", kNfs, 3, 8,
         [&](auto &h) { return Xdr().fh3(h.d).str(longName).u32(0).append(noSattr3()); }, 0, 63, H + 4 + 4 + ATTR},
        {"v3 MKDIR", kNfs, 3, 9, [](auto &h) { return Xdr().fh3(h.d).str("m").append(noSattr3()); }, 0, 0,
         H + 4 + 4 + FH3 + ATTR + 4 + ATTR},
        {"v3 MKDIR existing", kNfs, 3, 9, [](auto &h) { return Xdr().fh3(h.d).str("m").append(noSattr3()); }, 0, 17,
         H + 4 + 4 + ATTR},
        {"v3 SYMLINK", kNfs, 3, 10, [](auto &h) { return Xdr().fh3(h.d).str("s").append(noSattr3()).str("f"); }, 0,
         0, H + 4 + 4 + FH3 + ATTR + 4 + ATTR},
        {"v3 MKNOD", kNfs, 3, 11, [](auto &) { return Xdr(); }, 0, 10004, H + 4 + 8},
        {"v3 REMOVE", kNfs, 3, 12, [](auto &h) { return Xdr().fh3(h.d).str("new"); }, 0, 0, H + 4 + 4 + ATTR},
        {"v3 REMOVE missing", kNfs, 3, 12, [](auto &h) { return Xdr().fh3(h.d).str("new"); }, 0, 2, H + 4 + 4 + ATTR},
        {"v3 REMOVE a directory", kNfs, 3, 12, [](auto &h) { return Xdr().fh3(h.d).str("e"); }, 0, 21,
         H + 4 + 4 + ATTR},
        {"v3 RMDIR not empty", kNfs, 3, 13, [](auto &h) { return Xdr().fh3(h.d).str("full"); }, 0, 66,
         H + 4 + 4 + ATTR},
        {"v3 RMDIR a file", kNfs, 3, 13, [](auto &h) { return Xdr().fh3(h.d).str("f"); }, 0, 20, H + 4 + 4 + ATTR},
        {"v3 RMDIR", kNfs, 3, 13, [](auto &h) { return Xdr().fh3(h.d).str("m"); }, 0, 0, H + 4 + 4 + ATTR},
        {"v3 RMDIR stale", kNfs, 3, 13, [](auto &) { return Xdr().fh3(kStale).str("m"); }, 0, 70, H + 4 + 8},
        {"v3 RENAME", kNfs, 3, 14, [](auto &h) { return Xdr().fh3(h.d).str("excl").fh3(h.root).str("moved"); }, 0, 0,
         H + 4 + 2 * (4 + ATTR)},
        {"v3 RENAME missing", kNfs, 3, 14, [](auto &h) { return Xdr().fh3(h.d).str("excl").fh3(h.d).str("y"); }, 0, 2,
         H + 4 + 2 * (4 + ATTR)},
        {"v3 RENAME stale", kNfs, 3, 14, [](auto &h) { return Xdr().fh3(kStale).str("a").fh3(h.d).str("b"); }, 0, 70,
         H + 4 + 16},
        {"v3 LINK", kNfs, 3, 15, [](auto &h) { return Xdr().fh3(h.f).fh3(h.d).str("hard"); }, 0, 0,
         H + 4 + ATTR + 4 + ATTR},
        {"v3 LINK existing", kNfs, 3, 15, [](auto &h) { return Xdr().fh3(h.f).fh3(h.d).str("hard"); }, 0, 17,
         H + 4 + ATTR + 4 + ATTR},
        {"v3 READDIR", kNfs, 3, 16, [](auto &h) { return Xdr().fh3(h.full).u64(0).u64(0).u32(4096); }, 0, 0, 0,
         [](Reader &r, Handles &) {
             r.postOp();
             // The verifier of the listing. A client sends it back with its next page request.
             r.u64();
             std::vector<std::string> names;
             // Each entry is led by a 1, and a 0 ends the list. An entry holds a file id, the name
             // and the cookie to go on from.
             while (r.u32() == 1) {
                 r.u64();
                 names.push_back(r.str());
                 r.u64();
             }
             EXPECT_EQ(r.u32(), 1u) << "eof";
             // Directory order is up to the file system, so the names are sorted before they are
             // compared.
             std::sort(names.begin(), names.end());
             EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x"}));
         }},
        {"v3 READDIR count too small", kNfs, 3, 16, [](auto &h) { return Xdr().fh3(h.d).u64(0).u64(0).u32(100); },
         0, 10005, H + 4 + ATTR},
        {"v3 READDIR of a file", kNfs, 3, 16, [](auto &h) { return Xdr().fh3(h.f).u64(0).u64(0).u32(4096); }, 0, 20,
         H + 4 + ATTR},
        {"v3 READDIRPLUS", kNfs, 3, 17,
         [](auto &h) { return Xdr().fh3(h.full).u64(0).u64(0).u32(4096).u32(8192); }, 0, 0, 0,
         [](Reader &r, Handles &h) {
             r.postOp();
             r.u64();
             int withHandles = 0;
             while (r.u32() == 1) {
                 r.u64();
                 std::string name = r.str();
                 r.u64();
                 EXPECT_TRUE(r.postOp()) << name;
                 // In READDIRPLUS both the attributes and the handle of an entry are optional,
                 // each behind its own flag. The handle may be read only when the flag is 1, or
                 // all later reads would be out of step.
                 if (r.u32() == 1) {
                     uint32_t id = r.fh3();
                     withHandles++;
                     // A listing must give out the ids already in use: "." is the folder itself
                     // and ".." its parent, the same ones LOOKUP gave.
                     if (name == ".")
                         EXPECT_EQ(id, h.full);
                     if (name == "..")
                         EXPECT_EQ(id, h.d);
                 }
             }
             // ".", ".." and "x" must all carry a handle; without this count the two comparisons
             // above could be skipped unnoticed.
             EXPECT_EQ(withHandles, 3);
         }},
        {"v3 FSSTAT", kNfs, 3, 18, [](auto &h) { return Xdr().fh3(h.root); }, 0, 0, H + 4 + 4 + 48 + 4},
        {"v3 FSINFO", kNfs, 3, 19, [](auto &h) { return Xdr().fh3(h.root); }, 0, 0, H + 4 + 4 + 28 + 8 + 8 + 4,
         [](Reader &r, Handles &) {
             r.u32();
             // Seven words of transfer sizes, the 28 in the expected length. After them come the
             // largest file size in 8 bytes, the time step in 8 and the property bits in 4.
             const uint32_t want[] = {0x100000, 0x100000, 4096, 0x100000, 0x100000, 4096, 4096};
             for (uint32_t w : want)
                 EXPECT_EQ(r.u32(), w);
             EXPECT_EQ(r.u64(), 0x400000000000ull);
             EXPECT_EQ(r.u32(), 1u);
             EXPECT_EQ(r.u32(), 0u);
             EXPECT_EQ(r.u32(), 0x1Bu);
         }},
        {"v3 FSINFO stale", kNfs, 3, 19, [](auto &) { return Xdr().fh3(kStale); }, 0, 70, H + 4 + 4},
        {"v3 PATHCONF", kNfs, 3, 20, [](auto &h) { return Xdr().fh3(h.root); }, 0, 0, H + 4 + 4 + 24,
         [](Reader &r, Handles &) {
             // The attribute flag, zero here; six words of limits follow it and make the 24 bytes.
             r.u32();
             const uint32_t want[] = {32000, 255, 0, 1, 0, 1};
             for (uint32_t w : want)
                 EXPECT_EQ(r.u32(), w);
         }},
        {"v3 COMMIT", kNfs, 3, 21, [](auto &h) { return Xdr().fh3(h.f).u64(0).u32(0); }, 0, 0, H + 4 + 4 + ATTR + 8},
        {"v3 COMMIT stale", kNfs, 3, 21, [](auto &) { return Xdr().fh3(kStale).u64(0).u32(0); }, 0, 70, H + 4 + 8},
        // ---- NFS v2 ----
        {"v2 NULL", kNfs, 2, 0, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"v2 GETATTR", kNfs, 2, 1, [](auto &h) { return Xdr().fh2(h.f); }, 0, 0, H + 4 + 68},
        {"v2 GETATTR stale", kNfs, 2, 1, [](auto &) { return Xdr().fh2(kStale); }, 0, 70, H + 4},
        {"v2 GETATTR caches nothing", kNfs, 2, 1, [](auto &h) { return Xdr().fh2(h.f); }, 0, 0, H + 4 + 68},
        {"v2 SETATTR truncate", kNfs, 2, 2,
         [](auto &h) {
             // Only the fourth word, the size, holds a real value: 2. The others are all ones and
             // leave mode, owner and times alone.
             return Xdr().fh2(h.f).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(2).u32(0xFFFFFFFF).u32(
                 0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
         },
         0, 0, H + 4 + 68,
         [](Reader &r, Handles &) {
             // Passes type, mode, link count, owner and group, five words. The size in version 2
             // is a single 32-bit word.
             r.skip(20);
             EXPECT_EQ(r.u32(), 2u) << "fresh size after truncating";
         }},
        {"v2 GETATTR after truncating", kNfs, 2, 1, [](auto &h) { return Xdr().fh2(h.f); }, 0, 0, H + 4 + 68,
         [](Reader &r, Handles &) {
             // Asks again in a separate call, after an earlier GETATTR had seen the longer file: a
             // stored copy of the old attributes would show here.
             r.skip(20);
             EXPECT_EQ(r.u32(), 2u) << "fresh size";
         }},
        {"v2 ROOT", kNfs, 2, 3, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"v2 LOOKUP", kNfs, 2, 4, [](auto &h) { return Xdr().fh2(h.d).str("f"); }, 0, 0, H + 4 + 32 + 68},
        {"v2 LOOKUP missing", kNfs, 2, 4, [](auto &h) { return Xdr().fh2(h.d).str("zz"); }, 0, 2, H + 4},
        {"v2 READLINK", kNfs, 2, 5, [](auto &h) { return Xdr().fh2(h.link); }, 0, 0, H + 4 + 8},
        {"v2 READ", kNfs, 2, 6, [](auto &h) { return Xdr().fh2(h.f).u32(0).u32(100).u32(0); }, 0, 0,
         H + 4 + 68 + 4 + 4},
        {"v2 WRITECACHE", kNfs, 2, 7, [](auto &) { return Xdr(); }, 0, kNone, H},
        {"v2 WRITE", kNfs, 2, 8, [](auto &h) { return Xdr().fh2(h.f).u32(0).u32(0).u32(0).str("xyz"); }, 0, 0,
         H + 4 + 68},
        {"v2 CREATE", kNfs, 2, 9, [](auto &h) { return Xdr().fh2(h.d).str("v2").append(noSattr2()); }, 0, 0,
         H + 4 + 32 + 68},
        {"v2 CREATE over a directory", kNfs, 2, 9, [](auto &h) { return Xdr().fh2(h.d).str("e").append(noSattr2()); },
         0, 17, H + 4},
        {"v2 REMOVE", kNfs, 2, 10, [](auto &h) { return Xdr().fh2(h.d).str("v2"); }, 0, 0, H + 4},
        {"v2 RENAME", kNfs, 2, 11, [](auto &h) { return Xdr().fh2(h.d).str("hard").fh2(h.d).str("hard2"); }, 0, 0,
         H + 4},
        {"v2 LINK", kNfs, 2, 12, [](auto &h) { return Xdr().fh2(h.f).fh2(h.d).str("hard3"); }, 0, 0, H + 4},
        {"v2 SYMLINK", kNfs, 2, 13, [](auto &h) { return Xdr().fh2(h.d).str("s2").str("f").append(noSattr2()); }, 0,
         0, H + 4},
        {"v2 MKDIR", kNfs, 2, 14, [](auto &h) { return Xdr().fh2(h.d).str("m2").append(noSattr2()); }, 0, 0,
         H + 4 + 32 + 68},
        {"v2 RMDIR", kNfs, 2, 15, [](auto &h) { return Xdr().fh2(h.d).str("m2"); }, 0, 0, H + 4},
        {"v2 RMDIR not empty", kNfs, 2, 15, [](auto &h) { return Xdr().fh2(h.d).str("full"); }, 0, 66, H + 4},
        {"v2 READDIR", kNfs, 2, 16, [](auto &h) { return Xdr().fh2(h.full).u32(0).u32(4096); }, 0, 0, 0},
        {"v2 STATFS", kNfs, 2, 17, [](auto &h) { return Xdr().fh2(h.root); }, 0, 0, H + 4 + 20},
    };
    for (const Case &c : cases) {
        Reader r = client_->call(c.program, c.version, c.procedure, c.args(h));
        expectReply(c, r);
        // Needed because expectReply cannot stop this loop: after a missing or short reply the
        // check would read past the end of the bytes.
        if (c.check && r.b.size() >= 28) {
            // Goes back to the end of the header and past the status, so each check starts at the
            // same place whatever expectReply has read.
            r.pos = 24;
            if (c.status != kNone)
                r.u32();
            c.check(r, h);
        }
    }
    // The effects took place on the folder.
    EXPECT_EQ(testutil::readFile(root_ + "/d/f").substr(0, 2), "xy");
    // "moved" is the file made as "excl" in /d, and "hard2" the link made through version 3 and
    // renamed through version 2.
    EXPECT_TRUE(testutil::fileExists(root_ + "/moved"));
    EXPECT_TRUE(testutil::fileExists(root_ + "/d/hard2"));
    // From /d, "../../escape" would land beside the served folder, so that is where the test looks
    // for it.
    EXPECT_FALSE(testutil::fileExists(dir_.file("escape")));
}

// The last argument of callBody sets the RPC version to 3. The message is sent raw so that the
// whole reply can be read from its first word.
TEST_F(NfsServerTest, AnRpcVersionOtherThanTwoIsDenied)
{
    client_->sendRaw(RpcClient::record(RpcClient::callBody(77, kNfs, 3, 0, Xdr(), 3)));
    auto reply = client_->receive();
    ASSERT_TRUE(reply);
    Reader r{*reply};
    EXPECT_EQ(r.u32(), 77u);
    EXPECT_EQ(r.u32(), 1u) << "REPLY";
    EXPECT_EQ(r.u32(), 1u) << "MSG_DENIED";
    EXPECT_EQ(r.u32(), 0u) << "RPC_MISMATCH";
    // The lowest and the highest RPC version the server speaks, both 2.
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 2u);
    // A denial carries no verifier and no accept status but has two version words, so it is also
    // six words long, though laid out differently from an accepted reply.
    EXPECT_EQ(reply->size(), 24u);
}

// A server that ran a retry again would report a failure for work it had already done. A guarded
// CREATE shows this well: run twice, the second answers 17.
TEST_F(NfsServerTest, ARetryGetsTheStoredReplyAndOtherCallsWithTheSameXidRunAgain)
{
    uint32_t root = mountRoot(*client_);
    uint32_t d = lookup3(*client_, root, "d");
    // The body is built once and sent twice, so xid, arguments and connection are the same, as in
    // a real retry.
    auto create = RpcClient::callBody(4242, kNfs, 3, 8, Xdr().fh3(d).str("once").u32(1).append(noSattr3()));
    client_->sendRaw(RpcClient::record(create));
    auto first = client_->receive();
    ASSERT_TRUE(first);
    // The same call again (a retry after a lost reply): the same answer, not EEXIST.
    client_->sendRaw(RpcClient::record(create));
    auto again = client_->receive();
    ASSERT_TRUE(again);
    // The whole reply is compared, not just its status: the client must get the same handle and
    // attributes.
    EXPECT_EQ(*again, *first);
    Reader r{*again};
    r.pos = 24;
    // Shows that the stored reply was a success; two equal failures would have passed the
    // comparison above.
    EXPECT_EQ(r.u32(), 0u);
    // Another call with the same xid is a new call and is answered for itself.
    auto second = RpcClient::callBody(4242, kNfs, 3, 8, Xdr().fh3(d).str("twice").u32(1).append(noSattr3()));
    client_->sendRaw(RpcClient::record(second));
    auto secondReply = client_->receive();
    ASSERT_TRUE(secondReply);
    // The xid alone must not pick the stored reply. If it did, "twice" would get the answer for
    // "once" and never be created, which the next check on the folder would reveal.
    EXPECT_NE(*secondReply, *first);
    EXPECT_TRUE(testutil::fileExists(root_ + "/d/twice"));
    // And from another connection the same xid with other arguments also runs.
    RpcClient otherClient(server_->port);
    auto third = RpcClient::callBody(4242, kNfs, 3, 8, Xdr().fh3(d).str("thrice").u32(1).append(noSattr3()));
    otherClient.sendRaw(RpcClient::record(third));
    ASSERT_TRUE(otherClient.receive());
    // The folder is checked as well as the reply, since a wrongly reused reply would also report
    // success.
    EXPECT_TRUE(testutil::fileExists(root_ + "/d/thrice"));
}

// Handles stand for files, not for the names they had when they were looked up. The test renames a
// folder above one, then puts a file over another.
TEST_F(NfsServerTest, HandlesFollowRenamesAndNamesCannotLeaveTheRoot)
{
    uint32_t root = mountRoot(*client_);
    uint32_t d = lookup3(*client_, root, "d");
    uint32_t x = lookup3(*client_, lookup3(*client_, d, "full"), "x");
    // If "full" were not found, its zero handle would make the second lookup fail too, so this one
    // check covers both.
    ASSERT_NE(x, 0u);
    // A renamed directory's children follow it.
    Reader r = client_->call(kNfs, 3, 14, Xdr().fh3(d).str("full").fh3(root).str("renamed"));
    r.pos = 24;
    ASSERT_EQ(r.u32(), 0u);
    // The handle was given for /d/full/x, and the file is now /renamed/x. The client does not look
    // it up again.
    r = client_->call(kNfs, 3, 6, Xdr().fh3(x).u64(0).u32(10));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 0u) << "the child's handle follows the rename";
    // A file replaced by a rename: its old handle is stale, the new owner keeps its path.
    uint32_t f = lookup3(*client_, d, "f");
    // Looked up before the rename so that the file to be replaced has a handle of its own that can
    // go stale.
    uint32_t link = lookup3(*client_, d, "link");
    r = client_->call(kNfs, 3, 14, Xdr().fh3(d).str("f").fh3(d).str("link"));
    r.pos = 24;
    ASSERT_EQ(r.u32(), 0u);
    // Had the old entry stayed in the table, this handle would now reach the other file's contents
    // under the shared name.
    r = client_->call(kNfs, 3, 1, Xdr().fh3(link));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 70u) << "the replaced file's handle";
    r = client_->call(kNfs, 3, 1, Xdr().fh3(f));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 0u);
    // The new name leads to the handle the file had before: the lookup finds the moved entry and
    // makes no second one.
    EXPECT_EQ(lookup3(*client_, d, "link"), f);
    // Names with "..", MNT paths above the root.
    EXPECT_EQ(lookup3(*client_, d, "../../outside"), 0u);
    // The root's parent is refused here with a zero handle. It is not folded back to "/", as the
    // table's own path cleaning would do.
    EXPECT_EQ(mountRoot(*client_, "/../"), 0u);
    // Starts inside the folder: the first ".." returns to the root and the second would leave it.
    EXPECT_EQ(mountRoot(*client_, "/d/../.."), 0u);
}

// The same server over a repository, where a link is stored data. Its target may name host paths,
// which must never be followed on the host.
TEST(NfsServerOverRepository, NamesAndLinksStayInsideTheRepository)
{
    fstest::Repo repo;
    ASSERT_TRUE(fstest::putFile(repo.fs(), "/f", "inside"));
    ASSERT_TRUE(repo.fs().symlink("/etc", "/out"));
    ASSERT_TRUE(repo.fs().symlink("../../..", "/up"));
    ServerThread server(&repo.fs());
    RpcClient client(server.port);
    uint32_t root = mountRoot(client);
    ASSERT_NE(root, 0u);
    // A lone ".." in the root gives the root again, as clients expect. As part of a longer path,
    // in the next check, it is refused although "/f" exists.
    EXPECT_EQ(lookup3(client, root, ".."), root);
    EXPECT_EQ(lookup3(client, root, "../f"), 0u);
    // Were the link followed on the host, this would find /etc/passwd.
    EXPECT_EQ(lookup3(client, root, "out/passwd"), 0u);
    // The relative form of the same escape: "up" climbs three levels, more than the repository
    // has.
    EXPECT_EQ(lookup3(client, root, "up/etc"), 0u);
    EXPECT_EQ(mountRoot(client, "/.."), 0u);
    uint32_t out = lookup3(client, root, "out");
    // The link itself can be looked up, so the refusals above come from going through it and not
    // from a missing name.
    ASSERT_NE(out, 0u);
    Reader r = client.call(kNfs, 3, 16, Xdr().fh3(out).u64(0).u64(0).u32(4096));
    r.pos = 24;
    EXPECT_NE(r.u32(), 0u) << "a link is not a directory to list";
}

// A disk of 256 KiB makes the errors real. The first half fills it, the second remounts it
// read-only.
TEST(NfsServerOnAFullOrReadOnlyDisk, WritesAnswerNoSpaceAndReadOnly)
{
    TMPFS_OR_SKIP(tmp, "size=256k");
    LocalClientFS fs(tmp.path().c_str());
    ServerThread server(&fs);
    RpcClient client(server.port);
    uint32_t root = mountRoot(client);
    Reader r = client.call(kNfs, 3, 8, Xdr().fh3(root).str("big").u32(0).append(noSattr3()));
    r.pos = 24;
    ASSERT_EQ(r.u32(), 0u);
    // The flag that says a handle follows; the handle itself comes next.
    r.u32();
    uint32_t file = r.fh3();
    // 1 MiB, four times what the disk holds, so the write is bound to run out of space after
    // storing a part.
    std::vector<uint8_t> data(1 << 20, 7);
    r = client.call(kNfs, 3, 7, Xdr().fh3(file).u64(0).u32(1 << 20).u32(2).opaque(data.data(), data.size()));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 28u) << "a short write answers its error";
    // A failed write stops after the attributes, 24 + 4 + 4 + 88 = 120 bytes. The count, the level
    // and the verifier belong to a success only.
    EXPECT_EQ(r.b.size(), H + 4 + 4 + ATTR) << "with its wcc_data";
    r = client.call(kNfs, 3, 12, Xdr().fh3(root).str("big")); // closes the file the server held open
    // Linux refuses a read-only remount while a file there is open for writing, so this step
    // depends on the REMOVE before it.
    ASSERT_EQ(mount(nullptr, tmp.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    r = client.call(kNfs, 3, 9, Xdr().fh3(root).str("dir").append(noSattr3()));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 30u);
    // The same error through version 2, which has its own procedure number and attribute layout
    // but shares the status value.
    r = client.call(kNfs, 2, 14, Xdr().fh2(root).str("dir").append(noSattr2()));
    r.pos = 24;
    EXPECT_EQ(r.u32(), 30u);
}

// Walks a folder of 300 files page by page with both listing calls, as a client would, and adds a
// file part way through.
TEST_F(NfsServerTest, ALongListingComesInPagesWithEveryNameOnce)
{
    std::filesystem::create_directories(root_ + "/many");
    for (int i = 0; i < 300; i++)
        testutil::writeFile(root_ + "/many/entry-" + std::to_string(i), "");
    uint32_t root = mountRoot(*client_);
    uint32_t many = lookup3(*client_, root, "many");
    for (uint32_t procedure : {16u, 17u}) {
        std::set<std::string> names;
        // A cookie and verifier of zero ask for the start of a listing.
        uint64_t cookie = 0, verifier = 0;
        int pages = 0;
        bool eof = false;
        // The limit on pages ends the test if the cookies never move forward, which would
        // otherwise loop for ever.
        while (!eof && pages < 1000) {
            Xdr args = Xdr().fh3(many).u64(cookie).u64(verifier);
            // READDIRPLUS takes one more limit, for the names alone, ahead of the limit for the
            // whole reply.
            if (procedure == 17)
                args.u32(1024);
            Reader r = client_->call(kNfs, 3, procedure, args.u32(2048));
            r.pos = 24;
            ASSERT_EQ(r.u32(), 0u) << "procedure " << procedure << " page " << pages;
            r.postOp();
            uint64_t v = r.u64();
            // The first page sets the verifier, so there is nothing to compare it with yet. Later
            // pages must repeat it even after the folder has changed.
            if (pages > 0)
                EXPECT_EQ(v, verifier) << "one listing keeps its verifier";
            verifier = v;
            while (r.u32() == 1) {
                r.u64();
                std::string name = r.str();
                // insert() reports false for a name already seen, so an overlap between two pages
                // is caught at the entry itself.
                EXPECT_TRUE(names.insert(name).second) << name << " twice";
                // Overwritten with each entry, so after the loop it holds the cookie of the last
                // one, where the next page starts.
                cookie = r.u64();
                if (procedure == 17) {
                    // The extra fields of READDIRPLUS have to be read even though they are not
                    // used, or the next entry would be read from the wrong place.
                    r.postOp();
                    if (r.u32() == 1)
                        r.fh3();
                }
            }
            eof = r.u32() == 1;
            pages++;
            // The counter has just gone up, so the file is added once, between the second and the
            // third page.
            if (pages == 2) // a change part way: later pages still give every name once
                testutil::writeFile(root_ + "/many/late", "");
        }
        EXPECT_TRUE(eof);
        // More than three pages means that the change really fell in the middle of the listing and
        // that pages came after it.
        EXPECT_GT(pages, 3);
        // 300 files with "." and ".." make 302. The late file may be listed or not, so 303 is fine
        // too.
        EXPECT_GE(names.size(), 302u) << "procedure " << procedure;
        // Takes the late file away so that the second procedure starts from the same 300 files.
        std::filesystem::remove(root_ + "/many/late");
    }
}

// Links in the served folder that lead out of it, relative and absolute: the
// host folder refuses every path through them, so nothing outside is read,
// made, removed or renamed.
TEST_F(NfsServerTest, LinksLeadingOutOfTheFolderReachNothingOutside)
{
    // The file from SetUp, one level above the served folder; its contents are what must not leak
    // or change.
    const std::string outside = dir_.file("outside");
    // A link's relative target counts from the folder that holds the link, so "../outside" in the
    // served root leads to that file.
    ASSERT_EQ(symlink("../outside", (root_ + "/esc").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/abs").c_str()), 0);
    // Two links to a folder, for paths that go on behind the link; the two above lead to the file
    // itself.
    ASSERT_EQ(symlink("..", (root_ + "/escdir").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), (root_ + "/absdir").c_str()), 0);
    const uint32_t root = mountRoot(*client_);
    ASSERT_NE(root, 0u);
    const uint32_t esc = lookup3(*client_, root, "esc"), abs = lookup3(*client_, root, "abs");
    // LOOKUP does not follow the last part of a name, so the link gets a handle. The danger lies
    // in what later calls do with it.
    ASSERT_NE(esc, 0u) << "a link is looked up as itself";
    ASSERT_NE(abs, 0u);
    struct LinkCase {
        const char *name;
        uint32_t version, procedure;
        Xdr args;
    };
    // Each escape is tried with both kinds of link where it matters. Creating, removing and
    // renaming are included, because there a followed link would change files outside, not just
    // show them.
    const LinkCase cases[] = {
        {"v3 LOOKUP ../ link", 3, 3, Xdr().fh3(root).str("escdir/outside")},
        {"v3 LOOKUP absolute link", 3, 3, Xdr().fh3(root).str("absdir/outside")},
        {"v2 LOOKUP ../ link", 2, 4, Xdr().fh2(root).str("escdir/outside")},
        {"v3 READ ../ link", 3, 6, Xdr().fh3(esc).u64(0).u32(100)},
        {"v3 READ absolute link", 3, 6, Xdr().fh3(abs).u64(0).u32(100)},
        {"v2 READ absolute link", 2, 6, Xdr().fh2(abs).u32(0).u32(100).u32(0)},
        {"v3 CREATE through a link", 3, 8, Xdr().fh3(root).str("escdir/new").u32(0).append(noSattr3())},
        {"v3 MKDIR through a link", 3, 9, Xdr().fh3(root).str("absdir/made").append(noSattr3())},
        {"v3 REMOVE through a link", 3, 12, Xdr().fh3(root).str("escdir/outside")},
        {"v3 RENAME through a link", 3, 14, Xdr().fh3(root).str("absdir/outside").fh3(root).str("stolen")},
    };
    for (const LinkCase &c : cases) {
        Reader r = client_->call(kNfs, c.version, c.procedure, c.args);
        // Nothing after this line may read the status of a reply that is too short, so the test
        // ends here.
        ASSERT_GE(r.b.size(), 28u) << c.name;
        r.pos = 24;
        const uint32_t status = r.u32();
        EXPECT_NE(status, 0u) << c.name;
        if (c.procedure != 6) // a READ fails on the link itself, before any path is followed
            EXPECT_EQ(status, 18u) << c.name << ": refused as leaving the folder";
        // The whole reply is searched, whatever its status, so contents sent along with an error
        // would be noticed as well.
        std::string bytes(r.b.begin(), r.b.end());
        EXPECT_EQ(bytes.find("secret"), std::string::npos) << c.name << ": the outside file's bytes";
    }
    EXPECT_EQ(testutil::readFile(outside), "secret");
    // "escdir/new" and "absdir/made" would end up in the temporary folder itself, beside "srv",
    // had the links been followed.
    EXPECT_FALSE(testutil::fileExists(dir_.file("new")));
    EXPECT_FALSE(testutil::fileExists(dir_.file("made")));
    // The RENAME row would have brought the outside file into the served folder under this name.
    EXPECT_FALSE(testutil::fileExists(root_ + "/stolen"));
}
