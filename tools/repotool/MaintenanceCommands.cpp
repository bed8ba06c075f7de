// repotool commands that look after a whole repository: its revisions, its
// repair, the password check and re-encryption.
#include "RepoCommand.h"

#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ModifyRepositoryEncryption.h"
#include "RepositoryAccess.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "SyncFS.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

// Guards the access to positional[0] in each command here, so it has to come first.
void expectOne(const RepoArgs &args, const char *usage)
{
    if (args.positional.size() != 1)
        throw UsageError(std::string("expected ") + usage);
}

// Needs no password: the revision numbers come from the store itself, and no record is decrypted
// with the account's key.
int runRevisions(const RepoArgs &args)
{
    expectOne(args, "REPO");
    const std::string &path = args.positional[0];
    requireRepository(path);
    LocalClientFS fs(path.c_str());
    // Read-only, since listing revisions has nothing to write.
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.isUsable())
        throw CommandError("cannot open the stores of " + path);
    const uint32_t closed = store.getClosedRevID();
    uint32_t first = store.getOldestRevID();
    // Revision 0 is the empty state before the first one closed.
    if (first == 0)
        first = 1;
    // With the oldest at 0 and the last closed at 3 this prints 1, 2 and 3; with none closed it
    // prints nothing. The test for 0 ends the loop if the counter wraps past the largest 32-bit
    // value, where the comparison alone would stay true.
    for (uint32_t rev = first; rev <= closed && rev != 0; rev++)
        printf("%u\n", rev);
    fflush(stdout);
    return 0;
}

int runRepair(const RepoArgs &args)
{
    expectOne(args, "REPO");
    RepositoryAccess access;
    RepositoryAccess::Options options;
    // Repairs even a repository that was closed cleanly, where the other commands leave the
    // decision to open().
    options.forceRepair = true;
    // The repair works on the existing state and asks for no revision of its own.
    options.openCheckpoint = false;
    std::string error;
    if (!access.open(args.positional[0], readPasswordFile(args), options, &error))
        throw CommandError(error);
    // Read while the repository is still open. The close comes before the count is judged, so that
    // whatever could be repaired is written even when some records stay unreadable and the command
    // ends with an error.
    const int kept = access.unreadableKept();
    if (!access.close())
        throw CommandError("the repaired repository could not be written completely");
    if (kept != 0)
        throw CommandError(std::to_string(kept) +
                           " records or listings could not be read and were kept; check --level 2 names them");
    return 0;
}

// Opens the store directly and read-only instead of going through RepositoryAccess, so asking
// about a password does not start a repair or a revision. Only a key that fits returns 0; each
// other outcome throws with its own message.
int runVerifyPassword(const RepoArgs &args)
{
    expectOne(args, "REPO");
    const std::string &path = args.positional[0];
    const std::string password = readPasswordFile(args);
    requireRepository(path);
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.isUsable())
        throw CommandError("cannot open the stores of " + path);
    switch (const KeyCheck key = checkPassword(&store, password)) {
    case KeyCheck::Fits:
        return 0;
    case KeyCheck::WrongPassword:
        throw CommandError("wrong password");
    case KeyCheck::NoSalt:
        throw CommandError("cannot read the salt of " + path);
    default:
        throw CommandError(describeKeyCheck(key));
    }
}

RegisterCommand revisionsCommand({"revisions", "revisions REPO", "list the closed revisions kept, one a line",
                                  {},
                                  runRevisions});
RegisterCommand repairCommand({"repair", "repair REPO --password-file F",
                               "rebuild the indexes, settle handle copies, recount references, sweep the unreachable",
                               {"--password-file"},
                               runRepair});
RegisterCommand verifyPasswordCommand({"verify-password", "verify-password REPO --password-file F",
                                       "exit 0 when the password opens the repository, 1 when not",
                                       {"--password-file"},
                                       runVerifyPassword});

} // namespace

