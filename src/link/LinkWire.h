// The device protocol on the wire: frames, values, the two list records, the
// error replies and the table of call and reply codes. Pure functions over a
// caller's buffer with explicit lengths; nothing here owns memory, logs or
// touches a socket, so a fuzz target can call every reader alone.
//
// A frame (all integers big-endian):
//   0  u32 magic   0x02E5FF02 for calls and replies (family 0x02E5 in bits
//                  31-16, 0xFF in bits 15-8, version 2 in bits 7-0);
//                  0x02E50000 for an error frame
//   4  u32 length  of the whole frame, header included: 12 to 263,168
//   8  u32 code    call or reply code; 0 is RPC_ERR
//   12 ...         body, laid out per code
// Bytes after a body's last field are ignored. A string is a u32 count and
// exactly that many bytes, unpadded where another field follows; the text is
// cut at its first zero byte and the whole count is consumed. Our writers pad
// with zeros to a multiple of 4 only where the string ends the frame.
//
// Readers never look at a byte at or beyond the length they are given;
// writers never write at or beyond the capacity. Each answers true when the
// whole item fit and only then moves the position. Argument order: the word
// and string helpers follow the XDR helpers (buffer, position, length); the
// record and u64 helpers follow the device's own names (buffer, length or
// capacity, position).
#pragma once

#include "ExtHandleDesc.h"
#include "ExtStoreDescID.h"
#include "StoreDescID.h"

#include <cstdint>
#include <string>

