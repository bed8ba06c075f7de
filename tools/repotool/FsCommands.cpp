// repotool commands that work on the files of a repository through its file
// system: put, get, ls, mkdir, rm, rmdir, mv, ln and stat. Each opens the
// repository with the account's password, checks that the key fits before
// anything else happens, does one thing and closes everything cleanly. The
// commands that change something hold the repository's lock and work inside a
// revision of their own; the readers (get, ls, stat) open it read-only: no
// lock, no revision, nothing written, so they work beside a writer and on
// read-only media.
#include "FsCommands.h"
#include "RepoCommand.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "HandleManager.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NFSFileAttrib.h"
#include "PathHelper.h"
#include "RepositoryAccess.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "SyncFS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Size of the one heap buffer that runPut and runGet each reuse for a whole file: 1 << 20 is
// 1048576 bytes, so memory use does not grow with the file. It must stay within the range of an
// int, because the file calls report their byte counts as int.
constexpr size_t kPiece = 1 << 20;

// An err of 0 means the failing call left no reason behind. It is shown as an I/O error, so that a
// failure is not reported with the text for success.
std::string errorText(int err)
{
    return strerror(err != 0 ? err : EIO);
}

// Turns the current errno into a CommandError and does not return. Call it directly after the
// failing call, or restore errno first, as the cleanup paths in runPut do.
[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    // Copied first, because building the message allocates memory and may change errno.
    int err = errno;
    throw CommandError(what + " " + path + ": " + errorText(err));
}

// The key of a new repository, whose root record is still to be written.
EncryptionDomain deriveDomain(LocalSyncIF &store, const std::string &password)
{
    EncryptionDomain domain;
    const KeyCheck key = deriveAccountKey(&store, password, &domain);
    // With no root record there is nothing to test the key against, so NoRootRecord is accepted
    // here besides Fits. Any other result stops before a root directory is written under a
    // doubtful key.
    if (key != KeyCheck::Fits && key != KeyCheck::NoRootRecord)
        throw CommandError(describeKeyCheck(key));
    return domain;
}

// An open repository (repaired first when a writer left it open), in a
// revision of its own, or showing an older revision read-only with --rev.
class Session {
public:
    // The constructor defaults to Write, so a command that only reads has to ask for Read itself.
    enum class Access { Write, Read };

    // Either yields an open repository or throws, so the commands use fs() without a check of
    // their own.
    Session(const std::string &repo, const RepoArgs &args, Access access = Access::Write)
    {
        const std::string password = readPasswordFile(args);
        RepositoryAccess::Options options;
        if (args.has("--rev"))
            options.revision = parseRevision(args.get("--rev"));
        // Set apart from --rev: a reader without --rev still gets the head read-only.
        options.readOnly = access == Access::Read;
        std::string error;
        if (!access_.open(repo, password, options, &error))
            throw CommandError(error);
    }

    // Writes everything and closes the revision; false when a handle could not be written.
    bool close()
    {
        // The count lives in the store's handle manager, which is reachable only while the
        // repository is open. It is saved before closing because finish() asks for it afterwards.
        olderServed_ = olderServed();
        return access_.close();
    }
    // Reads answered from an older record because the newest failed its CRC.
    uint64_t olderServed()
    {
        if (access_.isOpen())
            return access_.store().handleManager()->olderServed();
        return olderServed_;
    }

    SyncFS &fs() { return access_.fs(); }

private:
    RepositoryAccess access_;
    uint64_t olderServed_ = 0;
};

// The normal end of a command: its 0 becomes the result only when the close succeeded and no older
// record was served. Commands return through it rather than returning 0 themselves, or a failed
// close would go unnoticed.
int finish(Session &session)
{
    if (!session.close())
        throw CommandError("the repository could not be written completely");
    // Served, but not what was written last: the reader must know.
    if (session.olderServed() != 0)
        throw CommandError("a damaged record was passed over and an older version was served; run repotool repair");
    return 0;
}

// Both bounds are inclusive: ls passes 1 and 2 because its path may be left out. It runs before
// the positional arguments are indexed, which is what makes those accesses valid.
void expectArgs(const RepoArgs &args, size_t min, size_t max, const char *usage)
{
    if (args.positional.size() < min || args.positional.size() > max)
        throw UsageError(std::string("expected ") + usage);
}

