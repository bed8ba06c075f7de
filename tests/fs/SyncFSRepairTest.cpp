// Repair and garbage collection of the repository file system, on a real
// store: what the walk keeps, counts, drops and refuses, and the root-key
// check.
#include "DirEntry.h"
#include "FileEntry.h"
#include "LogCapture.h"
#include "RepairFixture.h"
#include "RootKeyCheck.h"
#include "SyncFSFixture.h"

#include "ChunkTree.h"
#include "ClusterManager.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

using namespace fstest;

namespace {

// Gives null when the path does not resolve or its handle cannot be fetched. Callers use the
// object in place and don't delete it.
HandleEntry *entryAt(SyncFS &fs, const std::string &path)
{
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!fs.path2handle(path, &handle) || !fs.fetchHandleInfo(handle, &entry, kCur, 0))
        return nullptr;
    return entry;
}

uint64_t handleOf(SyncFS &fs, const std::string &path)
{
    // The start value is all ones because 0 is the root's handle and would look like a valid
    // answer.
    uint64_t handle = ~uint64_t(0);
    fs.path2handle(path, &handle);
    return handle;
}

std::list<StoreDescID> chunksOf(SyncFS &fs, const std::string &path)
{
    std::list<StoreDescID> chunks;
    HandleEntry *entry = entryAt(fs, path);
    if (entry != nullptr)
        entry->listChunks(&chunks);
    // Removes every default-constructed id from the list, so the callers check only ids that were
    // set. A path that can't be fetched gives an empty list, which the tests rule out before they
    // loop over it.
    chunks.remove(StoreDescID());
    return chunks;
}

// Writes a name into a directory behind the file system's back (what a
// killed command can leave).
void addName(SyncFS &fs, const std::string &dir, const std::string &name, uint64_t handle)
{
    // The cast is unchecked, so `dir` must name a directory. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    auto *d = static_cast<DirEntry *>(entryAt(fs, dir));
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->add(name, handle));
    // Flushed at once so that the stored record has the name; nothing is changed on the entry that
    // `handle` refers to.
    ASSERT_TRUE(d->flush());
}

void removeName(SyncFS &fs, const std::string &dir, const std::string &name)
{
    auto *d = static_cast<DirEntry *>(entryAt(fs, dir));
    ASSERT_NE(d, nullptr);
    uint64_t removed = 0;
    // Only the name goes. Unlike a removal through the file system, the helper leaves the record
    // and chunks behind the name alone, which is what makes an orphan.
    ASSERT_TRUE(d->remove(name, &removed));
    ASSERT_TRUE(d->flush());
}

uint32_t refCount(SyncFS &fs, const StoreDescID &id)
{
    // Starts at 0 and the call's result is ignored, so a chunk for which the store sets no count
    // reads as unreferenced.
    uint32_t count = 0;
    fs.store()->getChunkRefCount(id, &count, kCur);
    return count;
}

} // namespace

