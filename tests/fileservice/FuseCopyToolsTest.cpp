// The everyday copying programs as root on a `repotool mount`: cp -a, tar (c
// and x) and rsync -a copy a tree of files, folders, symbolic links and hard
// links into the volume and back out of it without a word on standard error,
// and every copy matches the original: the same names and kinds, bytes, link
// targets, modification times and the owner's permission bits (the volume
// gives those to group and others as well).
#include "FuseFixture.h"
#include "TmpfsMount.h"

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using fusetest::MountProcess;
using testutil::runCommand;

namespace {

// One line per entry below `root`: kind, owner's permission bits, and for a
// file its bytes' hash and modification time, for a link its target; a
// folder's own time too. Names of one file (the same inode) are marked with
// the first of them in name order. (Not the link count: the kernel may show
// another name's older count for a moment.)
std::map<std::string, std::string> copyToolsListing(const std::string &root)
{
    std::map<std::string, std::string> out;
    std::map<std::string, ino_t> inodeOf;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string rel = pending.back();
        pending.pop_back();
        DIR *d = opendir((root + rel).c_str());
        if (d == nullptr) {
            out[rel] = "cannot open";
            continue;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &name : names) {
            const std::string path = rel + "/" + name, full = root + path;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0) {
                out[path] = "cannot stat";
                continue;
            }
            char owner[8];
            snprintf(owner, sizeof(owner), "%o", (st.st_mode >> 6) & 7);
            if (S_ISDIR(st.st_mode)) {
                out[path] = std::string("dir ") + owner + " " + std::to_string(st.st_mtime);
                pending.push_back(path);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = readlink(full.c_str(), target, sizeof(target));
                out[path] = "link " + std::string(target, size_t(std::max<ssize_t>(n, 0)));
            } else if (S_ISREG(st.st_mode)) {
                const std::string bytes = testutil::readFile(full);
                out[path] = std::string("file ") + owner + " " + std::to_string(bytes.size()) + " " +
                            std::to_string(std::hash<std::string>()(bytes)) + " " + std::to_string(st.st_mtime);
                inodeOf[path] = st.st_ino;
            } else {
                out[path] = "other";
            }
        }
    }
    std::map<ino_t, std::vector<std::string>> names;
    for (const auto &[path, ino] : inodeOf)
        names[ino].push_back(path);
    for (const auto &[ino, group] : names)
        if (group.size() > 1)
            for (const std::string &path : group)
                out[path] += " one file with " + group.front();
    return out;
}

// Sets a file's or folder's access and modification times to `seconds`.
void copyToolsSetTime(const std::string &path, time_t seconds)
{
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// The tree the copies are made of, in `root`.
void makeCopyToolsTree(const std::string &root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/docs").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/docs/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
    const auto random = testutil::randomBytes(3 * 1024 * 1024 + 17, 35);
    testutil::writeFile(root + "/large.bin", std::string(random.begin(), random.end()));
    testutil::writeFile(root + "/empty.txt", "");
    testutil::writeFile(root + "/docs/readme", "read me\n");
    testutil::writeFile(root + "/docs/deep/run.sh", "#!/bin/sh\necho hello\n");
    ASSERT_EQ(chmod((root + "/docs/deep/run.sh").c_str(), 0755), 0);
    testutil::writeFile(root + "/docs/private", "only mine\n");
    ASSERT_EQ(chmod((root + "/docs/private").c_str(), 0400), 0);
    ASSERT_EQ(link((root + "/docs/readme").c_str(), (root + "/readme-again").c_str()), 0);
    ASSERT_EQ(symlink("docs/readme", (root + "/to-readme").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere", (root + "/docs/dangling").c_str()), 0);
    std::string longName(200, 'n');
    testutil::writeFile(root + "/docs/" + longName, "a long name\n");
    testutil::writeFile(root + "/with space & ümlaut", "odd name\n");
    // Times in the past, each different, folders last (a file made in a
    // folder moves the folder's time).
    time_t t = 1500000000;
    for (const char *file : {"/large.bin", "/empty.txt", "/docs/readme", "/docs/deep/run.sh", "/docs/private",
                             "/with space & ümlaut"})
        copyToolsSetTime(root + file, t += 3600);
    copyToolsSetTime(root + "/docs/" + longName, t += 3600);
    for (const char *dir : {"/docs/deep", "/docs", "/empty"})
        copyToolsSetTime(root + dir, t += 3600);
}

// Runs `argv`; the test fails unless it exits 0 and prints nothing on
// standard error.
void copyToolsRun(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &a : argv)
        line += a + " ";
    const auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.err, "") << line;
}

TEST(FuseCopyTools, CpTarAndRsyncCopyIntoAndOutOfTheVolume)
{
    FUSE_OR_SKIP();
    for (const char *tool : {"cp", "tar", "rsync"})
        if (runCommand({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    TMPFS_OR_SKIP(tmp, "size=256m");
    const std::string src = tmp.file("src"), repo = tmp.file("repo"), mnt = tmp.file("mnt"),
                      password = tmp.file("password"), back = tmp.file("back");
    makeCopyToolsTree(src);
    if (HasFatalFailure())
        return;
    testutil::writeFile(password, "the password\n");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
    auto r = runCommand({testutil::builtProgram("tools/repotool/repotool"), "init", repo, "--flags", "0x82",
                         "--password-file", password});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto original = copyToolsListing(src);
    ASSERT_EQ(original.size(), 13u);

    MountProcess mount(repo, mnt, password);
    ASSERT_TRUE(mount.mounted());
    // In.
    copyToolsRun({"cp", "-a", src, mnt + "/cp"});
    copyToolsRun({"tar", "-cf", tmp.file("in.tar"), "-C", src, "."});
    ASSERT_EQ(mkdir((mnt + "/tar").c_str(), 0755), 0);
    copyToolsRun({"tar", "-xf", tmp.file("in.tar"), "-C", mnt + "/tar"});
    copyToolsRun({"rsync", "-aH", src + "/", mnt + "/rsync/"});
    for (const char *copy : {"/cp", "/tar", "/rsync"})
        EXPECT_EQ(copyToolsListing(mnt + copy), original) << "the copy by " << copy + 1 << " in the volume";

    // Out.
    copyToolsRun({"cp", "-a", mnt + "/cp", back + "/cp"});
    copyToolsRun({"tar", "-cf", tmp.file("out.tar"), "-C", mnt + "/tar", "."});
    ASSERT_EQ(mkdir((back + "/tar").c_str(), 0755), 0);
    copyToolsRun({"tar", "-xf", tmp.file("out.tar"), "-C", back + "/tar"});
    copyToolsRun({"rsync", "-aH", mnt + "/rsync/", back + "/rsync/"});
    // A second rsync finds nothing to send.
    // (Permission bits left out: the volume shows the owner's for group and others.)
    r = runCommand({"rsync", "-aH", "--no-perms", "--itemize-changes", src + "/", mnt + "/rsync/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "") << "rsync -a of an unchanged tree changes nothing in the volume";
    EXPECT_EQ(mount.stop(), 0);

    for (const char *copy : {"/cp", "/tar", "/rsync"})
        EXPECT_EQ(copyToolsListing(back + copy), original) << "the copy by " << copy + 1 << " out of the volume";
}

} // namespace