// Maps the numeric type of an attribute record to the word printed by ls and stat. The same
// numbers are tested directly elsewhere: 2 for a directory in runLs and 5 for a link in runStat.
// Unlisted values, 0 included, become "other".
const char *typeWord(uint32_t type)
{
    switch (type) {
    case 1:
        return "file";
    case 2:
        return "dir";
    case 3:
        return "blockdev";
    case 4:
        return "chardev";
    case 5:
        return "link";
    default:
        return "other";
    }
}

// Takes ownership of the record that getAttr returns and throws instead of handing on null, so
// callers can dereference the result at once. The loop in runLs calls getAttr itself because one
// failed entry must not end the listing.
std::unique_ptr<NFSFileAttrib> attributesOf(SyncFS &fs, const std::string &path)
{
    std::unique_ptr<NFSFileAttrib> a(fs.getAttr(path.c_str()));
    if (!a)
        fail("cannot stat", path);
    return a;
}

// ---- put ----

// Reads up to n bytes (fewer only at the end of the input).
size_t readFull(int fd, uint8_t *buffer, size_t n, const std::string &source)
{
    // A single read may return less than asked for long before the end, as pipes do. If a pipe
    // gives 65536 bytes a time, a full piece of 1048576 takes 16 rounds. Filling the piece is what
    // lets runPut treat a short one as the end of input.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        // A signal interrupted the call before any data arrived; nothing is lost by asking again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("cannot read", source);
        if (r == 0)
            break;
        got += size_t(r);
    }
    return got;
}

// The file is written under a hidden name beside the target and renamed over
// it only once every byte is in: a source that cannot be read, a full disk or
// a kill leaves an existing file as it was.
int runPut(const RepoArgs &args)
{
    expectArgs(args, 3, 3, "REPO PATH SRC");
    // Normalised before it is split, so that the parent and the name come from one uniform
    // spelling of the path.
    const std::string path = PathHelper::normalisePath(args.positional[1]);
    const std::string &source = args.positional[2];
    // Descriptor 0 is standard input and stays in place when the source is "-". Standard input
    // also keeps the default mode 0644, while a named file passes on its own permission bits.
    int fd = 0;
    mode_t mode = 0644;
    if (source != "-") {
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open", source);
        struct stat st;
        if (fstat(fd, &st) == 0) {
            mode = st.st_mode & 07777;
            // Opening a directory for reading succeeds and only the later read would fail.
            // Catching it here ends the command before the repository is opened.
            if (S_ISDIR(st.st_mode)) {
                ::close(fd);
                // Set after the close, which could overwrite it, and just before fail() reads it.
                errno = EISDIR;
                fail("cannot read", source);
            }
        }
    }
    // Closes the source on every way out from here, exceptions included. The directory case above
    // closes the descriptor itself because this guard does not exist yet at that point.
    struct CloseFd {
        int fd;
        ~CloseFd()
        {
            // Standard input, descriptor 0, was not opened here and is left open.
            if (fd > 0)
                ::close(fd);
        }
    } closeFd{fd};
    std::string parent, name;
    PathHelper::splitParentChild(path, parent, name);
    // Without a last component, as with the root, there is no name that the finished file could be
    // renamed to.
    if (name.empty()) {
        errno = EISDIR;
        fail("cannot create", path);
    }
    // Lies in the target's own directory, so the final rename only changes a name there. With
    // process 4711, "/docs/a.txt" is written as "/docs/.a.txt.put-4711" and "/a.txt" as
    // "/.a.txt.put-4711"; the parent "/" is dropped to avoid a double slash.
    const std::string temporary =
        (parent == "/" ? std::string() : parent) + "/." + name + ".put-" + std::to_string(getpid());
    Session session(args.positional[0], args);
    SyncFS &fs = session.fs();
    // O_EXCL asks for a new file, so something already bearing the temporary name is not written
    // over.
    std::unique_ptr<ClientFile> file(fs.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!file)
        fail("cannot create", path);
    // Any failure from here on removes the temporary; the target is untouched.
    auto abandon = [&](const char *what) {
        // Closing and removing the temporary may change errno, so the reason of the first failure
        // is kept for fail(), which throws and ends the command.
        int err = errno;
        // Already null when the rename failed, since the file was closed and released before it.
        // The lambda sees this because it captures by reference.
        if (file)
            file->close();
        file.reset();
        fs.rm(temporary.c_str());
        errno = err;
        fail(what, path);
    };
    std::vector<uint8_t> buffer(kPiece);
    for (;;) {
        size_t n = 0;
        // readFull throws with a message that names the source, so this path repeats the cleanup
        // and rethrows instead of calling abandon, which would report the target.
        try {
            n = readFull(fd, buffer.data(), buffer.size(), source == "-" ? "stdin" : source);
        } catch (const CommandError &) {
            int err = errno;
            file->close();
            file.reset();
            fs.rm(temporary.c_str());
            errno = err;
            throw;
        }
        // Reached for an empty source, which still produces an empty file, and for a length that
        // is an exact multiple of the piece: 2 MiB gives two full pieces and then 0.
        if (n == 0)
            break;
        // A short write counts as a failure, since the rest of the piece would be missing from the
        // file.
        if (file->write(buffer.data(), n) != int(n))
            abandon("cannot write");
        // A short piece already proves the end. A 1.5 MiB source stops after its second piece
        // without another read, which on a terminal would wait for a second end-of-input.
        if (n < buffer.size())
            break;
    }
    // Closing can report a write failure too. It is checked before the rename, so that an
    // incomplete temporary does not take the target's name.
    if (file->close() != 0)
        abandon("cannot write");
    file.reset();
    if (fs.rename(temporary.c_str(), path.c_str()) != 0)
        abandon("cannot replace");
    return finish(session);
}

