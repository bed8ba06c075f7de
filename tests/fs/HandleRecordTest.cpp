// Handle records: the plain 127-byte layout, the stored 128-byte form (checked
// against openssl), the id mask, the refusals, read-only entries and the
// attribute block.
#include "EntryFixture.h"

#include "BufferedMemReader.h"
#include "BufferedMemWriter.h"
#include "LogCapture.h"
#include "PackedData.h"

using namespace entrytest;
using testutil::fromHex;
using testutil::toHex;

namespace {

HandleAttrib fixedAttrib(uint8_t type, uint16_t mode)
{
    HandleAttrib a;
    a.init(type, mode);
    a.uid = 501;
    a.gid = 20;
    a.atime = {0x11111111, 7};
    a.mtime = {0x22222222, 8};
    a.ctime = {0x33333333, 9};
    return a;
}

// The 41 header bytes expected for fixedAttrib(type, mode) with this size and header word.
std::string headerHex(const char *tag, uint32_t word, uint8_t type, uint16_t mode, uint64_t size)
{
    char buf[200];
    snprintf(buf, sizeof(buf), "%s0100%08x%02x%04x0001" "01f5" "0014" "%016llx" "0000" "111111112222222233333333",
             toHex(reinterpret_cast<const uint8_t *>(tag), 4).c_str(), word, type, mode,
             (unsigned long long)size);
    return buf;
}

// Decrypts a stored record with openssl: AES-256-CBC, the account key, zero IV.
std::vector<uint8_t> opensslDecrypt(const std::vector<uint8_t> &stored, const EncryptionDomain &d)
{
    auto r = testutil::runCommand({"openssl", "enc", "-d", "-aes-256-cbc", "-K", toHex(d.secondKey.id, 32), "-iv",
                                   std::string(32, '0')},
                                  std::string(stored.begin(), stored.end()));
    if (r.exitCode != 0)
        return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// Packs 127 plain bytes as a handle record with other flags (another cipher).
std::vector<uint8_t> packWith(const std::vector<uint8_t> &plain, const EncryptionDomain &d, uint8_t flags)
{
    PackedData p;
    EXPECT_TRUE(p.pack(plain.data(), plain.size(), d, flags, true));
    return std::vector<uint8_t>(p.block + 4, p.block + p.blockLength);
}

TEST(HandleRecord, FileRecordLayoutIsByteExactAndDecryptsWithOpenssl)
{
    Repo repo;
    auto file = repo.make<FileEntry>(kMaskedHandle);
    file->attr = fixedAttrib(1, 0644);
    file->headerWord = 0xA1B2C3D4;
    file->markDirty();
    ASSERT_TRUE(file->flush());
    EXPECT_FALSE(file->isDirty());

    std::vector<uint8_t> stored = repo.stored(kMaskedHandle);
    ASSERT_EQ(stored.size(), 128u);
    std::vector<uint8_t> plain = repo.plain(kMaskedHandle);
    ASSERT_EQ(plain.size(), 127u);
    EXPECT_EQ(opensslDecrypt(stored, repo.meta), plain) << "AES-256-CBC, account key, zero IV, padded";

    EXPECT_EQ(hex(plain, 0, 41), headerHex("TXFH", 0xA1B2C3D4, 1, 0644, 0));
    // No tree, size 0: zero hash and key, masked with the handle id.
    EXPECT_EQ(hex(plain, 41, 32), "04030201" + std::string(56, '0'));
    EXPECT_EQ(hex(plain, 73, 32), "08070605" + std::string(56, '0'));

    // The same state written again differs only in the random fill.
    file->markDirty();
    ASSERT_TRUE(file->flush());
    std::vector<uint8_t> again = repo.plain(kMaskedHandle);
    ASSERT_EQ(again.size(), 127u);
    EXPECT_EQ(hex(again, 0, 105), hex(plain, 0, 105));
    EXPECT_NE(hex(again, 105, 22), hex(plain, 105, 22));
    EXPECT_NE(repo.stored(kMaskedHandle), stored);
}

TEST(HandleRecord, NewFileByResetHasTheAttributesOfANewFile)
{
    Repo repo;
    auto file = repo.make<FileEntry>(kMaskedHandle);
    ASSERT_TRUE(file->reset());
    std::vector<uint8_t> plain = repo.plain(kMaskedHandle);
    ASSERT_EQ(plain.size(), 127u);
    EXPECT_EQ(hex(plain, 0, 10), toHex(reinterpret_cast<const uint8_t *>("TXFH"), 4) + "010000000000");
    EXPECT_EQ(hex(plain, 10, 17), "01" "01ff" "0001" "0000" "0000" "0000000000000000");
    EXPECT_EQ(hex(plain, 41, 4), "04030201");
    EXPECT_EQ(hex(plain, 73, 4), "08070605");
    EXPECT_EQ(hex(plain, 45, 28) + hex(plain, 77, 28), std::string(112, '0'));

    uint8_t hash[32], key[32];
    ASSERT_TRUE(HandleEntry::getFileKeys(kMaskedHandle, plain.data(), 127, hash, key));
    EXPECT_EQ(toHex(hash, 32) + toHex(key, 32), std::string(128, '0'));
}

TEST(HandleRecord, MaskVectorAndFileKeyReplacement)
{
    uint8_t hash[32] = {}, key[32] = {};
    HandleEntry::applyHandleMask(kMaskedHandle, hash, key);
    EXPECT_EQ(toHex(hash, 32), "04030201" + std::string(56, '0'));
    EXPECT_EQ(toHex(key, 32), "08070605" + std::string(56, '0'));
    HandleEntry::applyHandleMask(kMaskedHandle, hash, key);
    EXPECT_EQ(toHex(hash, 32) + toHex(key, 32), std::string(128, '0'));

    Repo repo;
    auto file = repo.make<FileEntry>(kMaskedHandle);
    file->attr = fixedAttrib(1, 0600);
    file->markDirty();
    ASSERT_TRUE(file->flush());
    std::vector<uint8_t> plain = repo.plain(kMaskedHandle);
    ASSERT_EQ(plain.size(), 127u);

    std::vector<uint8_t> newHash = testutil::randomBytes(32, 1), newKey = testutil::randomBytes(32, 2);
    std::vector<uint8_t> changed = plain;
    ASSERT_TRUE(HandleEntry::replaceFileKeys(kMaskedHandle, changed.data(), 127, newHash.data(), newKey.data()));
    EXPECT_EQ(hex(changed, 0, 41), hex(plain, 0, 41));
    EXPECT_EQ(hex(changed, 105, 22), hex(plain, 105, 22)) << "random fill kept";
    uint8_t h[32], k[32];
    ASSERT_TRUE(HandleEntry::getFileKeys(kMaskedHandle, changed.data(), 127, h, k));
    EXPECT_EQ(toHex(h, 32), toHex(newHash.data(), 32));
    EXPECT_EQ(toHex(k, 32), toHex(newKey.data(), 32));
    uint8_t first[4] = {uint8_t(newHash[0] ^ 4), uint8_t(newHash[1] ^ 3), uint8_t(newHash[2] ^ 2),
                        uint8_t(newHash[3] ^ 1)};
    EXPECT_EQ(hex(changed, 41, 4), toHex(first, 4)) << "stored masked";

    // Other kinds are refused, and so are records too short to hold the keys.
    std::vector<uint8_t> dir = changed;
    memcpy(dir.data(), "TXDH", 4);
    EXPECT_FALSE(HandleEntry::getFileKeys(kMaskedHandle, dir.data(), 127, h, k));
    EXPECT_FALSE(HandleEntry::replaceFileKeys(kMaskedHandle, dir.data(), 127, h, k));
    EXPECT_FALSE(HandleEntry::getFileKeys(kMaskedHandle, changed.data(), 104, h, k));
}

TEST(HandleRecord, EachKindRoundTrips)
{
    Repo repo;
    std::string longTarget(300, 'x');
    {
        auto dir = repo.make<DirEntry>(1);
        dir->attr = fixedAttrib(2, 0755);
        dir->headerWord = 77;
        ASSERT_TRUE(dir->add("child", 2));
        ASSERT_TRUE(dir->flush());
        auto file = repo.make<FileEntry>(2);
        ASSERT_TRUE(file->reset());
        ASSERT_EQ(file->write(0, "hello", 5), 5);
        ASSERT_TRUE(file->flush());
        auto link = repo.make<SymlinkEntry>(3);
        link->attr = fixedAttrib(5, 0777);
        ASSERT_TRUE(link->setTarget(longTarget));
        ASSERT_TRUE(link->flush());
    }
    auto dir = repo.open(1);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->getType(), HandleEntry::kTagDir);
    EXPECT_EQ(dir->headerWord, 77u);
    EXPECT_EQ(dir->attr.mode, 0755);
    EXPECT_EQ(dir->attr.uid, 501);
    EXPECT_EQ(dir->attr.mtime.seconds, 0x22222222u);
    EXPECT_EQ(dir->attr.mtime.nseconds, 0u) << "nanoseconds are not stored";
    EXPECT_FALSE(dir->isReadOnly());
    EXPECT_FALSE(dir->isDirty());
    uint64_t h = 0;
    EXPECT_TRUE(static_cast<DirEntry *>(dir.get())->lookup("child", &h));
    EXPECT_EQ(h, 2u);

    auto file = repo.open(2);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->isFile());
    char buf[8] = {};
    EXPECT_EQ(static_cast<FileEntry *>(file.get())->read(0, buf, 8), 5);
    EXPECT_EQ(std::string(buf), "hello");
    EXPECT_EQ(file->attr.size, 5u);
    EXPECT_EQ(file->attr.blocks, 1u);

