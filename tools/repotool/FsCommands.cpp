// repotool commands that work on the files of a repository through its file
// system: put, get, ls, mkdir, rm, rmdir, mv, ln and stat. Each opens the
// repository with the account's password, checks that the key fits before
// anything else happens, does one thing inside a revision of its own and
// closes everything cleanly.
#include "FsCommands.h"
#include "RepoCommand.h"

#include "EncryptionDomain.h"
#include "HandleEntry.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NFSFileAttrib.h"
#include "PathHelper.h"
#include "RepositoryAccess.h"
#include "RepositoryStruct.h"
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

constexpr size_t kPiece = 1 << 20;

std::string errorText(int err)
{
    return strerror(err != 0 ? err : EIO);
}

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    int err = errno;
    throw CommandError(what + " " + path + ": " + errorText(err));
}

EncryptionDomain deriveDomain(LocalSyncIF &store, const std::string &password)
{
    uint8_t salt[16];
    if (!store.getSalt(salt))
        throw CommandError("the repository has no salt (.salt)");
    RepositoryStruct props;
    store.getRepositoryProperties(&props);
    EncryptionDomain domain;
    if (!domain.generateFromPassword(password, salt, uint8_t(props.dataFlags), 0))
        throw CommandError("cannot derive the key from the password");
    return domain;
}

// An open repository (repaired first when a writer left it open), in a
// revision of its own, or showing an older revision read-only with --rev.
class Session {
public:
    Session(const std::string &repo, const RepoArgs &args)
    {
        const std::string password = readPasswordFile(args);
        RepositoryAccess::Options options;
        if (args.has("--rev"))
            options.revision = uint32_t(parseNumber(args.get("--rev")));
        std::string error;
        if (!access_.open(repo, password, options, &error))
            throw CommandError(error);
    }

    // Writes everything and closes the revision; false when a handle could not be written.
    bool close() { return access_.close(); }

    SyncFS &fs() { return access_.fs(); }

private:
    RepositoryAccess access_;
};

int finish(Session &session)
{
    if (!session.close())
        throw CommandError("the repository could not be written completely");
    return 0;
}

void expectArgs(const RepoArgs &args, size_t min, size_t max, const char *usage)
{
    if (args.positional.size() < min || args.positional.size() > max)
        throw UsageError(std::string("expected ") + usage);
}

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
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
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

int runPut(const RepoArgs &args)
{
    expectArgs(args, 3, 3, "REPO PATH SRC");
    const std::string &path = args.positional[1], &source = args.positional[2];
    int fd = 0;
    mode_t mode = 0644;
    if (source != "-") {
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open", source);
        struct stat st;
        if (fstat(fd, &st) == 0)
            mode = st.st_mode & 07777;
    }
    struct CloseFd {
        int fd;
        ~CloseFd()
        {
            if (fd > 0)
                ::close(fd);
        }
    } closeFd{fd};
    Session session(args.positional[0], args);
    std::unique_ptr<ClientFile> file(session.fs().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!file)
        fail("cannot create", path);
    std::vector<uint8_t> buffer(kPiece);
    for (;;) {
        size_t n = readFull(fd, buffer.data(), buffer.size(), source == "-" ? "stdin" : source);
        if (n == 0)
            break;
        if (file->write(buffer.data(), n) != int(n))
            fail("cannot write", path);
        if (n < buffer.size())
            break;
    }
    if (file->close() != 0)
        fail("cannot write", path);
    file.reset();
    return finish(session);
}

// ---- get ----

int runGet(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    const std::string &path = args.positional[1];
    Session session(args.positional[0], args);
    std::unique_ptr<ClientFile> file(session.fs().open(path.c_str(), O_RDONLY, 0));
    if (!file)
        fail("cannot open", path);
    std::vector<uint8_t> buffer(kPiece);
    for (;;) {
        int n = file->read(buffer.data(), buffer.size());
        if (n < 0)
            fail("cannot read", path);
        if (n == 0)
            break;
        writeAllStdout(buffer.data(), size_t(n));
    }
    file->close();
    file.reset();
    return finish(session);
}

// ---- ls and stat ----

void printLine(const NFSFileAttrib &a, const std::string &name)
{
    printf("%s %llu %s\n", typeWord(a.type), (unsigned long long)a.size, name.c_str());
}

int runLs(const RepoArgs &args)
{
    expectArgs(args, 1, 2, "REPO [PATH]");
    const std::string path = PathHelper::normalisePath(args.positional.size() == 2 ? args.positional[1] : "/");
    Session session(args.positional[0], args);
    SyncFS &fs = session.fs();
    auto self = attributesOf(fs, path);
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
    for (NFSEntry *e : entries) {
        if (e->name != "." && e->name != "..")
            names.push_back(e->name);
        delete e;
    }
    for (const std::string &name : names)
        printLine(*attributesOf(fs, path + "/" + name), name);
    fflush(stdout);
    return finish(session);
}

int runStat(const RepoArgs &args)
{
    expectArgs(args, 2, 2, "REPO PATH");
    const std::string &path = args.positional[1];
    Session session(args.positional[0], args);
    auto a = attributesOf(session.fs(), path);
    printf("type %s\n", typeWord(a->type));
    printf("size %llu\n", (unsigned long long)a->size);
    printf("mode 0%o\n", a->mode & 07777);
    printf("nlink %u\n", a->nlink);
    printf("uid %u\n", a->uid);
    printf("gid %u\n", a->gid);
    printf("handle 0x%016llx\n", (unsigned long long)a->fileid);
    printf("atime %u\n", a->atime.seconds);
    printf("mtime %u\n", a->mtime.seconds);
    printf("ctime %u\n", a->ctime.seconds);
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
    std::vector<std::string> rest = args.positional;
    bool symbolic = !rest.empty() && rest[0] == "-s";
    if (symbolic)
        rest.erase(rest.begin());
    if (rest.size() != 3)
        throw UsageError("expected [-s] REPO TARGET PATH");
    Session session(rest[0], args);
    bool ok = symbolic ? session.fs().symlink(rest[1].c_str(), rest[2].c_str())
                       : session.fs().link(rest[1].c_str(), rest[2].c_str());
    if (!ok)
        fail("cannot link", rest[2]);
    return finish(session);
}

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

void createRootDirectory(LocalSyncIF &store, const std::string &password)
{
    EncryptionDomain domain = deriveDomain(store, password);
    if (!store.openNewDBCheckpoint())
        throw CommandError("cannot open the first revision");
    {
        SyncFS fs(&store, &domain);
        if (fs.openState() != SyncFS::OpenState::CreatedRoot)
            throw CommandError(std::string("cannot create the root directory: ") +
                               SyncFS::describe(fs.openState()));
    }
    if (!store.closeDBCheckpoint())
        throw CommandError("cannot close the first revision");
}

int withFsSession(const std::string &repo, const RepoArgs &args, const std::function<int(SyncFS &)> &body)
{
    Session session(repo, args);
    int result = body(session.fs());
    if (!session.close())
        throw CommandError("the repository could not be written completely");
    return result;
}
