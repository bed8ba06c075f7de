/*
 * Keeps the table that turns numeric handle ids into paths and lends out open files for them.
 * byId_ owns the descriptors, byPath_ finds an id by normalised path, and recency_ holds plain
 * pointers in order of use; adding and removing must keep all three in step. Lookups by id or path
 * move a descriptor to the front, and that order picks the victims when descriptors are evicted or
 * files closed.
 */
#include "NFSFileHandles.h"

#include "Log.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <random>
#include <vector>

NFSFileHandles::~NFSFileHandles()
{
    clear();
}

// For example, "a//b/../c/" collects a and b, drops b at "..", then adds c, giving "/a/c".
std::string NFSFileHandles::normalise(const std::string &path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    if (parts.empty())
        return "/";
    std::string out;
    for (auto &p : parts)
        out += "/" + p;
    return out;
}

void NFSFileHandles::touch(NFSFileDesc *desc)
{
    // splice relinks the node without invalidating iterators, so desc->recency stays usable.
    recency_.splice(recency_.begin(), recency_, desc->recency);
}

uint32_t NFSFileHandles::newId()
{
    for (;;) {
        uint32_t id = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof(id)) != 1) {
            static std::random_device device;
            id = device();
        }
        id &= 0x7FFFFFFFu;
        // An id already in use is drawn again, since it would replace another descriptor in byId_.
        if (id != 0 && byId_.count(id) == 0)
            return id;
    }
}

void NFSFileHandles::evictOne()
{
    for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
        NFSFileDesc *desc = *it;
        if (!desc->pinned && !desc->file) {
            remove(desc);
            return;
        }
    }
    // Everything pinned or open: the table grows rather than lose a file in use.
}

NFSFileDesc *NFSFileHandles::addFilehandle(const std::string &rawPath, const std::string &exportPath)
{
    std::string path = normalise(rawPath);
    if (NFSFileDesc *desc = findByPath(path))
        return desc;
    // Evicting before the insert means the new descriptor cannot be the victim. Another one can,
    // so a descriptor pointer held across this call may dangle.
    if (byId_.size() >= kMaxDescriptors)
        evictOne();
    auto desc = std::make_unique<NFSFileDesc>();
    desc->id = newId();
    desc->path = path;
    desc->exportPath = exportPath;
    recency_.push_front(desc.get());
    desc->recency = recency_.begin();
    byPath_[path] = desc->id;
    NFSFileDesc *raw = desc.get();
    byId_[desc->id] = std::move(desc);
    return raw;
}

NFSFileDesc *NFSFileHandles::findByHandle(uint32_t id)
{
    auto it = byId_.find(id);
    if (it == byId_.end())
        return nullptr;
    touch(it->second.get());
    return it->second.get();
}

NFSFileDesc *NFSFileHandles::findByPath(const std::string &path)
{
    auto it = byPath_.find(normalise(path));
    if (it == byPath_.end())
        return nullptr;
    return findByHandle(it->second);
}

bool NFSFileHandles::renamePath(const std::string &rawOld, const std::string &rawNew, const std::string &newExportPath)
{
    std::string oldPath = normalise(rawOld);
    std::string newPath = normalise(rawNew);
    // Without this early return the next step would drop the very descriptor being renamed.
    if (oldPath == newPath)
        return byPath_.count(oldPath) != 0;
    // Whatever the target path named before is gone: the rename replaced it.
    if (NFSFileDesc *replaced = findByPath(newPath))
        remove(replaced);
    // The closing slash keeps "/ab" out when "/a" is renamed. byPath_ is sorted, so the paths
    // below form one run from lower_bound on.
    std::string oldPrefix = oldPath == "/" ? "/" : oldPath + "/";
    std::vector<NFSFileDesc *> moving;
    for (auto it = byPath_.lower_bound(oldPrefix); it != byPath_.end() && it->first.compare(0, oldPrefix.size(), oldPrefix) == 0; ++it)
        moving.push_back(byId_[it->second].get());
    // Descendants of the target directory are gone too.
    std::string newPrefix = newPath + "/";
    // Collected first because remove erases from byPath_, which would invalidate the iterator of
    // the walk.
    std::vector<NFSFileDesc *> replacedBelow;
    for (auto it = byPath_.lower_bound(newPrefix); it != byPath_.end() && it->first.compare(0, newPrefix.size(), newPrefix) == 0; ++it)
        replacedBelow.push_back(byId_[it->second].get());
    for (NFSFileDesc *d : replacedBelow)
        remove(d);
    // Renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x". The id stays the same, so a client's
    // handle follows the file.
    for (NFSFileDesc *d : moving) {
        byPath_.erase(d->path);
        d->path = newPath + d->path.substr(oldPath.size());
    }
    for (NFSFileDesc *d : moving)
        byPath_[d->path] = d->id;
    auto it = byPath_.find(oldPath);
    if (it == byPath_.end())
        return false;
    NFSFileDesc *desc = byId_[it->second].get();
    byPath_.erase(it);
    desc->path = newPath;
    // Saved before it is overwritten, since the loop below matches descendants against the old
    // prefix.
    std::string oldExport = desc->exportPath;
    desc->exportPath = newExportPath;
    for (NFSFileDesc *d : moving) {
        if (d->exportPath.compare(0, oldExport.size(), oldExport) == 0)
            d->exportPath = newExportPath + d->exportPath.substr(oldExport.size());
    }
    byPath_[newPath] = desc->id;
    touch(desc);
    return true;
}