namespace devlink {

constexpr uint32_t kMagic = 0x02E5FF02u;
constexpr uint32_t kErrorMagic = 0x02E50000u;
constexpr uint32_t kFamily = 0x02E5u;
constexpr uint32_t kVersion = 2;

// Every ring and packet buffer on both sides holds exactly one largest frame.
constexpr uint32_t kMaxFrame = 263168;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMinFrame = 12; // a code and no body
constexpr uint32_t kBodyOffset = 12;

// Wire sizes of the list records and the largest data carried by replies 50
// and 58 (what is left of the packet buffer behind their fixed fields).
constexpr uint32_t kChunkRecordSize = 43;
constexpr uint32_t kHandleRecordSize = 17;
constexpr uint32_t kMaxChunkData = 263107;
constexpr uint32_t kMaxHandleData = 263127;
// The root handle record handed out by RPC_AUTH_CALL.
constexpr uint32_t kMaxRootRecord = 131072;

// Added to a list reply's result word when the list spans several frames.
constexpr uint32_t kListContinues = 0x10000u;

enum Code : uint32_t {
    RPC_ERR = 0,
    RPC_GETCURREVID = 1,
    RPC_GETCLOSEDREVID = 2,
    RPC_GETOLDESTREVID = 3,
    RPC_ISCHECKPOINTOPEN = 4,
    RPC_OPENNEWCHECKPOINT = 5,
    RPC_CLOSECHECKPOINT = 6,
    RPC_ISCHUNKPRESENT = 7,
    RPC_AWRITECHUNKREQ = 8,
    RPC_AWRITECHUNKRSP = 9,
    RPC_AREADCHUNKREQ = 10,
    RPC_READCHUNK = 11,
    RPC_INCCHUNKREF = 12,
    RPC_DECCHUNKREF = 13,
    RPC_GETCHUNKINFO = 14,
    RPC_ALLOCNEWHANDLE = 15,
    RPC_AWRITEHANDLEREQ = 16,
    RPC_AWRITEHANDLERSP = 17,
    RPC_AREADHANDLEREQ = 18,
    RPC_READHANDLE = 19,
    RPC_DELETEHANDLE = 20,
    RPC_GETHANDLEINFO = 21,
    RPC_SYNC_TRANSFER_COMPLETE = 22,
    RPC_SYNC_HANDLEINFO_OUTCOME = 23,
    RPC_GETSALT = 24,
    RPC_SRV_READY = 25,
    RPC_GETREPOSITORY = 26,
    RPC_GET_NFS_PORT = 27,
    RPC_GETREVCHECKSUMREQ = 28,
    RPC_SETREVCHECKSUMREQ = 29,
    RPC_NOTIFYSERVERTOTAL = 30,
    RPC_RSP_AWRITECHUNKREQ = 48,
    RPC_RSP_AREADCHUNKREQ = 50,
    RPC_RSP_AWRITEHANDLEREQ = 56,
    RPC_RSP_AREADHANDLEREQ = 58,
    RPC_RSP_GETREVCHECKSUM = 67,
    RPC_RSP_SETREVCHECKSUM = 68,
    RPC_CONNECT_CALL = 80,
    RPC_AUTH_CALL = 82,
    AUTH_RSP = 83,
    RPC_CONNECT_BACK = 84,
    RPC_AUTH_OUTCOME = 86,
    RPC_RESTORE_ACC = 88,
    RPC_CONNECT_CALL_ADDR = 94,
    RPC_START_FS_SESSION = 100,
    RPC_END_FS_SESSION = 102,
    RPC_START_CSYNC = 104,
};

// Error words of RPC_ERR and of error frames.
enum ErrorWord : uint32_t {
    SYNCIF_ERR_BAD_HEADER = 0, // also: a frame could not be taken in; no store or record to answer from
    SYNCIF_ERR_NOT_READY = 1,
    SYNCIF_ERR_VERSION = 2,
    SYNCIF_ERR_OLD_VERSION = 3,
    SYNCIF_ERR_UNAVAILABLE = 63,
};

// Results of the session calls.
enum SessionResult : uint32_t {
    SYNCIF_RES_ACCEPTED = 0,
    SYNCIF_RES_REFUSED = 87,
    SYNCIF_RES_NO_ACCOUNT = 90,
};

// ---- Codes ----

// The reply code of a call: calls 1-21 add 40, 22 gets 93, 24-30 get 62, 64
// to 69, session calls add one (94 gets 81). 0 for a call answered by no
// reply of its own (23, 86) or by a bare RPC_ERR.
uint32_t replyCodeFor(uint32_t call);
// The eleven codes admitted from a client that is not authenticated.
bool passesBeforeAuth(uint32_t code);
// Codes answered by the store calls (1-30 and the replies 48, 50, 56, 58
// arriving at a server), session calls excluded.
bool isStoreCall(uint32_t code);
// Codes answered by the session calls: 25, 27 and 80 to 104.
bool isSessionCall(uint32_t code);

// ---- Headers ----

enum class HeaderVerdict {
    Frame,       // a call or reply frame: the length decides the rest
    BadHeader,   // top 16 bits are not the family: error frame 0
    BadVersion,  // version byte 0 or above 2: error frame 2
    OldVersion,  // version byte 1: error frame 3
};

// Checks the first 8 bytes of a frame (magic and length). A family magic with
// version byte 2 is a frame whatever bits 15-8 hold.
HeaderVerdict checkHeader(uint32_t magic);
// The error word carried by the error frame answering a verdict.
uint32_t errorWordFor(HeaderVerdict verdict);
// The version byte of a magic.
inline uint32_t versionOf(uint32_t magic) { return magic & 0xFFu; }

// ---- Frames ----

// Fills in magic and length of a frame built from offset 8 (code first).
// False when length is below 12 or above the capacity or the largest frame.
bool finishFrame(uint8_t *frame, uint32_t capacity, uint32_t length, bool errorMagic = false);
// A whole reply {code, words...} of 12 + 4n bytes; its length, or 0 when it
// does not fit in capacity.
uint32_t buildWords(uint8_t *frame, uint32_t capacity, uint32_t code, const uint32_t *words, uint32_t count);
// RPC_ERR with an error word (16 bytes).
uint32_t buildRpcError(uint8_t *frame, uint32_t capacity, uint32_t error);
// RPC_ERR without an error word (12 bytes): an unknown or unused code.
uint32_t buildBareRpcError(uint8_t *frame, uint32_t capacity);
// An error frame: magic 0x02E50000, length 16, code 0, the error word.
uint32_t buildErrorFrame(uint8_t *frame, uint32_t capacity, uint32_t error);

// ---- Values ----

bool putU32(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t value);
bool getU32(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &out);
bool writeRPCUint64(uint8_t *buffer, uint32_t capacity, uint32_t &position, uint64_t value);
bool parseRPCUint64(const uint8_t *buffer, uint32_t length, uint32_t &position, uint64_t &out);
bool writeRPCStoreDescID(uint8_t *buffer, uint32_t capacity, uint32_t &position, const StoreDescID &id);
bool parseRPCStoreDescID(const uint8_t *buffer, uint32_t length, uint32_t &position, StoreDescID &out);
// Raw bytes without a count.
bool putBytes(uint8_t *buffer, uint32_t &position, uint32_t capacity, const void *data, uint32_t n);

// A u32 count, exactly that many bytes; text cut at its first zero byte.
// False (nothing consumed) when the count goes beyond length.
bool getString(const uint8_t *buffer, uint32_t &position, uint32_t length, std::string &out);
// Count and bytes; with padToWord zeros up to a multiple of 4 (only for a
// string that ends its frame).
bool putString(uint8_t *buffer, uint32_t &position, uint32_t capacity, const std::string &text, bool padToWord);

// ---- List records ----

// 32-byte id, u32 revision, u32 reference count, u24 size (low 24 bits).
bool writeExtStoreDescID(uint8_t *buffer, uint32_t capacity, uint32_t &position, const ExtStoreDescID &record);
bool parseExtStoreDescID(const uint8_t *buffer, uint32_t length, uint32_t &position, ExtStoreDescID &out);
// u64 handle, u32 revision, u32 timestamp seconds, u8 deleted flag (1).
bool writeExtHandleDesc(uint8_t *buffer, uint32_t capacity, uint32_t &position, const ExtHandleDesc &record);
bool parseExtHandleDesc(const uint8_t *buffer, uint32_t length, uint32_t &position, ExtHandleDesc &out);

// ---- Strings from the device ----
// Checked before a record, a callback or the log sees them.

// 8-4-4-4-12 hex digits (either case) with dashes: 36 bytes.
bool isGuidShape(const std::string &text);
// 1 to 255 bytes, no control characters (below 0x20, or 0x7F).
bool isDeviceName(const std::string &text);
// Four decimal parts 0-255 joined by dots, no leading zeros, no sign or space.
bool isDottedIPv4(const std::string &text);

} // namespace devlink
