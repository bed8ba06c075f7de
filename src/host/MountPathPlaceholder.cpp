/*
 * Swaps one path text for another in the VirtualBox files below a home folder. The mount and
 * unmount calls run the same pass, patchHomeFd, with the two texts exchanged; it lists and patches
 * the saved states, then lists and rewrites the settings files, and gathers the outcome in a
 * report. Folders are handled as open descriptors and entries are reached by name relative to
 * them, which is how links inside the home are kept from being followed. One file's failure is
 * recorded and the pass goes on with the next.
 */
#include "MountPathPlaceholder.h"

#include "AccountNames.h"
#include "Log.h"
#include "SharedFoldersVBoxSav.h"
#include "AtomicFile.h"
#include "VBoxFileUtils.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vboxfiles::preadAll;

namespace {

constexpr char kSettingsName[] = "VirtualBox.xml";
// Settings files are small; a larger one is not believed.
constexpr off_t kMaxTextFile = 256 << 20;

// Owns one file descriptor and closes it at the end of the scope, which covers the many early
// returns and `continue`s below. A negative value means the open failed and there is nothing to
// close.
class FdAm {
public:
    explicit FdAm(int fd = -1) : fd(fd) {}
    ~FdAm()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by then that number could belong to another
    // open file.
    FdAm(const FdAm &) = delete;
    FdAm &operator=(const FdAm &) = delete;
    int fd;
};

int openFolderAt(int dirFd, const std::string &name)
{
    // O_NOFOLLOW guards only the last component of a path, so `name` has to be a single entry
    // name; openRelative splits longer paths for this reason.
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens a folder given relative to `base`, one component at a time, following
// no link.
int openRelative(int base, const std::string &relative)
{
    // Works on a duplicate, because the loop closes each folder as it steps out of it and the
    // caller's `base` must stay open. An empty `relative` returns this duplicate, which stands for
    // the base folder itself.
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (fd >= 0 && at < relative.size()) {
        size_t slash = relative.find('/', at);
        // For "VM1/Snapshots" the first round takes "VM1" and moves `at` to 4; the second finds no
        // slash, takes "Snapshots" and moves `at` to 13, the length, which ends the loop.
        std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? relative.size() : slash + 1;
        if (part.empty())
            continue;
        int next = openFolderAt(fd, part);
        ::close(fd);
        // A failed step stores -1 here, which ends the loop and becomes the result.
        fd = next;
    }
    return fd;
}

// The names in a folder, in listing order, without "." and "..".
bool listFolder(int dirFd, std::vector<std::string> &names)
{
    // Opens the folder anew instead of duplicating dirFd: a duplicate shares the read position,
    // and the home is listed twice in one pass, so the second listing would start at the end.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success the stream owns `fd` and closedir closes it; on failure it still has to be closed
    // here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (struct dirent *e = ::readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(dir);
    return true;
}

bool isKind(int dirFd, const std::string &name, mode_t kind)
{
    struct stat st;
    // The entry itself is examined, not what it points to, so a link matches neither a folder nor
    // a regular file. An entry that cannot be examined gives false.
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A saved state's name: the first ".sav" in it is its last four characters.
bool isSavName(const std::string &name)
{
    // "a.sav" passes, as 1 + 4 is its length 5. "a.sav.sav" fails, because the first match ends at
    // 5 and the length is 9; "a.sav.orig" fails the same way.
    size_t at = name.find(".sav");
    return at != std::string::npos && at + 4 == name.size();
}

// Folders and files relative to the home ("" is the home itself).
void listSavFiles(int homeFd, VBoxFileList &files)
{
    std::vector<std::string> entries;
    listFolder(homeFd, entries);
    for (const std::string &e : entries) {
        if (!isKind(homeFd, e, S_IFDIR))
            continue;
        FdAm machine(openFolderAt(homeFd, e));
        // A folder without a real Snapshots folder is skipped silently, since not every folder in
        // the home needs one.
        if (machine.fd < 0 || !isKind(machine.fd, "Snapshots", S_IFDIR))
            continue;
        FdAm snapshots(openFolderAt(machine.fd, "Snapshots"));
        std::vector<std::string> names;
        if (snapshots.fd < 0 || !listFolder(snapshots.fd, names)) {
            // Only this machine's saved states are left out; the other folders are still listed.
            VLOG("ERROR: getVboxSavFiles: opendir returned null for %s/Snapshots", e.c_str());
            continue;
        }
        for (const std::string &n : names)
            if (isSavName(n) && isKind(snapshots.fd, n, S_IFREG))
                files.emplace_back(e + "/Snapshots", n);
    }
}

bool listSettingsFiles(int homeFd, VBoxFileList &files)
{
    std::vector<std::string> entries;
    listFolder(homeFd, entries);
    // The listing has no set order, so VirtualBox.xml may turn up after some machines. Machine
    // files are collected meanwhile and dropped at the end if it never appears.
    bool seen = false;
    for (const std::string &e : entries) {
        if (e == kSettingsName) {
            if (isKind(homeFd, e, S_IFREG)) {
                // An empty folder name stands for the home itself; joinPath and openRelative both
                // accept it.
                files.emplace_back("", e);
                seen = true;
            } else {
                VLOG("ERROR: getVBoxSettingsFiles: %s is not a regular file; not followed", e.c_str());
            }
            continue;
        }
        if (!isKind(homeFd, e, S_IFDIR))
            continue;
        FdAm machine(openFolderAt(homeFd, e));
        std::string vbox = e + ".vbox";
        if (machine.fd < 0 || !isKind(machine.fd, vbox, S_IFREG))
            continue;
        // Opened only to learn whether it can be read; a file that cannot be is left out of the
        // list. O_NONBLOCK keeps the open from waiting should the name have become a pipe since
        // the check above.
        FdAm probe(::openat(machine.fd, vbox.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (probe.fd >= 0)
            files.emplace_back(e, vbox);
    }
    if (!seen)
        files.clear();
    return seen;
}

int openHomeOfMount(const std::string &mountPoint)
{
    // The mount point is the caller's own path and is opened the ordinary way; the refusal of
    // links starts with the home folder inside it. The returned descriptor stays valid after
    // `mount` closes and belongs to the caller.
    FdAm mount(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mount.fd < 0)
        return -1;
    return openFolderAt(mount.fd, kVBoxHomeFolder);
}

std::string joinPath(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder + "/" + name;
}

// Rewrites one text file in the folder open as dirFd.
bool rewriteTextFile(int dirFd, const std::string &shown, const std::string &name, const std::string &find,
                     const std::string &replace, std::string &error)
{
    FdAm fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The type and size are taken from the open descriptor, not from the name, so they describe
    // the very file that is read below.
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG("ERROR: searchAndReplace: Unable to open file %s", shown.c_str());
        error = "Unable to open file " + shown + (fd.fd < 0 ? std::string(": ") + strerror(errno) : "");
        return false;
    }
    // Tested before the buffer is allocated, so a huge file costs no memory. Exactly 256 MiB is
    // still accepted.
    if (st.st_size > kMaxTextFile) {
        error = shown + " is too large for a settings file";
        return false;
    }
    std::string original(size_t(st.st_size), '\0');
    // A read that comes up short counts as a failure; otherwise a partly filled buffer would
    // replace the whole file.
    if (preadAll(fd.fd, original.data(), original.size(), 0) != ssize_t(original.size())) {
        error = "cannot read " + shown + ": " + strerror(errno);
        return false;
    }
    // The new content is complete in memory before anything in the folder changes.
    std::string rewritten = replaceAllInText(original, find, replace);

    // This is the home's one writer: what a killed rewrite left is removed.
    removeStaleTemporaries(dirFd, name);
    // Each rewrite replaces the earlier backup, so it holds the content from just before the
    // latest rewrite. Failing to write it ends the function with the file itself untouched.
    const std::string backupName = name + ".orig";
    removeStaleTemporaries(dirFd, backupName);
    // The copy of the original first, so that whatever happens after, the
    // old content is kept somewhere whole.
    if (replaceFileAt(dirFd, backupName, original, st.st_mode, &error, &st) != 0) {
        VLOG("ERROR: searchAndReplace: %s", error.c_str());
        return false;
    }
    if (replaceFileAt(dirFd, name, rewritten, st.st_mode, &error, &st) != 0) {
        VLOG("ERROR: searchAndReplace: %s", error.c_str());
        return false;
    }
    return true;
}

VBoxPatchReport patchHomeFd(int homeFd, const std::string &home, const std::string &find, const std::string &replace)
{
    VBoxPatchReport report;
    report.homeOpened = true;
    // VirtualBox's files are UTF-8 (and UTF-16 made from it): a path that is
    // not would leave them unreadable to it.
    if (!isValidUtf8(find) || !isValidUtf8(replace)) {
        report.errors.push_back(home + ": the mount path is not valid UTF-8; nothing rewritten");
        VLOG("ERROR: VBoxSearchAndReplace: %s", report.errors.back().c_str());
        return report;
    }

    // The list is complete before the first file is patched, so files created by the patching
    // cannot enter it.
    VBoxFileList savFiles;
    listSavFiles(homeFd, savFiles);
    for (const auto &[folder, name] : savFiles) {
        std::string shown = home + "/" + joinPath(folder, name);
        // Saved states get the plain texts, unlike the settings files below, which get the escaped
        // ones.
        VLOG("VBoxSearchAndReplace '%s'->'%s' for %s", find.c_str(), replace.c_str(), shown.c_str());
        FdAm dir(openRelative(homeFd, folder));
        SavPatchOutcome outcome;
        if (dir.fd < 0)
            outcome.error = "cannot open " + folder + ": " + strerror(errno);
        else
            outcome = patchSavedState(dir.fd, name, find, replace);
        if (outcome.result == SavPatchResult::Rewritten) {
            report.rewritten++;
        } else if (outcome.result == SavPatchResult::Unchanged) {
            report.unchanged++;
        } else {
            VLOG("ERROR: VBoxSearchAndReplace: %s: %s; left unchanged", shown.c_str(), outcome.error.c_str());
            report.errors.push_back(shown + ": " + outcome.error);
        }
    }

    VBoxFileList textFiles;
    // Without VirtualBox.xml the list comes back empty and the loop below does nothing.
    report.settingsFound = listSettingsFiles(homeFd, textFiles);
    // Both texts are escaped, so a path containing & is found on unmount in the same form in which
    // the mount pass wrote it.
    const std::string xmlFind = vboxfiles::escapeXml(find);
    const std::string xmlReplace = vboxfiles::escapeXml(replace);
    for (const auto &[folder, name] : textFiles) {
        std::string shown = home + "/" + joinPath(folder, name);
        FdAm dir(openRelative(homeFd, folder));
        // Stays empty on success. A settings file counts as rewritten even when `find` does not
        // occur in it; only saved states can be reported as unchanged.
        std::string error;
        if (dir.fd < 0)
            error = "cannot open " + folder + ": " + strerror(errno);
        else if (rewriteTextFile(dir.fd, shown, name, xmlFind, xmlReplace, error))
            report.rewritten++;
        if (!error.empty())
            report.errors.push_back(shown + ": " + error);
    }
    return report;
}

} // namespace

VBoxPatchReport patchVBoxHome(const std::string &vboxHome, const std::string &find, const std::string &replace)
{
    FdAm home(::open(vboxHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The default report has homeOpened false, which is how a caller tells a missing home from one
    // with nothing to patch.
    if (home.fd < 0)
        return VBoxPatchReport();
    return patchHomeFd(home.fd, vboxHome, find, replace);
}

VBoxPatchReport patchVBoxFilesForMount(const std::string &mountPath)
{
    FdAm home(openHomeOfMount(mountPath));
    if (home.fd < 0)
        return VBoxPatchReport();
    return patchHomeFd(home.fd, mountPath + "/" + kVBoxHomeFolder, kMountPathPlaceholder, mountPath);
}

// The search is for the exact text, so `mountPath` must be spelled as it was for the mount pass; a
// differently written path to the same folder would not be found.
VBoxPatchReport patchVBoxFilesForUnmount(const std::string &mountPath)
{
    FdAm home(openHomeOfMount(mountPath));
    if (home.fd < 0)
        return VBoxPatchReport();
    return patchHomeFd(home.fd, mountPath + "/" + kVBoxHomeFolder, mountPath, kMountPathPlaceholder);
}

bool getVboxSavFiles(const std::string &mountPoint, VBoxFileList &files)
{
    // Cleared before the home is opened, so a failure leaves the caller an empty list instead of
    // old entries.
    files.clear();
    FdAm home(openHomeOfMount(mountPoint));
    if (home.fd < 0)
        return false;
    VBoxFileList relative;
    listSavFiles(home.fd, relative);
    for (const auto &[folder, name] : relative)
        files.emplace_back(mountPoint + "/" + kVBoxHomeFolder + "/" + folder, name);
    return true;
}

bool getVBoxSettingsFiles(const std::string &mountPoint, VBoxFileList &files)
{
    FdAm home(openHomeOfMount(mountPoint));
    if (home.fd < 0)
        return false;
    // Collected apart from the caller's list because these folders are relative to the home; the
    // loop below turns them into full paths.
    VBoxFileList relative;
    if (!listSettingsFiles(home.fd, relative))
        return false;
    const std::string base = mountPoint + "/" + kVBoxHomeFolder;
    for (const auto &[folder, name] : relative)
        files.emplace_back(folder.empty() ? base : base + "/" + folder, name);
    return true;
}

// `find` and `replace` are used exactly as given: the XML escaping is done by patchHomeFd, so a
// caller with an XML file has to pass escaped texts.
bool searchAndReplace(const std::string &folder, const std::string &name, const std::string &find,
                      const std::string &replace)
{
    std::string shown = folder + "/" + name;
    FdAm dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string error;
    if (dir.fd < 0) {
        VLOG("ERROR: searchAndReplace: Unable to open file %s", shown.c_str());
        return false;
    }
    // A slash in the name would let the open pass through further folders, where O_NOFOLLOW does
    // not stop links. This is tested first, so such a name never reaches rewriteTextFile.
    if (name.empty() || name.find('/') != std::string::npos ||
        !rewriteTextFile(dir.fd, shown, name, find, replace, error)) {
        VLOG("ERROR: searchAndReplace: %s: %s; left unchanged", shown.c_str(), error.c_str());
        return false;
    }
    return true;
}

void replaceAllInLine(const std::string &line, std::string &out, const std::string &find, const std::string &replace)
{
    out = line;
    // An empty text is found at every position, so the loop below would never end; the line is
    // returned as it was.
    if (find.empty())
        return;
    size_t at = out.find(find);
    while (at != std::string::npos) {
        out.replace(at, find.size(), replace);
        // Continues behind the inserted text, which also ends the loop when `replace` contains
        // `find`. With "a" to "aa", "aba" becomes "aaba", the search resumes at 2, finds the last
        // "a" at 3 and gives "aabaa".
        at = out.find(find, at + replace.size());
    }
}

std::string replaceAllInText(const std::string &text, const std::string &find, const std::string &replace)
{
    std::string out, line;
    out.reserve(text.size());
    size_t at = 0;
    // "a\nb" and "a\nb\n" both give two lines and end with one newline, since a final newline
    // leaves `at` at the length and adds no empty line. An empty text stays empty.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // The newline is not part of the piece passed on, so a `find` that contains one never
        // matches.
        replaceAllInLine(text.substr(at, end - at), line, find, replace);
        out += line;
        out += '\n';
        at = end + 1;
    }
    return out;
}

bool replaceCharUntil(std::string &text, char from, char to, size_t start, char stop)
{
    bool any = false;
    // With '/' to '_', start 2 and stop ';', "a/b/c;d/e" becomes "a/b_c;d/e": the first slash lies
    // before the start and the last one after the stop. A start beyond the end changes nothing,
    // and so does `from` equal to `stop`, as the loop halts at that character first.
    for (size_t i = start; i < text.size() && text[i] != stop; i++) {
        if (text[i] == from) {
            text[i] = to;
            any = true;
        }
    }
    return any;
}
