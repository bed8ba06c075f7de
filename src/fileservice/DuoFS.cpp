/*
 * Runs file system calls against two stores and logs where their results differ. The helper both
 * fixes the order and keeps the first store's errno; a method that does more work after it, such
 * as open, readDir or getAttr, saves errno again around that work. Results that are pointers or
 * lists need extra care, because the second store's objects must be wrapped or freed here while
 * the first's go to the caller. A mismatch is reported but not repaired.
 */
#include "DuoFS.h"

#include "DuoClientFile.h"
#include "Log.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>

namespace {

// Runs first, then second; errno is left as first set it.
template <typename First, typename Second>
auto both(First first, Second second)
{
    // Separate statements fix the order, which passing both calls as function arguments would not.
    // Errno is read before second runs, as that call may overwrite it.
    auto a = first();
    int err = errno;
    auto b = second();
    errno = err;
    return std::make_pair(std::move(a), std::move(b));
}

} // namespace

int DuoFS::rm(const char *path)
{
    auto [a, b] = both([&] { return first_->rm(path); }, [&] { return second_->rm(path); });
    if (a != b)
        VLOG("ERROR: DuoFS::rm - (resFirst(%d) != resSecond(%d))", a, b);
    return a;
}

int DuoFS::mkdir(const char *path, mode_t mode)
{
    auto [a, b] = both([&] { return first_->mkdir(path, mode); }, [&] { return second_->mkdir(path, mode); });
    if (a != b)
        VLOG("ERROR: DuoFS::mkdir - (resFirst(%d) != resSecond(%d)); dirname(%s)", a, b, path);
    return a;
}

int DuoFS::rmdir(const char *path)
{
    auto [a, b] = both([&] { return first_->rmdir(path); }, [&] { return second_->rmdir(path); });
    if (a != b)
        VLOG("ERROR: DuoFS::rmdir - (resFirst(%d) != resSecond(%d)), dirname(%s)", a, b, path);
    return a;
}

int DuoFS::rename(const char *oldPath, const char *newPath)
{
    // A rename that worked in one store only is logged and left as it is, so later calls on either
    // path can differ too.
    auto [a, b] = both([&] { return first_->rename(oldPath, newPath); },
                       [&] { return second_->rename(oldPath, newPath); });
    if (a != b)
        VLOG("ERROR: DuoFS::rename - (resFirst(%d) != resSecond(%d)); oldPath[%s]; newPath[%s]", a, b, oldPath,
             newPath);
    return a;
}

ClientFile *DuoFS::open(const char *path, int flags, mode_t mode)
{
    auto [a, b] = both([&] { return first_->open(path, flags, mode); },
                       [&] { return second_->open(path, flags, mode); });
    // The wrapper takes over both files and deletes them with itself.
    if (a && b)
        return new DuoClientFile(a, b, this);
    // Both stores agree that the open fails, so there is nothing to log, and errno is still the
    // one from the first store.
    if (!a && !b)
        return nullptr;
    // Saved now because the logging, close and delete below may change errno.
    int err = errno;
    VLOG("ERROR: DuoFS::open - (firstFile(%p) != secondFile(%p)); filename[%s]", static_cast<void *>(a),
         static_cast<void *>(b), path);
    // Exactly one pointer is set at this point. The file is closed and deleted here, since no
    // wrapper will own it.
    ClientFile *opened = a ? a : b;
    opened->close();
    delete opened;
    // The first store opened the file yet the caller gets none: say why.
    errno = a ? EIO : err;
    return nullptr;
}