    auto link = repo.open(3);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->isSymlink());
    EXPECT_EQ(static_cast<SymlinkEntry *>(link.get())->getTarget(), longTarget);
}

// Stores a record made from a file entry's plain bytes after `edit`.
void storeEdited(Repo &repo, uint64_t handle, void (*edit)(std::vector<uint8_t> &))
{
    auto file = repo.make<FileEntry>(handle);
    file->attr = fixedAttrib(1, 0600);
    file->markDirty();
    ASSERT_TRUE(file->flush());
    std::vector<uint8_t> plain = repo.plain(handle);
    ASSERT_EQ(plain.size(), 127u);
    edit(plain);
    uint8_t stored[128];
    ASSERT_TRUE(HandleEntry::internalPackHandle(plain.data(), stored, &repo.meta));
    ASSERT_TRUE(repo.putStored(handle, stored));
}

TEST(HandleRecord, RecordsThatDoNotDecryptOrNameAnotherCipherAreRefused)
{
    Repo repo;
    storeEdited(repo, 9, [](std::vector<uint8_t> &) {});
    ASSERT_NE(repo.open(9), nullptr);

    // Another account's key: never accepted (tried on many records, so that a
    // padding that happens to look valid cannot slip through).
    EncryptionDomain otherData = accountDomain(99), otherMeta = metaOf(otherData);
    for (uint64_t h = 100; h < 140; h++) {
        auto e = repo.make<FileEntry>(h);
        e->attr = fixedAttrib(1, 0600);
        e->markDirty();
        ASSERT_TRUE(e->flush());
        EXPECT_EQ(HandleEntry::open(&repo.store(), h, &otherData, &otherMeta, repo.cache(), kCur, 0), nullptr);
        uint8_t plain[127];
        std::vector<uint8_t> s = repo.stored(h);
        EXPECT_FALSE(HandleEntry::unpackHandle(s.data(), plain, &otherMeta) &&
                     memcmp(plain, "TXFH", 4) == 0);
    }

    // The right plain bytes under another cipher (AES-128 with the same key bytes).
    std::vector<uint8_t> plain = repo.plain(9);
    std::vector<uint8_t> aes128 = packWith(plain, repo.meta, 0x41);
    ASSERT_EQ(aes128.size(), 128u);
    ASSERT_TRUE(repo.putStored(10, aes128.data()));
    EXPECT_EQ(repo.open(10), nullptr);
    uint8_t out[127];
    EXPECT_FALSE(HandleEntry::unpackHandle(aes128.data(), out, &repo.meta));

    // Random bytes.
    std::vector<uint8_t> noise = testutil::randomBytes(128, 3);
    ASSERT_TRUE(repo.putStored(11, noise.data()));
    EXPECT_EQ(repo.open(11), nullptr);

    // A record of another length.
    repo.store().shortRecordLength = 100;
    {
        testutil::LogCapture log;
        EXPECT_EQ(repo.open(9), nullptr);
        EXPECT_TRUE(log.contains("ERROR: Expected handle with size 128 got size 100\n")) << log.text();
    }
    repo.store().shortRecordLength = 0;

    // A handle the store does not have.
    EXPECT_EQ(repo.open(12345), nullptr);
}

