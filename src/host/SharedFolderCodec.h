// The state of VirtualBox's shared-folders service as it is kept in one data
// record of a saved state, and the record header that frames it. Pure
// functions over buffers with explicit lengths; every integer is
// little-endian. SharedFoldersVBoxSav finds the record in a file and does
// everything around it.
//
// Record data (offsets from the first data byte):
//   0   16  four values ahead of the service name (copied unchanged)
//   16  17  "VBoxSharedFolders"
//   33  4   client count (non-zero for the record to count)
//   37  4   copied unchanged
//   41  4   string version: above 2 a folder path is a u32 length and bytes,
//           otherwise a sized UTF-16 string; 0xFFFFFFFF is invalid
//   45  16  copied unchanged
//   61  ... 64 mapping slots, then whatever else the record holds
// Slot: u32 counter, u8 valid (0 ends an empty slot), u32 path size, path,
// u32 map-name size, map name (sized UTF-16 string), two flag bytes.
// Sized UTF-16 string: u16 buffer size (2n + 2), u16 length (2n), n UTF-16LE
// code units, a zero code unit.
//
// Strings are held as UTF-8: UTF-16 is converted both ways in full (a name
// outside ASCII survives a round trip), and every slot, empty ones included,
// keeps its own position and counter. The writer always writes the shortest
// (canonical) form, so a stored non-canonical slot changes size when written
// again; searchAndReplaceRecord reports that as an error rather than write a
// record whose size and contents disagree.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kSharedFolderPrefixSize = 61;
constexpr uint32_t kSharedFolderSlots = 64;
constexpr uint32_t kSharedFolderVersionOffset = 41;
constexpr uint32_t kSharedFolderClientsOffset = 33;
constexpr uint32_t kSharedFolderNameOffset = 16;
constexpr uint32_t kInvalidStringVersion = 0xFFFFFFFF;
// Largest size a record header can code (six size bytes, 31 bits).
constexpr uint32_t kMaxV2RecordSize = 0x7FFFFFFF;

// One mapping slot. `valid` is the stored byte (0 = empty slot, which holds
// only its counter).
struct SharedFolderStruct {
    uint32_t counter = 0;
    uint8_t valid = 0;
    std::string path;    // host folder path, UTF-8
    std::string mapName; // share name, UTF-8
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    bool changed = false; // set by replaceInFolderPaths
};

// The whole service state of one record.
struct SharedFolderState {
    uint8_t prefix[kSharedFolderPrefixSize] = {};
    uint32_t stringVersion = kInvalidStringVersion;
    std::array<SharedFolderStruct, kSharedFolderSlots> slots;
};

// A data record: what it was read as, or what it is rewritten to.
struct SharedFoldersV2Record {
    uint8_t type = 0;
    uint32_t headerLength = 0; // 2 to 7
    uint32_t storedSize = 0;   // the data size in the record header
    // Read record: the data (storedSize bytes). Rewritten record: the header
    // followed by the data up to the end of slot 64 (`size` bytes).
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
};

// Record header: the type byte, then the data size coded like UTF-8 (one byte
// up to 0x7F, else the count of leading one bits of the first byte is the
// number of size bytes, each further one 10xxxxxx). `avail` bytes are readable
// at `p`. Refuses a header whose size bytes run beyond `avail`, a first size
// byte of the form 10xxxxxx, more than six size bytes, or a bad continuation.
bool parseV2RecHeader(const uint8_t *p, uint32_t avail, uint32_t &size, uint32_t &length, std::string *error);
// Writes the shortest header for `size` (below 2^31) into buffer (room for 7).
bool writeV2RecHeader(uint8_t *buffer, uint32_t size, uint32_t &length, uint8_t type);

// Whether a record's data is the shared-folder state: the service name at 16
// and a non-zero client count.
bool isSharedFolderRecord(const uint8_t *data, uint32_t size);

// Decodes one path or name field of `size` bytes. Returns 0, or -1 with `error`.
int parseSharedFolderString(const uint8_t *field, uint32_t size, std::string &out, uint32_t version,
                            std::string *error);
// Encodes at `offset`, all of it before `capacity`; advances `offset`.
bool writeSharedFolderString(uint8_t *buffer, uint32_t &offset, uint32_t capacity, const std::string &s,
                             uint32_t version);
// Encoded size of a string field (without its u32 size in front).
uint64_t sharedFolderStringSize(const std::string &s, uint32_t version);

// Parses the state from record data. Returns the data offset just past slot
// 64, or -1 with `error`.
int64_t parseVBoxSharedFolders(const uint8_t *data, uint32_t size, SharedFolderState &state, std::string *error);
// Writes the record header for `storedSize`, the prefix and the 64 slots into
// buffer; every byte must end before `capacity`. Returns the bytes written
// (from the type byte), or -1 with `error`.
int64_t writeVBoxSharedFolders(const SharedFolderState &state, uint32_t storedSize, uint8_t type, uint8_t *buffer,
                               uint32_t capacity, std::string *error);
// Replaces the first occurrence of `find` in each valid slot's path; marks the
// slots changed. True when a path changed.
bool replaceInFolderPaths(SharedFolderState &state, const std::string &find, const std::string &replace);
// The canonical encoded size of the prefix and the 64 slots.
uint64_t computeSharedFoldersSize(const SharedFolderState &state);

// Rewrites one record: parse, replace, write. Returns 1 rewritten (out filled,
// delta = new length minus old one, counted from the type byte to the end of
// slot 64), 0 nothing to replace (delta 0), -1 error (with `error`).
int searchAndReplaceRecord(const SharedFoldersV2Record &in, SharedFoldersV2Record &out, SharedFolderState &state,
                           const std::string &find, const std::string &replace, int64_t &delta, std::string *error);

// UTF-8 <-> UTF-16 code units. False on malformed input (a lone surrogate,
// a bad UTF-8 sequence).
bool utf16ToUtf8(const std::vector<uint16_t> &in, std::string &out);
bool utf8ToUtf16(const std::string &in, std::vector<uint16_t> &out);