// Builds a healthy tree, damages it in four ways, repairs it and then checks the outcome on
// freshly opened objects.
TEST(SyncFSRepair, KeepsAndCountsWhatIsReachableAndSweepsTheRest)
{
    testutil::LogCapture log;
    Repo repo;
    SyncFS &fs = repo.fs();
    const std::string shared(200000, 's');
    const auto random = testutil::randomBytes(300000, 2);
    const std::string own(random.begin(), random.end());
    ASSERT_EQ(fs.mkdir("/d", 0755), 0);
    ASSERT_EQ(fs.mkdir("/e", 0755), 0);
    ASSERT_EQ(fs.mkdir("/d/sub", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/d/sub/inside", "inside the directory"));
    ASSERT_TRUE(putFile(fs, "/a", shared));
    ASSERT_TRUE(putFile(fs, "/b", shared)); // the same chunks as /a
    ASSERT_TRUE(putFile(fs, "/d/linked", own));
    ASSERT_TRUE(fs.link("/d/linked", "/e/second")); // one file, two names
    const auto orphanBytes = testutil::randomBytes(100000, 3);
    ASSERT_TRUE(putFile(fs, "/orphan", std::string(orphanBytes.begin(), orphanBytes.end())));
    ASSERT_TRUE(fs.flushAllTlbHandles());

    // Handle and chunk ids are taken while the name still exists; afterwards the path no longer
    // leads to them.
    const uint64_t orphan = handleOf(fs, "/orphan");
    const std::list<StoreDescID> orphanChunks = chunksOf(fs, "/orphan");
    const std::list<StoreDescID> sharedChunks = chunksOf(fs, "/a");
    ASSERT_FALSE(orphanChunks.empty());
    ASSERT_FALSE(sharedChunks.empty());
    // What a killed session can leave: a record no directory names, a
    // directory under a second name, counts and size that are off.
    removeName(fs, "/", "orphan");
    addName(fs, "/e", "sub-again", handleOf(fs, "/d/sub"));
    // The true count is 2, one each for /a and /b, so the repair has to lower it.
    fs.store()->setChunkRefCount(sharedChunks.front(), 7, kCur);
    fs.store()->setLogicalDelta(12345);
    // The damage is closed into a checkpoint of its own, and the repair then runs in a new one.
    ASSERT_EQ(fs.closeCheckpoint(), 0);

    ASSERT_EQ(fs.openNewCheckpoint(), 0);
    ASSERT_EQ(fs.repairFS(1), 0);
    ASSERT_EQ(fs.closeCheckpoint(), 0);
    repo.reopen();
    // Reopening destroys the old store and file system, so `fs` is dangling from here on. The new
    // objects also keep the checks from being answered out of old caches.
    SyncFS &after = repo.fs();

    // The orphan's record and chunks are gone.
    std::vector<uint8_t> buffer(SyncFS::kRootBufferSize);
    uint32_t length = 0;
    // Read from the store by number, since no path leads to the orphan any more.
    EXPECT_FALSE(repo.store().readHandle(orphan, buffer.data(), uint32_t(buffer.size()), &length, kCur, nullptr, 0));
    for (const StoreDescID &id : orphanChunks)
        EXPECT_EQ(refCount(after, id), 0u) << id.getFilename();
    // Shared chunks count once per file that holds them; a file of two names once.
    EXPECT_EQ(refCount(after, sharedChunks.front()), 2u);
    EXPECT_TRUE(refCountsMatchReachableTrees(after));
    RepositoryStruct figures;
    repo.store().getRepositoryProperties(&figures);
    // 2 * 200000 for /a and /b, 300000 once for the file with two names and 20 for the text in
    // /d/sub, 700020 in all. Shared content counts per file, directories add nothing, and the
    // false delta is gone.
    EXPECT_EQ(figures.logicalSize, 2 * shared.size() + own.size() + 20);
    // The directory keeps the first name the walk reached; the second is gone.
    EXPECT_EQ(listNames(after, "/e"), std::vector<std::string>{"second"});
    // Dropping the second name must not take the directory's content with it.
    EXPECT_EQ(getFile(after, "/d/sub/inside"), "inside the directory");
    EXPECT_EQ(getFile(after, "/e/second"), own);
    EXPECT_TRUE(log.contains("directory reached again")) << log.text();
    std::vector<std::string> problems;
    EXPECT_TRUE(after.checkTree(&problems)) << problems.front();
}

TEST(SyncFSRepair, AFailedListingLeavesEveryChunkInPlace)
{
    testutil::LogCapture log;
    Repo repo;
    SyncFS &fs = repo.fs();
    // Large enough for a tree whose root is a node over many leaves.
    const auto data = testutil::randomBytes(3 << 20, 4);
    ASSERT_TRUE(putFile(fs, "/big", std::string(data.begin(), data.end())));
    ASSERT_TRUE(putFile(fs, "/small", "small"));
    ASSERT_TRUE(fs.flushAllTlbHandles());
    auto *file = static_cast<FileEntry *>(entryAt(fs, "/big"));
    ASSERT_NE(file, nullptr);
    uint8_t rootHash[32];
    ASSERT_TRUE(file->tree()->getHash(rootHash));
    StoreDescID root;
    // The root hash of the tree serves as the id of the chunk that holds the root node.
    memcpy(&root, rootHash, 32);
    std::list<StoreDescID> chunks = chunksOf(fs, "/big");
    // The root is taken out because it is about to be removed; the chunks that stay are the ones a
    // sweep could wrongly drop.
    chunks.remove(root);
    // Proves that the tree has many chunks below its root; otherwise losing the root would put
    // little else at risk.
    ASSERT_GT(chunks.size(), 10u);
    ASSERT_EQ(fs.closeCheckpoint(), 0);
    // A new file system has no tree in memory, so the repair must read the missing root from the
    // store. `file` is invalid after this, but the ids were copied.
    repo.reopen();
    // The root node's chunk goes missing: the file's listing fails half-way.
    ASSERT_TRUE(repo.store().clusterManager()->index()->removeChunk(root));

    // The repair still answers 0: an unreadable file makes it skip the sweep, not fail.
    ASSERT_EQ(repo.fs().repairFS(1), 0);
    EXPECT_TRUE(log.contains("nothing is swept")) << log.text();
    for (const StoreDescID &id : chunks)
        EXPECT_GE(refCount(repo.fs(), id), 1u) << id.getFilename() << " lost its references";
    EXPECT_EQ(getFile(repo.fs(), "/small"), "small");
    std::vector<std::string> problems;
    EXPECT_FALSE(repo.fs().checkTree(&problems));
    ASSERT_FALSE(problems.empty());
    // rfind with position 0 tests for a prefix, so the first problem reported must be about the
    // damaged file.
    EXPECT_EQ(problems.front().rfind("/big: ", 0), 0u) << problems.front();
}

TEST(SyncFSRepair, AnOpenSyncIntervalRefusesTheRepair)
{
    Repo repo;
    ASSERT_TRUE(putFile(repo.fs(), "/f", "x"));
    // The checkpoint is closed first, so that the sync interval is what the repair is refused for.
    ASSERT_EQ(repo.fs().closeCheckpoint(), 0);
    ASSERT_TRUE(repo.store().openSyncInterval(1, 2));
    // The count includes every revision and deleted markers, so a refused repair that wrote even
    // one new record would show.
    const size_t records = repo.store().handleRecords();
    EXPECT_EQ(repo.fs().repairFS(1), -1);
    EXPECT_EQ(repo.store().handleRecords(), records);
    ASSERT_TRUE(repo.store().closeSyncInterval(false));
}

TEST(RootKeyCheck, TenThousandRandomWrongKeysAreRefused)
{
    Repo repo;
    std::vector<uint8_t> record(SyncFS::kRootBufferSize);
    uint32_t length = 0;
    ASSERT_TRUE(repo.store().readHandle(0, record.data(), uint32_t(record.size()), &length, kCur, nullptr, 0));
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(verifyRootHandleRecord(&repo.domain(), record.data(), length), 0);
    EXPECT_EQ(verifyRootHandleKey(&repo.domain(), &repo.store()), 0);
    // A record one byte short is refused even with the right key.
    EXPECT_EQ(verifyRootHandleRecord(&repo.domain(), record.data(), 127), -1);

    int paddingOnly = 0, accepted = 0;
    for (int i = 0; i < 10000; i++) {
        // A copy of the right domain in which only the second key is replaced, so a refusal can
        // come from nothing else.
        EncryptionDomain wrong = repo.domain();
        ASSERT_EQ(RAND_bytes(reinterpret_cast<uint8_t *>(&wrong.secondKey), 32), 1);
        accepted += verifyRootHandleRecord(&wrong, record.data(), length) == 0;
        EncryptionDomain meta = wrong;
        meta.flags = HandleEntry::kRecordFlags;
        uint8_t plain[HandleEntry::kPlainRecordSize];
        // Counts the wrong keys that pass when the record is merely unpacked. With one in 256,
        // about 39 of 10000 are expected, which shows that the full check does more than test the
        // padding.
        paddingOnly += HandleEntry::unpackHandle(record.data(), plain, &meta);
    }
    EXPECT_EQ(accepted, 0);
    // The padding alone lets about one key in 256 through.
    EXPECT_GT(paddingOnly, 0);

    // The same through the password derivation (each costs two key stretchings).
    uint8_t salt[16];
    // The repository's own salt is used, so only the password differs. The right password at the
    // end is the control: it must match the default of Repo.
    ASSERT_TRUE(repo.store().getSalt(salt));
    for (int i = 0; i < 20; i++) {
        EncryptionDomain domain;
        ASSERT_TRUE(domain.generateFromPassword("wrong password " + std::to_string(i), salt, kDataFlags, 0));
        EXPECT_EQ(verifyRootHandleKey(&domain, &repo.store()), -1) << i;
    }
    EncryptionDomain right;
    ASSERT_TRUE(right.generateFromPassword("correct horse", salt, kDataFlags, 0));
    EXPECT_EQ(verifyRootHandleKey(&right, &repo.store()), 0);
}

TEST(RootKeyCheck, AStoreWithoutARootAnswersOne)
{
    testutil::TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    LocalSyncIF store(&clientFS);
    EncryptionDomain domain;
    // Nothing has written a root here. The answer 1 keeps this case apart from -1, a key that does
    // not fit, and comes although the domain was given no key.
    EXPECT_EQ(verifyRootHandleKey(&domain, &store), 1);
}

// The one password check every opener uses, by its result code.
TEST(RootKeyCheck, PasswordAgainstRepository)
{
    Repo repo;
    EncryptionDomain domain;
    EXPECT_EQ(deriveAccountKey(&repo.store(), "correct horse", &domain), KeyCheck::Fits);
    // Uses the domain that deriveAccountKey has just filled, so the key must be usable and not
    // only reported as fitting.
    EXPECT_EQ(verifyRootHandleKey(&domain, &repo.store()), 0);
    EXPECT_EQ(checkPassword(&repo.store(), "correct horsf"), KeyCheck::WrongPassword);
    EXPECT_EQ(checkPassword(&repo.store(), ""), KeyCheck::WrongPassword);

    testutil::TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    LocalSyncIF store(&clientFS);
    // The missing salt is reported first, as no key can be derived without one.
    EXPECT_EQ(checkPassword(&store, "correct horse"), KeyCheck::NoSalt);
    const uint8_t salt[16] = {1, 2, 3};
    ASSERT_TRUE(store.setSalt(salt));
    // Now a key can be derived but there is no record to try it on, which must not be reported as
    // a wrong password.
    EXPECT_EQ(checkPassword(&store, "correct horse"), KeyCheck::NoRootRecord);
    EXPECT_STRNE(describeKeyCheck(KeyCheck::WrongPassword), "");
}