TEST(HandleRecord, WrongVersionUnknownTagAndBadTailsAreRefused)
{
    struct Case {
        const char *what;
        void (*edit)(std::vector<uint8_t> &);
    } cases[] = {
        {"version 255", [](std::vector<uint8_t> &p) { p[4] = 0x00; p[5] = 0xFF; }},
        {"version 257", [](std::vector<uint8_t> &p) { p[4] = 0x01; p[5] = 0x01; }},
        {"unknown tag", [](std::vector<uint8_t> &p) { memcpy(p.data(), "TXXX", 4); }},
        {"link form 2", [](std::vector<uint8_t> &p) { memcpy(p.data(), "TXSL", 4); p[41] = 2; }},
        {"inline link of another handle", [](std::vector<uint8_t> &p) {
             memcpy(p.data(), "TXSL", 4);
             p[41] = 0;
             memset(p.data() + 42, 0, 8);
             p[49] = 99; // not 20
             p[50] = 0;
             p[51] = 3;
         }},
        {"inline target longer than the record", [](std::vector<uint8_t> &p) {
             memcpy(p.data(), "TXSL", 4);
             p[41] = 0;
             memset(p.data() + 42, 0, 8);
             p[49] = 20;
             p[50] = 0;
             p[51] = 90;
         }},
        {"directory with names but no listing", [](std::vector<uint8_t> &p) {
             memcpy(p.data(), "TXDH", 4);
             memset(p.data() + 41, 0, 72);
             p[41 + 64 + 3] = 0;  // content size 0
             p[41 + 68 + 3] = 5;  // 5 names
         }},
    };
    Repo repo;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        storeEdited(repo, 20, c.edit);
        EXPECT_EQ(repo.open(20), nullptr);
    }
    // The same link record with its own id opens.
    storeEdited(repo, 20, [](std::vector<uint8_t> &p) {
        memcpy(p.data(), "TXSL", 4);
        p[41] = 0;
        memset(p.data() + 42, 0, 8);
        p[49] = 20;
        p[50] = 0;
        p[51] = 3;
        memcpy(p.data() + 52, "abc", 3);
    });
    auto link = repo.open(20);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(static_cast<SymlinkEntry *>(link.get())->getTarget(), "abc");
}