// ---- get ----

int runGet(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    const std::string &path = args.positional[1];
    Session session(args.positional[0], args, Session::Access::Read);
    std::unique_ptr<ClientFile> file(session.fs().open(path.c_str(), O_RDONLY, 0));
    if (!file)
        fail("cannot open", path);
    std::vector<uint8_t> buffer(kPiece);
    // Unlike put, a short piece does not end this loop; only a count of 0 does. Bytes are passed
    // on as they arrive, so an error in the middle, or one found by finish(), comes after part or
    // all of the output. Callers must look at the exit status.
    for (;;) {
        int n = file->read(buffer.data(), buffer.size());
        if (n < 0)
            fail("cannot read", path);
        if (n == 0)
            break;
        writeAllStdout(buffer.data(), size_t(n));
    }
    // The file belongs to the session's file system and is released before finish() closes that.
    file->close();
    file.reset();
    return finish(session);
}

// ---- ls and stat ----

// A name as ls prints it: control characters, backslash and bytes above 0x7e
// as escapes, so a name cannot forge lines or other names.
std::string printableName(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        switch (c) {
        // Doubling the backslash keeps the output unambiguous: a name holding a backslash and the
        // letter n prints as two backslashes and n, while a real line feed prints as one backslash
        // and n.
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                // An escape takes four characters and the terminator, for example \x1b for the
                // byte 0x1b, so it fits.
                char buf[8];
                snprintf(buf, sizeof(buf), "\\x%02x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

// The name comes last because it may contain spaces. The type and size contain none, so a reader
// can split the line at its first two spaces.
void printLine(const NFSFileAttrib &a, const std::string &name)
{
    printf("%s %llu %s\n", typeWord(a.type), (unsigned long long)a.size, printableName(name).c_str());
}

int runLs(const RepoArgs &args)
{
    expectArgs(args, 1, 2, "REPO [PATH]");
    const std::string path = PathHelper::normalisePath(args.positional.size() == 2 ? args.positional[1] : "/");
    Session session(args.positional[0], args, Session::Access::Read);
    SyncFS &fs = session.fs();
    auto self = attributesOf(fs, path);
    // Anything but a directory is listed as a single line with its last component only, the same
    // form it has in the listing of its parent.
    if (self->type != 2) {
        std::string parent, child;
        PathHelper::splitParentChild(path, parent, child);
        printLine(*self, child);
        return finish(session);
    }
    std::list<NFSEntry *> entries;
    if (fs.readDir(path.c_str(), &entries) != 0)
        fail("cannot list", path);
    std::vector<std::string> names;
    // readDir hands over heap entries. The names are copied and each entry is deleted in the same
    // pass, before the attribute calls that follow.
    for (NFSEntry *e : entries) {
        if (e->name != "." && e->name != "..")
            names.push_back(e->name);
        delete e;
    }
    // One unreadable entry is marked and reported; the others are still listed.
    std::vector<std::string> problems;
    for (const std::string &name : names) {
        // The root already ends in a slash, so it is replaced by nothing: "/" and "a" give "/a",
        // "/docs" and "a" give "/docs/a".
        const std::string full = (path == "/" ? std::string() : path) + "/" + name;
        std::unique_ptr<NFSFileAttrib> a(fs.getAttr(full.c_str()));
        if (a) {
            printLine(*a, name);
            continue;
        }
        problems.push_back("cannot stat " + printableName(full) + ": " + errorText(errno));
        // Question marks stand in for the type and size, so the line keeps its three fields.
        printf("? ? %s\n", printableName(name).c_str());
    }
    // The listing goes out before the error lines, which keeps their order when both streams end
    // in the same place.
    fflush(stdout);
    finish(session);
    if (!problems.empty()) {
        // All problems but the last are printed here and the last is thrown, which also makes the
        // command fail. With three unreadable entries, two lines come from this loop and the third
        // from the exception.
        for (size_t i = 0; i + 1 < problems.size(); i++)
            fprintf(stderr, "error: %s\n", problems[i].c_str());
        throw CommandError(problems.back());
    }
    return 0;
}

int runStat(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    const std::string &path = args.positional[1];
    Session session(args.positional[0], args, Session::Access::Read);
    auto a = attributesOf(session.fs(), path);
    printf("type %s\n", typeWord(a->type));
    printf("size %llu\n", (unsigned long long)a->size);
    // Masks off the file type bits, which have their own line above, and keeps the permission,
    // set-id and sticky bits.
    printf("mode 0%o\n", a->mode & 07777);
    printf("nlink %u\n", a->nlink);
    printf("uid %u\n", a->uid);
    printf("gid %u\n", a->gid);
    printf("handle 0x%016llx\n", (unsigned long long)a->fileid);
    printf("atime %u\n", a->atime.seconds);
    printf("mtime %u\n", a->mtime.seconds);
    printf("ctime %u\n", a->ctime.seconds);
    // Only a link has a target, so this line is absent for other types and scripts must not count
    // on it.
    if (a->type == 5)
        printf("target %s\n", session.fs().readLink(path.c_str()).c_str());
    fflush(stdout);
    return finish(session);
}

// ---- changes of names ----

int runMkdir(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    Session session(args.positional[0], args);
    if (session.fs().mkdir(args.positional[1].c_str(), 0755) != 0)
        fail("cannot make directory", args.positional[1]);
    return finish(session);
}

// The commands from mkdir to mv share one shape: check the count, open a writing session, make one
// call that returns 0 on success, then finish().
int runRm(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    Session session(args.positional[0], args);
    if (session.fs().rm(args.positional[1].c_str()) != 0)
        fail("cannot remove", args.positional[1]);
    return finish(session);
}

int runRmdir(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    Session session(args.positional[0], args);
    if (session.fs().rmdir(args.positional[1].c_str()) != 0)
        fail("cannot remove directory", args.positional[1]);
    return finish(session);
}

int runMv(const RepoArgs &args)
{
    expectArgs(args, 3, 3, "REPO FROM TO");
    Session session(args.positional[0], args);
    if (session.fs().rename(args.positional[1].c_str(), args.positional[2].c_str()) != 0)
        fail("cannot move", args.positional[1] + " to " + args.positional[2]);
    return finish(session);
}

int runLn(const RepoArgs &args)
{
    // The -s flag arrives among the positional arguments and counts only as the first one. It is
    // taken off a copy, after which REPO, TARGET and PATH have the same places in both forms.
    // expectArgs would count the flag as well, so the size is checked here.
    std::vector<std::string> rest = args.positional;
    bool symbolic = !rest.empty() && rest[0] == "-s";
    if (symbolic)
        rest.erase(rest.begin());
    if (rest.size() != 3)
        throw UsageError("expected [-s] REPO TARGET PATH");
    Session session(rest[0], args);
    // These two calls return true on success, unlike the calls of the other commands, which return
    // 0.
    bool ok = symbolic ? session.fs().symlink(rest[1].c_str(), rest[2].c_str())
                       : session.fs().link(rest[1].c_str(), rest[2].c_str());
    if (!ok)
        fail("cannot link", rest[2]);
    return finish(session);
}

// Must stay above the registrations: objects at this level are constructed in the order of their
// definition, and the entries below copy these lists.
const std::vector<std::string> kPasswordOption = {"--password-file"};
const std::vector<std::string> kReadOptions = {"--password-file", "--rev"};

RegisterCommand putCommand({"put", "put REPO PATH SRC --password-file F",
                            "store a host file (or - for stdin) as PATH in the repository", kPasswordOption,
                            runPut});
RegisterCommand getCommand({"get", "get REPO PATH [--rev N] --password-file F",
                            "write a repository file (of revision N) to stdout", kReadOptions, runGet});
RegisterCommand lsCommand({"ls", "ls REPO [PATH] [--rev N] --password-file F",
                           "list a directory (of revision N): one 'type size name' line per entry (type file, dir or link)",
                           kReadOptions, runLs});
RegisterCommand statCommand({"stat", "stat REPO PATH --password-file F",
                             "print a path's attributes, one 'name value' per line", kPasswordOption, runStat});
RegisterCommand mkdirCommand({"mkdir", "mkdir REPO PATH --password-file F", "make a directory", kPasswordOption,
                              runMkdir});
RegisterCommand rmCommand({"rm", "rm REPO PATH --password-file F", "remove a file or symbolic link",
                           kPasswordOption, runRm});
RegisterCommand rmdirCommand({"rmdir", "rmdir REPO PATH --password-file F", "remove an empty directory",
                              kPasswordOption, runRmdir});
RegisterCommand mvCommand({"mv", "mv REPO FROM TO --password-file F", "rename or move a path", kPasswordOption,
                           runMv});
RegisterCommand lnCommand({"ln", "ln [-s] REPO TARGET PATH --password-file F",
                           "make a symbolic link (-s) or a second name of a file", kPasswordOption, runLn});

} // namespace

void throwIfInUse(const LocalSyncIF &store)
{
    // A positive number is the process holding the lock and 0 a holder whose process is not known.
    // A negative one means no holder: the function then returns, and the caller reports its own
    // reason for the store being unusable.
    int holder = store.inUseBy();
    if (holder > 0)
        throw CommandError("repository is in use by process " + std::to_string(holder));
    if (holder == 0)
        throw CommandError("repository is in use by another process");
}

void createRootDirectory(LocalSyncIF &store, const std::string &password)
{
    EncryptionDomain domain = deriveDomain(store, password);
    // Opened before the file system is constructed, because constructing it is what creates the
    // root directory, and that write has to fall inside this revision.
    if (!store.openNewDBCheckpoint())
        throw CommandError("cannot open the first revision");
    {
        // The inner scope destroys the file system before the revision is closed. The domain is
        // declared outside it because the file system is given its address.
        SyncFS fs(&store, &domain);
        // Only a root made just now counts as success; finding one already there is an error for a
        // new repository.
        if (fs.openState() != SyncFS::OpenState::CreatedRoot)
            throw CommandError(std::string("cannot create the root directory: ") +
                               SyncFS::describe(fs.openState()));
    }
    if (!store.closeDBCheckpoint())
        throw CommandError("cannot close the first revision");
}

int withFsSession(const std::string &repo, const RepoArgs &args, const std::function<int(SyncFS &)> &body)
{
    // An exception from body skips the explicit close below and leaves the session to its
    // destructor. On the normal path body's result, even a nonzero one, is returned only after
    // everything was written.
    Session session(repo, args);
    int result = body(session.fs());
    if (!session.close())
        throw CommandError("the repository could not be written completely");
    return result;
}