namespace {

// Passes the path through a made-up argument set, so that the new password is read by exactly the
// same rules as the old one. Were they to differ, a password set here might not open the
// repository later.
std::string readLine(const std::string &path)
{
    RepoArgs one;
    one.options["--password-file"] = path;
    return readPasswordFile(one);
}

// The order matters throughout: settle and close the file system under the old key, derive the new
// key, convert inside one revision, then test the result.
int runRekey(const RepoArgs &args)
{
    expectOne(args, "REPO");
    if (!args.has("--new-password-file"))
        throw UsageError("--new-password-file FILE is required");
    const std::string &path = args.positional[0];
    // Both password files are read before the repository is opened, so a missing file ends the
    // command with nothing changed.
    const std::string oldPassword = readPasswordFile(args);
    const std::string newPassword = readLine(args.get("--new-password-file"));
    // Opened (and repaired when left open) like every changing command, so
    // that the records converted are the settled ones.
    RepositoryAccess access;
    RepositoryAccess::Options options;
    // The revision for the conversion is opened further down by hand, once the file system is
    // closed.
    options.openCheckpoint = false;
    std::string error;
    // A wrong password gets a fixed text of its own; other failures keep the reason given by
    // open().
    if (!access.open(path, oldPassword, options, &error))
        throw CommandError(access.keyCheck() == KeyCheck::WrongPassword ? "incorrect password" : error);
    LocalSyncIF &store = access.store();
    // Everything of the file system reaches the store, and the file system
    // (with records in memory under the old key) is gone, before records change.
    if (!access.closeFileSystem())
        throw CommandError("the repository could not be written before re-keying");
    uint8_t salt[16];
    // The repository keeps its salt, and the flags are taken over from the old domain, so the two
    // keys differ only through the password.
    store.getSalt(salt);
    EncryptionDomain newDomain;
    if (!newDomain.generateFromPassword(newPassword, salt, access.domain().flags, 0))
        throw CommandError("cannot derive the new key");
    EncryptionDomain oldDomain = access.domain();
    if (!store.openNewDBCheckpoint())
        throw CommandError("cannot open a revision for the new key");
    bool converted = ModifyRepositoryEncryption::convertKey(store, oldDomain, newDomain);
    // Closed even when the conversion failed, so the revision is not left open. The two results
    // are therefore judged together afterwards.
    bool closed = store.closeDBCheckpoint();
    if (!converted || !closed)
        throw CommandError("the key could not be changed completely");
    // Reads the root handle back with the new key, which shows that the new password opens what is
    // now stored.
    if (verifyRootHandleKey(&newDomain, &store) != 0)
        throw CommandError("password not modified successfully");
    return 0;
}

int runRepack(const RepoArgs &args)
{
    expectOne(args, "REPO");
    if (!args.has("--flags"))
        throw UsageError("--flags 0xNN is required");
    const unsigned long flags = parseNumber(args.get("--flags"));
    // Data blocks must stay compressed-or-plain AES-256 or plain: the bits a
    // packer understands.
    if (flags > 0xFF || (flags & 0x03) == 0x01 || (flags & 0x03) == 0x03)
        throw UsageError("--flags must be one byte with cipher bits 0 (none) or 2 (AES-256)");
    RepositoryAccess access;
    RepositoryAccess::Options options;
    options.openCheckpoint = false;
    std::string error;
    if (!access.open(args.positional[0], readPasswordFile(args), options, &error))
        throw CommandError(error);
    EncryptionDomain oldDomain = access.domain();
    RepositoryStruct props;
    access.store().getRepositoryProperties(&props);
    // The old domain gets the flags recorded for data in the repository's properties, as these
    // describe how file content is packed now. The new domain is a copy with the same key, so only
    // the flags differ between the two.
    oldDomain.flags = props.dataFlags;
    EncryptionDomain newDomain = oldDomain;
    newDomain.flags = uint8_t(flags);
    // Comes before the conversion for the same reason as in runRekey: pending writes must reach
    // the store before its content is rewritten beneath the file system.
    if (!access.closeFileSystem())
        throw CommandError("the repository could not be written before re-packing");
    LocalSyncIF &store = access.store();
    if (!store.openNewDBCheckpoint())
        throw CommandError("cannot open a revision for the re-packing");
    const bool converted = ModifyRepositoryEncryption::convert(store, oldDomain, newDomain);
    // As in runRekey, the revision is closed whatever the conversion returned, and either failure
    // fails the command.
    const bool closed = store.closeDBCheckpoint();
    if (!converted || !closed)
        throw CommandError("the repository could not be re-packed completely (see the log)");
    return 0;
}

RegisterCommand repackCommand({"repack", "repack REPO --flags 0xNN --password-file F",
                               "re-pack every file's content with new data flags (e.g. 0x82: compressed, encrypted)",
                               {"--password-file", "--flags"},
                               runRepack});

// Both options name files, so neither password appears on the command line.
RegisterCommand rekeyCommand({"rekey", "rekey REPO --password-file OLD --new-password-file NEW",
                              "re-encrypt every handle record with the key of a new password",
                              {"--password-file", "--new-password-file"},
                              runRekey});

} // namespace