TEST(HandleRecord, OlderRevisionsAndParticularCopiesAreReadOnly)
{
    Repo repo;
    auto file = repo.make<FileEntry>(30);
    ASSERT_TRUE(file->reset());
    ASSERT_EQ(file->write(0, "old", 3), 3);
    ASSERT_TRUE(file->flush());
    const uint32_t rev = repo.store().getCurRevID();
    ASSERT_TRUE(repo.store().closeDBCheckpoint());
    ASSERT_TRUE(repo.store().openNewDBCheckpoint());
    ASSERT_EQ(file->write(0, "new", 3), 3);
    ASSERT_TRUE(file->flush());

    uint64_t timestamp = 0;
    uint8_t buf[128];
    uint32_t len = 0;
    ASSERT_TRUE(repo.store().readHandle(30, buf, 128, &len, kCur, &timestamp, 0));
    ASSERT_NE(timestamp, 0u);
    // Particular copies exist after a store rebuild; this store serves the newest for any.
    repo.store().anyCopy = true;

    struct {
        uint32_t rev;
        uint64_t timestamp;
        const char *content;
    } cases[] = {{rev, 0, "old"}, {kCur, timestamp, "new"}};
    for (const auto &c : cases) {
        auto e = repo.open(30, c.rev, c.timestamp);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->isReadOnly());
        EXPECT_EQ(e->revID, c.rev);
        char got[4] = {};
        EXPECT_EQ(static_cast<FileEntry *>(e.get())->read(0, got, 3), 3);
        EXPECT_STREQ(got, c.content);
        const int writes = repo.store().handleWrites;
        e->attr.mode = 0600;
        e->markDirty();
        EXPECT_TRUE(e->flush());
        EXPECT_EQ(repo.store().handleWrites, writes) << "a read-only entry writes nothing";
    }
    auto head = repo.open(30);
    ASSERT_NE(head, nullptr);
    EXPECT_FALSE(head->isReadOnly());
    EXPECT_EQ(head->attr.mode, 0777);
}

