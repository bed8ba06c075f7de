// The record ".repack" of a re-packing run (see ModifyRepositoryEncryption):
// the target data flags and the ids of the old chunks that the run releases
// once every record points at the new ones. It names ids only, no keys.
//
// Layout (before JournalFile's CRC): "VRPK", version byte 1, the flags byte,
// the count of ids (4 bytes, little endian), then each id's 32 bytes.
//
// Written after every new block is durable and before the first record
// changes; removed after the old chunks are released and the new flags
// recorded. While it exists, every file reads back (old and new blocks are
// both there) and the next read-write open finishes the run.
#pragma once

#include "StoreDescID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class LocalSyncIF;
struct EncryptionDomain;

class RepackJournal {
public:
    static constexpr const char *kName = ".repack";

    struct Content {
        uint8_t flags = 0;
        std::vector<StoreDescID> oldIds;
    };

    static std::string encode(const Content &content);
    // nullopt when the bytes are no such record.
    static std::optional<Content> decode(const std::string &bytes);

    static bool write(const std::string &folder, const Content &content);
    // The record of a stopped run; nullopt when there is none or it cannot be
    // used (logged).
    static std::optional<Content> read(const std::string &folder);
    static bool remove(const std::string &folder);

    // Finishes a run that stopped (killed, failed) with the flags it
    // recorded: true when there was none or it is now finished; false (with
    // the reason) when it could not be finished. Every file still reads back
    // then, and the next open tries again. `domain` holds the account key.
    // The store must be open read-write with nothing else using it.
    static bool finishStoppedRepack(LocalSyncIF &store, const EncryptionDomain &domain, std::string *error);
};
