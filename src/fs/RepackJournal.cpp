/*
 * Stores and reads back the list that a re-packing run needs to be resumed, and resumes it. encode
 * and decode translate between Content and a flat byte string, while write, read and remove move
 * that string through JournalFile. finishStoppedRepack takes the target flags from the record and
 * runs the data conversion again inside a revision, opening one if none is open.
 */
#include "RepackJournal.h"

#include "ClusterManager.h"
#include "EncryptionDomain.h"
#include "JournalFile.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "ModifyRepositoryEncryption.h"

#include <cstring>

namespace {
constexpr char kRepackMagic[4] = {'V', 'R', 'P', 'K'};
constexpr uint8_t kRepackVersion = 1;
constexpr size_t kRepackHeader = 10;
// Far above any repository's node count; keeps a damaged count from
// allocating without bound.
constexpr size_t kRepackMaxIds = size_t(1) << 24;
} // namespace

std::string RepackJournal::encode(const Content &content)
{
    std::string out(kRepackMagic, sizeof(kRepackMagic));
    out.push_back(char(kRepackVersion));
    out.push_back(char(content.flags));
    // The count goes out low byte first whatever the host's byte order: 300 ids give 2C 01 00 00,
    // and with ids of 32 bytes the record is 10 + 300 * 32 = 9610 bytes.
    const uint32_t count = uint32_t(content.oldIds.size());
    for (int i = 0; i < 4; i++)
        out.push_back(char((count >> (8 * i)) & 0xFF));
    for (const StoreDescID &id : content.oldIds)
        out.append(reinterpret_cast<const char *>(id.data()), StoreDescID::size());
    return out;
}

std::optional<RepackJournal::Content> RepackJournal::decode(const std::string &bytes)
{
    if (bytes.size() < kRepackHeader || memcmp(bytes.data(), kRepackMagic, sizeof(kRepackMagic)) != 0 ||
        uint8_t(bytes[4]) != kRepackVersion)
        return std::nullopt;
    Content content;
    content.flags = uint8_t(bytes[5]);
    uint32_t count = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0xAC would otherwise
    // widen with its upper bits set and spoil the count.
    for (int i = 0; i < 4; i++)
        count |= uint32_t(uint8_t(bytes[6 + size_t(i)])) << (8 * i);
    // Both tests must precede the resize and the copies: the limit bounds the allocation, and the
    // exact length keeps each memcpy inside the input.
    if (count > kRepackMaxIds || bytes.size() != kRepackHeader + size_t(count) * StoreDescID::size())
        return std::nullopt;
    content.oldIds.resize(count);
    for (uint32_t i = 0; i < count; i++)
        memcpy(content.oldIds[i].data(), bytes.data() + kRepackHeader + size_t(i) * StoreDescID::size(),
               StoreDescID::size());
    return content;
}

bool RepackJournal::write(const std::string &folder, const Content &content)
{
    return JournalFile::write(folder, kName, encode(content));
}

std::optional<RepackJournal::Content> RepackJournal::read(const std::string &folder)
{
    std::string bytes;
    bool exists = false;
    if (!JournalFile::read(folder, kName, kRepackHeader + kRepackMaxIds * StoreDescID::size(), &bytes, &exists))
        return std::nullopt;
    auto content = decode(bytes);
    if (!content)
        VLOG("ERROR: RepackJournal - %s/%s is no record of a re-packing run; ignored\n", folder.c_str(), kName);
    return content;
}

bool RepackJournal::remove(const std::string &folder)
{
    return JournalFile::remove(folder, kName);
}

bool RepackJournal::finishStoppedRepack(LocalSyncIF &store, const EncryptionDomain &domain, std::string *error)
{
    if (store.clusterManager() == nullptr) {
        *error = "the store is not open";
        return false;
    }
    const std::string folder = store.clusterManager()->clientFS()->root();
    auto content = read(folder);
    // An unusable record counts as none, so it does not keep the repository from opening.
    if (!content)
        return true;
    VLOG("INFO: RepackJournal - finishing the re-packing of %s stopped before it ended (flags 0x%02x)\n",
         folder.c_str(), unsigned(content->flags));
    // A revision that was already open is used and left open for the caller, whose repair still
    // has to run on it; only one opened here is closed here.
    const bool opened = !store.isDBCheckpointOpen();
    if (opened && !store.openNewDBCheckpoint()) {
        *error = "cannot open a revision to finish a stopped re-packing";
        return false;
    }
    EncryptionDomain target = domain;
    target.flags = content->flags;
    const int problems = ModifyRepositoryEncryption::convertData(store, target);
    // The close is tried even after problems, but its failure is reported only without them, as
    // the message below then says more.
    if (opened && !store.closeDBCheckpoint() && problems == 0) {
        *error = "the finished re-packing could not be written";
        return false;
    }
    if (problems != 0) {
        *error = "a stopped re-packing could not be finished (see the log); every file still reads back";
        return false;
    }
    return true;
}