TEST(HandleRecord, FailedRecordWriteKeepsTheEntryDirtyUntilARetry)
{
    Repo repo;
    auto dir = repo.make<DirEntry>(40);
    dir->attr = fixedAttrib(2, 0755);
    ASSERT_TRUE(dir->add("x", 41));
    repo.store().refuseHandleWrites = true;
    EXPECT_FALSE(dir->flush());
    EXPECT_TRUE(dir->isDirty());
    EXPECT_EQ(repo.open(40), nullptr);
    repo.store().refuseHandleWrites = false;
    EXPECT_TRUE(dir->flush());
    EXPECT_FALSE(dir->isDirty());
    auto back = repo.open(40);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(static_cast<DirEntry *>(back.get())->lookup("x", nullptr));
}

// A kind whose tail is too long for a record.
class OversizedEntry : public HandleEntry {
public:
    using HandleEntry::HandleEntry;
    uint32_t getType() override { return kTagFile; }
    int writeTail(BufferedWriter &out) override
    {
        uint8_t tail[87] = {};
        return out.write(tail, sizeof(tail)) == int(sizeof(tail)) ? 0 : -1;
    }
};

TEST(HandleRecord, ARecordLongerThan127BytesIsNotWritten)
{
    Repo repo;
    OversizedEntry e(&repo.store(), 50, &repo.data, &repo.meta, repo.cache());
    e.attr.init(1, 0644);
    e.markDirty();
    testutil::LogCapture log;
    EXPECT_FALSE(e.flush());
    EXPECT_TRUE(e.isDirty());
    EXPECT_EQ(repo.store().handleWrites, 0);
    EXPECT_TRUE(log.contains("ERROR: handle too large - expected 127 bytes, got 128 bytes")) << log.text();
}

TEST(HandleRecord, PackHandleGivesTheStrippedBlockAndUnpackRestoresIt)
{
    EncryptionDomain meta = metaOf(accountDomain(1));
    std::vector<uint8_t> plain = testutil::randomBytes(127, 4);
    uint8_t stored[128], back[127];
    ASSERT_TRUE(HandleEntry::internalPackHandle(plain.data(), stored, &meta));
    PackedData p;
    ASSERT_TRUE(p.pack(plain.data(), 127, meta, 0x42, true));
    EXPECT_EQ(toHex(p.block, 4), "42000080");
    EXPECT_EQ(toHex(p.block + 4, 128), toHex(stored, 128));
    ASSERT_TRUE(HandleEntry::unpackHandle(stored, back, &meta));
    EXPECT_EQ(toHex(back, 127), toHex(plain.data(), 127));
}