void NFSFileHandles::removeByPath(const std::string &path)
{
    if (NFSFileDesc *desc = findByPath(path))
        remove(desc);
}

void NFSFileHandles::remove(NFSFileDesc *desc)
{
    closeFile(desc);
    recency_.erase(desc->recency);
    auto p = byPath_.find(desc->path);
    if (p != byPath_.end() && p->second == desc->id)
        byPath_.erase(p);
    // This comes last because it destroys desc; the steps above still read its fields.
    byId_.erase(desc->id);
}

// The descriptor keeps ownership of the file, and a later open at the limit may close it, so out
// is not for keeping.
int NFSFileHandles::getOpenFile(ClientFS *fs, NFSFileDesc *desc, ClientFile *&out)
{
    if (desc->file) {
        if (fs->isSameFile(desc->path.c_str(), desc->file.get())) {
            out = desc->file.get();
            return 0;
        }
        // Replaced or removed behind the server's back: never serve the old
        // file. The path is opened again below (ESTALE when it is gone).
        closeFile(desc);
        int err = 0;
        if (ClientFile *file = openPath(fs, desc, err)) {
            out = file;
            return 0;
        }
        return err == ENOENT ? ESTALE : err;
    }
    int err = 0;
    if (ClientFile *file = openPath(fs, desc, err)) {
        out = file;
        return 0;
    }
    return err;
}

ClientFile *NFSFileHandles::openPath(ClientFS *fs, NFSFileDesc *desc, int &err)
{
    if (openFiles_ >= kMaxOpenFiles)
        closeLRU();
    for (;;) {
        ClientFile *file = nullptr;
        // A read-only file may refuse O_RDWR with EACCES and then open with O_RDONLY. An error
        // outside this list, such as ENOENT, ends the attempts at once.
        for (int flags : {O_RDWR, O_RDONLY, O_WRONLY}) {
            file = fs->open(desc->path.c_str(), flags, 0);
            if (file)
                break;
            if (errno != EACCES && errno != EROFS && errno != EPERM && errno != EMFILE)
                break;
        }
        if (file) {
            desc->file.reset(file);
            openFiles_++;
            return file;
        }
        // err must not be 0 here, because getOpenFile would pass it on as success without a file.
        err = errno != 0 ? errno : EIO;
        // Each retry has closed one more file, so the loop ends at the latest when closeLRU finds
        // none left.
        if (err == EMFILE && closeLRU())
            continue;
        return nullptr;
    }
}

bool NFSFileHandles::closeFile(NFSFileDesc *desc)
{
    if (!desc->file)
        return false;
    desc->file->close();
    desc->file.reset();
    // Pairs with the increment in openPath; the early return above keeps a second close from
    // counting twice.
    openFiles_--;
    return true;
}

bool NFSFileHandles::closeLRU()
{
    for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
        // pinned is not looked at: it protects a descriptor from eviction, not its file from being
        // closed.
        if ((*it)->file)
            return closeFile(*it);
    }
    VLOG("ERROR: unable to find handle to free!");
    return false;
}

void NFSFileHandles::clear()
{
    // Files are closed while byId_ still owns their descriptors; pinned descriptors go too.
    for (auto &entry : byId_)
        closeFile(entry.second.get());
    byId_.clear();
    byPath_.clear();
    recency_.clear();
    openFiles_ = 0;
}