int DuoFS::readDir(const char *path, std::list<NFSEntry *> *entries)
{
    std::list<NFSEntry *> mine;
    // The list may already hold entries from the caller, so only the growth is compared with the
    // second store's count.
    size_t before = entries->size();
    auto [a, b] = both([&] { return first_->readDir(path, entries); }, [&] { return second_->readDir(path, &mine); });
    int err = errno;
    if (a != b)
        VLOG("ERROR: DuoFS::readDir - (resFirst(%d) != resSecond(%d));", a, b);
    // The min keeps the unsigned subtraction from wrapping if the list got shorter. From 5 to 8
    // entries gives 8 - 5 = 3; from 5 down to 3 gives 3 - 3 = 0.
    size_t firstCount = entries->size() - std::min(before, entries->size());
    if (firstCount != mine.size())
        VLOG("ERROR: DuoFS::readDir - (firstDirEntries(%zu) != secondDirEntries(%zu)); dirname[%s]", firstCount,
             mine.size(), path);
    // The second store's entries never reach the caller and the list holds plain pointers, so they
    // are deleted here. Those from the first store stay in the caller's list.
    for (NFSEntry *e : mine)
        delete e;
    errno = err;
    return a;
}

ClientFile *DuoFS::create(const char *path, int flags, mode_t mode)
{
    // Going through open gives create the same wrapping and mismatch handling. O_EXCL makes an
    // existing path an error rather than truncating it, and the mode always gains owner read and
    // write: 0444 becomes 0644.
    return open(path, flags | O_RDWR | O_CREAT | O_TRUNC | O_EXCL, mode | 0600);
}

NFSFileAttrib *DuoFS::getAttr(const char *path)
{
    auto [a, b] = both([&] { return first_->getAttr(path); }, [&] { return second_->getAttr(path); });
    int err = errno;
    // Owns the second store's attributes, so they are freed on return, after the comparison has
    // used them; the first store's object is handed to the caller.
    std::unique_ptr<NFSFileAttrib> second(b);
    // Presence is compared first. Past this test both pointers are set or both are null, so
    // checking a alone is enough before reading the two sizes.
    if ((a == nullptr) != (b == nullptr))
        VLOG("ERROR: DuoFS::getAttr - (resFirst(%p) != resSecond(%p)); filename[%s]", static_cast<void *>(a),
             static_cast<void *>(b), path);
    else if (a && a->size != b->size)
        VLOG("ERROR: DuoFS::getAttr - (resFirst->size(%llu) != resSecond->size(%llu)); filename[%s]",
             static_cast<unsigned long long>(a->size), static_cast<unsigned long long>(b->size), path);
    errno = err;
    return a;
}

bool DuoFS::setAttr(const char *path, const NFSSetAttrib &attributes)
{
    auto [a, b] = both([&] { return first_->setAttr(path, attributes); },
                       [&] { return second_->setAttr(path, attributes); });
    if (a != b)
        VLOG("ERROR: DuoFS::setAttr - (resFirst(%d) != resSecond(%d)); filename[%s]", int(a), int(b), path);
    return a;
}

std::string DuoFS::readLink(const char *path)
{
    auto [a, b] = both([&] { return first_->readLink(path); }, [&] { return second_->readLink(path); });
    // The link texts themselves are compared, so two stores that both return an empty string count
    // as equal.
    if (a != b)
        VLOG("ERROR: DuoFS::readLink - (resFirst(%s) != resSecond(%s)); filename[%s]", a.c_str(), b.c_str(), path);
    return a;
}

bool DuoFS::link(const char *existingPath, const char *newPath)
{
    auto [a, b] = both([&] { return first_->link(existingPath, newPath); },
                       [&] { return second_->link(existingPath, newPath); });
    if (a != b)
        VLOG("ERROR: DuoFS::link - (resFirst(%d) != resSecond(%d)); src[%s], dst[%s]", int(a), int(b), existingPath,
             newPath);
    return a;
}

bool DuoFS::symlink(const char *target, const char *path)
{
    auto [a, b] = both([&] { return first_->symlink(target, path); }, [&] { return second_->symlink(target, path); });
    if (a != b)
        VLOG("ERROR: DuoFS::symlink - (resFirst(%d) != resSecond(%d)); src[%s], dst[%s]", int(a), int(b), target,
             path);
    return a;
}

int DuoFS::statFS(struct statfs *out)
{
    // The second store is not called, so errno needs no saving and out is filled by one store
    // alone.
    return first_->statFS(out);
}