TEST(HandleAttrib, InitAndNfsForm)
{
    HandleAttrib a;
    a.init(2, 0755);
    EXPECT_EQ(a.size, 512u);
    EXPECT_EQ(a.nlink, 1);
    EXPECT_EQ(a.blocks, 1u);
    EXPECT_EQ(a.atime.nseconds, 0u);
    NFSFileAttrib nfs;
    nfs.used = 1234;
    nfs.rdevMajor = 5;
    nfs.rdevMinor = 6;
    nfs.fileid = 99;
    a.toNFSFileAttrib(&nfs);
    EXPECT_EQ(nfs.type, 2u);
    EXPECT_EQ(nfs.mode, 0755u | 0x4000u);
    EXPECT_EQ(nfs.blocksize, 65536u);
    EXPECT_EQ(nfs.blocks, 1u);
    EXPECT_EQ(nfs.size, 512u);
    EXPECT_EQ(nfs.nlink, 1u);
    EXPECT_EQ(nfs.fsid, 0u);
    EXPECT_EQ(nfs.fileid, 0u);
    EXPECT_EQ(nfs.used, 1234u) << "left as the caller had it";
    EXPECT_EQ(nfs.rdevMajor, 5u);
    EXPECT_EQ(nfs.rdevMinor, 6u);

    struct {
        uint8_t type;
        uint64_t size;
        uint32_t mode, blocks;
    } cases[] = {{1, 0, 0x8000, 0},     {1, 65536, 0x8000, 1}, {1, 65537, 0x8000, 2}, {3, 0, 0x6000, 0},
                 {4, 0, 0x2000, 0},     {5, 512, 0xA000, 1},   {9, 0, 0, 0}};
    for (const auto &c : cases) {
        HandleAttrib b;
        b.init(c.type, 0640);
        b.size = c.size;
        b.rdev = 0x1234;
        b.atime = {1, 2};
        NFSFileAttrib n;
        b.toNFSFileAttrib(&n);
        EXPECT_EQ(n.mode, 0640u | c.mode) << int(c.type);
        EXPECT_EQ(n.blocks, c.blocks) << c.size;
        EXPECT_EQ(n.rdev, 0x1234u);
        EXPECT_EQ(n.atime.nseconds, 2u);
    }
    HandleAttrib s;
    s.init(5, 0777);
    EXPECT_EQ(s.size, 512u);
    HandleAttrib f;
    f.init(1, 0644);
    EXPECT_EQ(f.size, 0u);
}

TEST(HandleAttrib, StoredFormIs31BytesAndShortInputFails)
{
    HandleAttrib a;
    a.type = 1;
    a.mode = 0x1ED;
    a.nlink = 2;
    a.uid = 3;
    a.gid = 4;
    a.size = 0x0102030405060708ull;
    a.rdev = 9;
    a.atime = {10, 55};
    a.mtime = {11, 0};
    a.ctime = {12, 0};
    uint8_t buf[64];
    BufferedMemWriter w(buf, sizeof(buf));
    ASSERT_EQ(a.write(w), 0);
    ASSERT_EQ(w.written(), 31);
    EXPECT_EQ(toHex(buf, 31), "0101ed0002000300040102030405060708" "0009" "0000000a0000000b0000000c");
    HandleAttrib b;
    BufferedMemReader r(buf, 31);
    ASSERT_EQ(b.read(r), 0);
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.atime.nseconds, 0u);
    EXPECT_EQ(b.blocks, uint32_t((a.size + 0xFFFF) >> 16));
    BufferedMemReader shortIn(buf, 30);
    EXPECT_EQ(b.read(shortIn), -1);
    uint8_t small[30];
    BufferedMemWriter shortOut(small, sizeof(small));
    EXPECT_EQ(a.write(shortOut), -1);
}

} // namespace
