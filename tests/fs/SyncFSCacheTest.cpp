// The path cache and the handle cache of the repository file system: what is
// cached, what invalidates it, eviction, and a dirty handle whose write fails
// on eviction.
#include "SyncFSFixture.h"

#include "LogCapture.h"
#include "PathHelper.h"

#include <cerrno>
#include <string>

using namespace fstest;

namespace {

TEST(SyncFSCache, RootPathsResolveToHandleZero)
{
    Repo repo;
    for (const char *p : {"/", "", "/..", "/../..", ".", "//./"}) {
        uint64_t h = 99;
        ASSERT_TRUE(repo.fs().path2handle(PathHelper::normalisePath(p), &h)) << p;
        EXPECT_EQ(h, 0u) << p;
        NFSFileAttrib *a = repo.fs().getAttr(p);
        ASSERT_NE(a, nullptr) << p;
        EXPECT_EQ(a->fileid, 0u);
        EXPECT_EQ(a->type, 2u);
        delete a;
    }
}

TEST(SyncFSCache, OnlyWholePathsAreCachedAndWalksStartAtTheLongestCachedPrefix)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/a", 0755), 0);
    ASSERT_EQ(fs.mkdir("/a/b", 0755), 0);
    ASSERT_EQ(fs.mkdir("/a/b/c", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/a/b/c/d", "d"));
    repo.closeFS();
    repo.openFS();
    SyncFS &fresh = repo.fs();

    uint64_t c = 0, b = 0;
    ASSERT_TRUE(fresh.path2handle("/a/b/c", &c));
    EXPECT_TRUE(fresh.isPathCached("/a/b/c"));
    EXPECT_FALSE(fresh.isPathCached("/a/b"));
    EXPECT_FALSE(fresh.isPathCached("/a"));
    EXPECT_EQ(fresh.cachedPathCount(), 1u);

    // Drop /a/b's handle object: a walk from the root would have to read it
    // again; a walk from the cached /a/b/c reads only the new handle.
    ASSERT_TRUE(fresh.lookupSubdir(0, "a", &b));
    ASSERT_TRUE(fresh.lookupSubdir(b, "b", &b));
    fresh.deregisterHandle(b, kCur);
    int reads = repo.store().handleReads;
    uint64_t d = 0;
    ASSERT_TRUE(fresh.path2handle("/a/b/c/d", &d));
    EXPECT_EQ(repo.store().handleReads - reads, 1);
    // A cached path answers without any read.
    reads = repo.store().handleReads;
    uint64_t again = 0;
    ASSERT_TRUE(fresh.path2handle("/a/b/c/d", &again));
    EXPECT_EQ(again, d);
    EXPECT_EQ(repo.store().handleReads, reads);
}

TEST(SyncFSCache, RemovedAndMovedPathsLeaveTheCache)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/a", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/a/b", "b"));
    ASSERT_EQ(fs.mkdir("/a/sub", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/a/sub/x", "x"));
    ASSERT_TRUE(putFile(fs, "/ab", "ab"));
    uint64_t h = 0;
    for (const char *p : {"/a", "/a/b", "/a/sub", "/a/sub/x", "/ab"})
        ASSERT_TRUE(fs.path2handle(p, &h)) << p;

    // Moving /a takes every cached path below it, and only those.
    ASSERT_EQ(fs.rename("/a", "/z"), 0);
    for (const char *p : {"/a", "/a/b", "/a/sub", "/a/sub/x"}) {
        EXPECT_FALSE(fs.isPathCached(p)) << p;
        EXPECT_FALSE(fs.path2handle(p, &h)) << p;
    }
    EXPECT_TRUE(fs.isPathCached("/ab"));
    EXPECT_EQ(getFile(fs, "/z/sub/x"), "x");

    // After rm of a file, its cached path no longer resolves.
    ASSERT_TRUE(fs.path2handle("/z/b", &h));
    ASSERT_EQ(fs.rm("/z/b"), 0);
    EXPECT_FALSE(fs.isPathCached("/z/b"));
    EXPECT_FALSE(fs.path2handle("/z/b", &h));
    // After rmdir, nothing below it resolves from the cache.
    ASSERT_TRUE(fs.path2handle("/z/sub/x", &h));
    ASSERT_EQ(fs.rm("/z/sub/x"), 0);
    ASSERT_EQ(fs.rmdir("/z/sub"), 0);
    EXPECT_FALSE(fs.path2handle("/z/sub", &h));
    EXPECT_FALSE(fs.isPathCached("/z/sub/x"));
}

// 1025 files in the root, written and flushed.
void makeManyFiles(Repo &repo, int n)
{
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(putFile(repo.fs(), "/f" + std::to_string(i), std::to_string(i)));
    ASSERT_TRUE(repo.fs().flushAllTlbHandles());
}

TEST(SyncFSCache, TheLeastRecentlyResolvedPathAndHandleAreEvicted)
{
    Repo repo;
    makeManyFiles(repo, 1025);
    repo.closeFS();
    repo.openFS();
    SyncFS &fs = repo.fs();
    uint64_t h = 0;
    for (int i = 0; i < 1024; i++)
        ASSERT_TRUE(fs.path2handle("/f" + std::to_string(i), &h));
    EXPECT_EQ(fs.cachedPathCount(), 1024u);
    ASSERT_TRUE(fs.path2handle("/f0", &h)); // most recent again
    ASSERT_TRUE(fs.path2handle("/f1024", &h));
    EXPECT_EQ(fs.cachedPathCount(), 1024u);
    EXPECT_TRUE(fs.isPathCached("/f0"));
    EXPECT_FALSE(fs.isPathCached("/f1"));
    EXPECT_TRUE(fs.isPathCached("/f1024"));
    EXPECT_TRUE(fs.isPathCached("/f2"));
    // The handle cache is bounded too; every file still reads.
    EXPECT_EQ(fs.cachedHandleCount(), SyncFS::kHandleCacheSize);
    for (int i = 0; i < 1025; i += 97)
        EXPECT_EQ(getFile(fs, "/f" + std::to_string(i)), std::to_string(i));
}

TEST(SyncFSCache, AnEvictedHandleWhoseWriteFailsKeepsItsChanges)
{
    testutil::LogCapture log;
    Repo repo;
    makeManyFiles(repo, 1030);
    SyncFS &fs = repo.fs();
    NFSSetAttrib mode;
    mode.mode = 0604;
    ASSERT_TRUE(fs.setAttr("/f0", mode)); // dirty, written at the next flush
    ASSERT_TRUE(putFile(fs, "/f1", "changed content")); // data and record written by close
    NFSSetAttrib mode1;
    mode1.mode = 0611;
    ASSERT_TRUE(fs.setAttr("/f1", mode1));

    repo.store().refuseHandleWrites = true;
    for (int i = 2; i < 1030; i++) {
        NFSFileAttrib *a = fs.getAttr(("/f" + std::to_string(i)).c_str());
        ASSERT_NE(a, nullptr);
        delete a;
    }
    // Both changed handles left the cache but were kept with their changes.
    EXPECT_EQ(fs.unwrittenHandleCount(), 2u);
    EXPECT_TRUE(log.contains("on eviction; kept with its changes"));
    // Asked for again, the kept object comes back, not the stored record.
    NFSFileAttrib *a = fs.getAttr("/f0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode & 0777, 0604u);
    delete a;
    EXPECT_FALSE(fs.flushAllTlbHandles());
    // Both doors report the failure instead of answering success.
    EXPECT_FALSE(fs.flush());
    errno = 0;
    EXPECT_EQ(fs.closeCheckpoint(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(fs.isCheckpointOpen());
    EXPECT_TRUE(log.contains("ERROR: flushAll failed: "));

    repo.store().refuseHandleWrites = false;
    ASSERT_EQ(fs.openNewCheckpoint(), 0);
    EXPECT_TRUE(fs.flushAllTlbHandles());
    EXPECT_EQ(fs.unwrittenHandleCount(), 0u);
    repo.reopen();
    a = repo.fs().getAttr("/f0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode & 0777, 0604u);
    delete a;
    a = repo.fs().getAttr("/f1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode & 0777, 0611u);
    delete a;
    EXPECT_EQ(getFile(repo.fs(), "/f1"), "changed content");
}

TEST(SyncFSCache, SingleEntryModeKeepsOneHandleAndLosesNothing)
{
    Repo repo;
    repo.closeFS();
    repo.openFS(true, true);
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/a", 0755), 0);
    ASSERT_EQ(fs.mkdir("/b", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/a/f", "one"));
    ASSERT_TRUE(putFile(fs, "/a/g", "two"));
    ASSERT_EQ(fs.rename("/a/f", "/b/f"), 0);
    ASSERT_TRUE(fs.link("/b/f", "/a/f2"));
    ASSERT_EQ(fs.rm("/b/f"), 0);
    ASSERT_TRUE(fs.symlink("target", "/b/l"));
    NFSSetAttrib s;
    s.size = 10;
    ASSERT_TRUE(fs.setAttr("/a/g", s));
    EXPECT_EQ(fs.cachedHandleCount(), 0u);
    EXPECT_EQ(listNames(fs, "/a"), (std::vector<std::string>{"f2", "g"}));
    EXPECT_EQ(listNames(fs, "/b"), (std::vector<std::string>{"l"}));
    repo.reopen();
    EXPECT_EQ(getFile(repo.fs(), "/a/f2"), "one");
    EXPECT_EQ(getFile(repo.fs(), "/a/g"), std::string("two") + std::string(7, '\0'));
    EXPECT_EQ(repo.fs().readLink("/b/l"), "target");
    EXPECT_EQ(listNames(repo.fs(), "/b"), (std::vector<std::string>{"l"}));
    NFSFileAttrib *a = repo.fs().getAttr("/a/f2");
    EXPECT_EQ(a->nlink, 1u);
    delete a;
}

} // namespace
