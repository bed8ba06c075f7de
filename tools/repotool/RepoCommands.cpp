// repotool commands that create and inspect a whole repository folder.
#include "RepoCommand.h"

#include "FsCommands.h"
#include "HandleManager.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Manifest.h"
#include "RepositoryProperties.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "SyncFS.h"
#include "EncryptionDomain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <openssl/rand.h>
#include <sys/stat.h>

namespace {

// A folder that cannot be opened counts as not empty, so runInit refuses it instead of building a
// repository where it could not look.
bool isEmptyFolder(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

std::string hex8(uint8_t v)
{
    // "0x", two digits and the terminator take 5 of the 8 bytes; a uint8_t never needs more than
    // two hex digits.
    char buf[8];
    snprintf(buf, sizeof(buf), "0x%02x", v);
    return buf;
}

// Arguments and password are checked before the disk is touched, so a bad flag or an unreadable
// password file leaves no folder behind. After that the order is stores, salt, header, root
// directory; the root directory comes last because it needs the password and a store that already
// has its salt. A failure after mkdir leaves the folder as it is at that point.
int runInit(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("init takes one folder");
    const std::string &path = args.positional[0];
    // File content encrypted unless asked otherwise (--flags 0x80: compressed only).
    unsigned long flags = args.has("--flags") ? parseNumber(args.get("--flags")) : 0x82;
    if (flags > 0xFF)
        throw UsageError("--flags is one byte");
    const std::string password = readPasswordFile(args);
    struct stat st;
    // An existing empty folder is reused. When stat fails for whatever reason, mkdir is tried and
    // its errno is the one reported; 0700 keeps a new folder to its owner.
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !isEmptyFolder(path))
            throw CommandError(path + " already exists");
    } else if (mkdir(path.c_str(), 0700) != 0) {
        throw CommandError("cannot create " + path + ": " + strerror(errno));
    }
    uint8_t salt[16];
    // RAND_bytes returns 1 only on success; any other result means the salt must not be used.
    if (RAND_bytes(salt, sizeof(salt)) != 1)
        throw CommandError("no random source for the salt");
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs);
    if (!store.isUsable()) {
        // Gets the first chance to throw; the general message below is used only if it returns.
        throwIfInUse(store);
        throw CommandError("cannot create the repository stores in " + path);
    }
    if (!store.setSalt(salt))
        throw CommandError("cannot write the salt");
    RepositoryStruct props;
    // The current properties are read first so that only the two flag fields change and the others
    // go back as the store gave them.
    store.getRepositoryProperties(&props);
    props.dataFlags = uint8_t(flags);
    props.usedFlags = uint8_t(flags);
    if (!store.setRepositoryProperties(props) || !store.flush())
        throw CommandError("cannot write the repository header");
    // The root directory, so that the new repository opens at once.
    createRootDirectory(store, password);
    return 0;
}

// Needs no password: everything printed comes from the store opened read-only. The sizes and flags
// come from the properties struct, the two revision numbers from the store itself.
int runInfo(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("info takes one folder");
    const std::string &path = args.positional[0];
    requireRepository(path);
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.properties()->hasHeader())
        throw CommandError("cannot read the header of " + path);
    RepositoryStruct p;
    store.getRepositoryProperties(&p);
    printf("version %u\n", unsigned(p.versionID));
    printf("capacity %llu\n", (unsigned long long)p.capacity);
    printf("logical_size %llu\n", (unsigned long long)p.logicalSize);
    printf("referenced_bytes %llu\n", (unsigned long long)p.referencedBytes);
    printf("unreferenced_bytes %llu\n", (unsigned long long)p.unreferencedBytes);
    printf("free_bytes %llu\n", (unsigned long long)p.freeBytes);
    printf("data_flags %s\n", hex8(p.dataFlags).c_str());
    printf("used_flags %s\n", hex8(p.usedFlags).c_str());
    printf("current_rev %u\n", store.getCurRevID());
    printf("closed_rev %u\n", store.getClosedRevID());
    return 0;
}

// Level 2: every handle reachable from the root is readable, every name
// resolves, every chunk a tree lists is present and hashes to its id; each
// damaged path is named.
void checkFileTree(LocalSyncIF &store, const std::string &password, std::vector<std::string> *problems)
{
    // Filled by deriveAccountKey before SyncFS receives its address. Declared ahead of fs, so it
    // is destroyed after it.
    EncryptionDomain domain;
    switch (const KeyCheck key = deriveAccountKey(&store, password, &domain)) {
    case KeyCheck::Fits:
        break;
    // A missing salt or root record is a finding about the repository, so it joins the list and
    // runCheck still prints what it gathered. Other results, apart from a fitting key, throw, and
    // then the list is not printed.
    case KeyCheck::NoSalt:
        problems->push_back("store: no salt, the file tree cannot be read");
        return;
    case KeyCheck::NoRootRecord:
        problems->push_back("/: the root directory record cannot be read");
        return;
    default:
        throw CommandError(describeKeyCheck(key));
    }
    SyncFS fs(&store, &domain);
    if (!fs.isValid()) {
        problems->push_back(std::string("/: ") + SyncFS::describe(fs.openState()));
        return;
    }
    fs.checkTree(problems);
}

// Each stage appends to one list instead of stopping at the first problem: open checkpoint, store
// check, then at level 2 the file tree and the handle records. The exit status is 1 as soon as the
// list has an entry, 0 with no output when it is empty.
int runCheck(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("check takes one folder");
    const std::string &path = args.positional[0];
    // Without --level the store check runs at level 1; 2 and above add the file tree.
    int level = args.has("--level") ? int(parseNumber(args.get("--level"))) : 1;
    requireRepository(path);
    // Read-only: a check changes no byte of the repository (only repair mends).
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.isUsable())
        throw CommandError("cannot open the stores of " + path);
    std::vector<std::string> problems;
    if (store.isDBCheckpointOpen())
        problems.push_back("checkpoint: revision " + std::to_string(store.getCurRevID()) +
                           " is still open (the store was not closed cleanly)");
    store.check(level, &problems);
    if (level >= 2) {
        // The password file is read only here, so levels 0 and 1 work without --password-file.
        checkFileTree(store, readPasswordFile(args), &problems);
        // Asked after the tree walk, so the count can take in records the walk has read.
        if (store.handleManager()->olderServed() != 0)
            problems.push_back("handles: " + std::to_string(store.handleManager()->olderServed()) +
                               " records fail their CRC; an older version of each is read");
    }
    for (const std::string &p : problems)
        printf("%s\n", p.c_str());
    // Returned, not thrown: the problems are already on stdout, and this adds the single error
    // line on stderr, such as "1 problem found" or "3 problems found".
    if (!problems.empty()) {
        fprintf(stderr, "error: %zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

// What a device reading both lists from revision 0 is handed, in the form
// devicesim's fetch writes. The store is opened as the server opens it (the
// chunk list folds the index's revision markers, which a read-only store
// cannot), but an open checkpoint is left as found.
int runManifest(const RepoArgs &args)
{
    if (args.positional.size() != 1)
        throw UsageError("manifest takes one folder");
    const std::string &path = args.positional[0];
    requireRepository(path);
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
    if (!store.isUsable())
        throw CommandError("cannot open the repository stores in " + path);
    std::list<ExtHandleDesc> handles;
    std::list<ExtStoreDescID> chunks;
    // Both lists are fetched and formatted before anything is written, so a failure in either
    // leaves stdout empty.
    if (!store.getHandleInfo(0, &handles))
        throw CommandError("cannot list the handles of " + path);
    if (!store.getChunkInfo(0, &chunks))
        throw CommandError("cannot list the chunks of " + path);
    std::string text = devlink::formatManifest(handles, chunks);
    // Goes past stdio, so a failed write surfaces as a CommandError and exit status 1.
    writeAllStdout(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return 0;
}

// The default 0x82 in these texts repeats the one in runInit; change them together.
RegisterCommand initCommand({"init", "init REPO [--flags 0x82] --password-file F",
                             "create a new repository folder (fresh salt, header, stores, root directory); "
                             "file content is encrypted (flags 0x82) unless --flags 0x80 asks for compression only",
                             {"--flags", "--password-file"},
                             runInit});
RegisterCommand infoCommand({"info", "info REPO", "print the repository's figures, one 'name value' per line",
                             {},
                             runInfo});
// parseArgs refuses options that are not listed here, and cannot tell that --password-file matters
// only from level 2; runCheck sees to that.
RegisterCommand checkCommand({"check", "check REPO [--level N] [--password-file F]",
                              "verify the chunk and handle stores; list each problem (level 0: structure only, "
                              "2: also the file tree, with the password)",
                              {"--level", "--password-file"},
                              runCheck});
RegisterCommand manifestCommand({"manifest", "manifest REPO",
                                 "list what a device reading from revision 0 is handed: sorted 'handle H REV "
                                 "[deleted]' and 'chunk ID' lines",
                                 {},
                                 runManifest});

} // namespace
