/*
 * Packs integers, strings, ids and list records into big-endian frame bytes, reads them back, and
 * sorts codes and headers into kinds. The value and record helpers check the room for the whole
 * item before they touch the buffer and move the caller's position only on success, so a failed
 * call leaves the position where it was. Frames are built from offset 8 onward, and magic and
 * length go in last, once the length is known.
 */
#include "LinkWire.h"

#include "BigEndian.h"

#include <cstring>

namespace devlink {

namespace {

// The first test keeps end - position from wrapping below zero. n is 64-bit so that a sum such as
// putString's 4 + n + pad arrives unwrapped. Position 12 with end 16 has room for n = 4 but not
// for 5.
bool fits(uint32_t position, uint32_t end, uint64_t n)
{
    return position <= end && uint64_t(end - position) >= n;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// ---- Codes ----

uint32_t replyCodeFor(uint32_t call)
{
    switch (call) {
    case RPC_GETCURREVID: case RPC_GETCLOSEDREVID: case RPC_GETOLDESTREVID: case RPC_ISCHECKPOINTOPEN:
    case RPC_OPENNEWCHECKPOINT: case RPC_CLOSECHECKPOINT: case RPC_ISCHUNKPRESENT: case RPC_AWRITECHUNKREQ:
    case RPC_AREADCHUNKREQ: case RPC_INCCHUNKREF: case RPC_DECCHUNKREF: case RPC_GETCHUNKINFO:
    case RPC_ALLOCNEWHANDLE: case RPC_AWRITEHANDLEREQ: case RPC_AREADHANDLEREQ: case RPC_DELETEHANDLE:
    case RPC_GETHANDLEINFO:
        // Call 8 gives 48, and the two list calls 14 and 21 give 54 and 61. Codes 9, 11, 17 and 19
        // lie in the same range but are not listed, so they end in the default with 0.
        return call + 40;
    case RPC_SYNC_TRANSFER_COMPLETE:
        return 93;
    case RPC_GETSALT:
        return 62;
    case RPC_SRV_READY: case RPC_GETREPOSITORY: case RPC_GET_NFS_PORT: case RPC_GETREVCHECKSUMREQ:
    case RPC_SETREVCHECKSUMREQ: case RPC_NOTIFYSERVERTOTAL:
        // 25 gives 64, 28 gives 67 and 30 gives 69.
        return call + 39;
    case RPC_CONNECT_CALL: case RPC_AUTH_CALL: case RPC_CONNECT_BACK: case RPC_RESTORE_ACC:
    case RPC_START_FS_SESSION: case RPC_END_FS_SESSION: case RPC_START_CSYNC:
        return call + 1;
    case RPC_CONNECT_CALL_ADDR:
        // The same reply code as for RPC_CONNECT_CALL (80 + 1); adding one to 94 would give 95.
        return 81;
    default:
        return 0;
    }
}

// RPC_START_FS_SESSION passes but RPC_END_FS_SESSION does not, so only an authenticated client can
// end a session.
bool passesBeforeAuth(uint32_t code)
{
    switch (code) {
    case RPC_GETSALT: case RPC_SRV_READY: case RPC_GET_NFS_PORT: case RPC_CONNECT_CALL: case RPC_AUTH_CALL:
    case RPC_CONNECT_BACK: case RPC_AUTH_OUTCOME: case RPC_RESTORE_ACC: case RPC_CONNECT_CALL_ADDR:
    case RPC_START_FS_SESSION: case RPC_START_CSYNC:
        return true;
    default:
        return false;
    }
}

bool isStoreCall(uint32_t code)
{
    // 25 and 27 lie inside the range 1 to 30 tested below but belong to isSessionCall(), so they
    // must be turned away first.
    if (code == RPC_SRV_READY || code == RPC_GET_NFS_PORT)
        return false;
    return (code >= RPC_GETCURREVID && code <= RPC_NOTIFYSERVERTOTAL) || code == RPC_RSP_AWRITECHUNKREQ ||
           code == RPC_RSP_AREADCHUNKREQ || code == RPC_RSP_AWRITEHANDLEREQ || code == RPC_RSP_AREADHANDLEREQ;
}

bool isSessionCall(uint32_t code)
{
    switch (code) {
    case RPC_SRV_READY: case RPC_GET_NFS_PORT: case RPC_CONNECT_CALL: case RPC_AUTH_CALL: case RPC_CONNECT_BACK:
    case RPC_AUTH_OUTCOME: case RPC_RESTORE_ACC: case RPC_CONNECT_CALL_ADDR: case RPC_START_FS_SESSION:
    case RPC_END_FS_SESSION: case RPC_START_CSYNC:
        return true;
    default:
        return false;
    }
}

// ---- Headers ----

HeaderVerdict checkHeader(uint32_t magic)
{
    // The family is judged before the version, so a foreign magic is BadHeader whatever its low
    // byte. The error magic 0x02E50000 has the right family but version 0, and so comes out as
    // BadVersion.
    if ((magic >> 16) != kFamily)
        return HeaderVerdict::BadHeader;
    uint32_t version = versionOf(magic);
    if (version == kVersion)
        return HeaderVerdict::Frame;
    return version == 1 ? HeaderVerdict::OldVersion : HeaderVerdict::BadVersion;
}

uint32_t errorWordFor(HeaderVerdict verdict)
{
    switch (verdict) {
    case HeaderVerdict::BadVersion:
        return SYNCIF_ERR_VERSION;
    case HeaderVerdict::OldVersion:
        return SYNCIF_ERR_OLD_VERSION;
    default:
        return SYNCIF_ERR_BAD_HEADER;
    }
}

// ---- Frames ----

bool finishFrame(uint8_t *frame, uint32_t capacity, uint32_t length, bool errorMagic)
{
    // Tested before the first store, so a refused frame keeps its first 8 bytes as they were.
    if (length < kMinFrame || length > capacity || length > kMaxFrame)
        return false;
    storeBE32(frame, errorMagic ? kErrorMagic : kMagic);
    storeBE32(frame + 4, length);
    return true;
}

uint32_t buildWords(uint8_t *frame, uint32_t capacity, uint32_t code, const uint32_t *words, uint32_t count)
{
    // Computed in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass the
    // size test.
    uint64_t length = kMinFrame + uint64_t(count) * 4;
    if (length > capacity || length > kMaxFrame)
        return 0;
    storeBE32(frame + 8, code);
    for (uint32_t i = 0; i < count; i++)
        storeBE32(frame + kBodyOffset + 4 * i, words[i]);
    // The result can be ignored: length is at least 12 and was tested against both limits above.
    finishFrame(frame, capacity, uint32_t(length));
    return uint32_t(length);
}

uint32_t buildRpcError(uint8_t *frame, uint32_t capacity, uint32_t error)
{
    return buildWords(frame, capacity, RPC_ERR, &error, 1);
}

uint32_t buildBareRpcError(uint8_t *frame, uint32_t capacity)
{
    // The null pointer is never read because a count of 0 skips the copy loop.
    return buildWords(frame, capacity, RPC_ERR, nullptr, 0);
}

uint32_t buildErrorFrame(uint8_t *frame, uint32_t capacity, uint32_t error)
{
    // Code 0 is RPC_ERR, so this first builds the same 16 bytes as buildRpcError() and then
    // replaces the magic. A length of 0 means nothing was built, and the buffer may be too small
    // even for the magic.
    uint32_t length = buildWords(frame, capacity, 0, &error, 1);
    if (length)
        storeBE32(frame, kErrorMagic);
    return length;
}

// ---- Values ----

bool putU32(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t value)
{
    if (!fits(position, capacity, 4))
        return false;
    storeBE32(buffer + position, value);
    position += 4;
    return true;
}

bool getU32(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &out)
{
    if (!fits(position, length, 4))
        return false;
    out = loadBE32(buffer + position);
    position += 4;
    return true;
}

bool writeRPCUint64(uint8_t *buffer, uint32_t capacity, uint32_t &position, uint64_t value)
{
    if (!fits(position, capacity, 8))
        return false;
    storeBE64(buffer + position, value);
    position += 8;
    return true;
}

bool parseRPCUint64(const uint8_t *buffer, uint32_t length, uint32_t &position, uint64_t &out)
{
    if (!fits(position, length, 8))
        return false;
    out = loadBE64(buffer + position);
    position += 8;
    return true;
}

bool writeRPCStoreDescID(uint8_t *buffer, uint32_t capacity, uint32_t &position, const StoreDescID &id)
{
    // putBytes() takes position before capacity, the reverse of this function. Both are uint32_t,
    // so the compiler would accept them swapped.
    return putBytes(buffer, position, capacity, id.id, 32);
}

bool parseRPCStoreDescID(const uint8_t *buffer, uint32_t length, uint32_t &position, StoreDescID &out)
{
    if (!fits(position, length, 32))
        return false;
    memcpy(out.id, buffer + position, 32);
    position += 32;
    return true;
}

bool putBytes(uint8_t *buffer, uint32_t &position, uint32_t capacity, const void *data, uint32_t n)
{
    if (!fits(position, capacity, n))
        return false;
    // memcpy must not be given a null pointer even for zero bytes, so an empty item skips it.
    if (n)
        memcpy(buffer + position, data, n);
    position += n;
    return true;
}

bool getString(const uint8_t *buffer, uint32_t &position, uint32_t length, std::string &out)
{
    // Works on a copy of the position: if the count can be read but its bytes do not fit, the
    // caller's position still stands before the count.
    uint32_t at = position, count;
    if (!getU32(buffer, at, length, count) || !fits(at, length, count))
        return false;
    const char *text = reinterpret_cast<const char *>(buffer + at);
    // strnlen stops at count, so text without a zero byte is not read past its end. With count 5
    // and the bytes "ab", 0, "cd", out becomes "ab" and position still moves by 4 + 5 = 9.
    out.assign(text, strnlen(text, count));
    position = at + count;
    return true;
}

bool putString(uint8_t *buffer, uint32_t &position, uint32_t capacity, const std::string &text, bool padToWord)
{
    // Keeps the cast to 32 bits below from cutting the size.
    if (text.size() > 0xFFFFFFFFu - 8)
        return false;
    uint32_t n = uint32_t(text.size());
    // For n = 5 this is (4 - 1) & 3 = 3. For n = 8 it is 4 & 3 = 0; the outer mask prevents a
    // needless extra word.
    uint32_t pad = padToWord ? (4 - (n & 3)) & 3 : 0;
    if (!fits(position, capacity, uint64_t(4) + n + pad))
        return false;
    // Count, text and padding were checked together above, so these calls cannot fail halfway and
    // leave a count without its text.
    putU32(buffer, position, capacity, n);
    putBytes(buffer, position, capacity, text.data(), n);
    memset(buffer + position, 0, pad);
    position += pad;
    return true;
}

// ---- List records ----

bool writeExtStoreDescID(uint8_t *buffer, uint32_t capacity, uint32_t &position, const ExtStoreDescID &record)
{
    // One check covers all 43 bytes, so the stores at fixed offsets below need none of their own.
    if (!fits(position, capacity, kChunkRecordSize))
        return false;
    uint8_t *p = buffer + position;
    memcpy(p, record.id.id, 32);
    storeBE32(p + 32, record.revID);
    storeBE32(p + 36, record.refCount);
    // Three bytes hold sizes up to 16,777,215 and end the record at 40 + 3 = 43.
    storeBE24(p + 40, record.size);
    position += kChunkRecordSize;
    return true;
}

bool parseExtStoreDescID(const uint8_t *buffer, uint32_t length, uint32_t &position, ExtStoreDescID &out)
{
    if (!fits(position, length, kChunkRecordSize))
        return false;
    const uint8_t *p = buffer + position;
    memcpy(out.id.id, p, 32);
    out.revID = loadBE32(p + 32);
    out.refCount = loadBE32(p + 36);
    out.size = loadBE24(p + 40);
    position += kChunkRecordSize;
    return true;
}

bool writeExtHandleDesc(uint8_t *buffer, uint32_t capacity, uint32_t &position, const ExtHandleDesc &record)
{
    if (!fits(position, capacity, kHandleRecordSize))
        return false;
    uint8_t *p = buffer + position;
    storeBE64(p, record.handleID);
    storeBE32(p + 8, record.revID);
    storeBE32(p + 12, record.timestamp);
    // Written as exactly 1, because parseExtHandleDesc() takes no other value as deleted.
    p[16] = record.deleted ? 1 : 0;
    position += kHandleRecordSize;
    return true;
}

bool parseExtHandleDesc(const uint8_t *buffer, uint32_t length, uint32_t &position, ExtHandleDesc &out)
{
    if (!fits(position, length, kHandleRecordSize))
        return false;
    const uint8_t *p = buffer + position;
    out.handleID = loadBE64(p);
    out.revID = loadBE32(p + 8);
    out.timestamp = loadBE32(p + 12);
    out.deleted = p[16] == 1;
    position += kHandleRecordSize;
    return true;
}

// ---- Strings from the device ----

bool isGuidShape(const std::string &text)
{
    // With the length fixed first, the dash positions below are enough to force the 8-4-4-4-12
    // grouping.
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    return true;
}

bool isDeviceName(const std::string &text)
{
    if (text.empty() || text.size() > 255)
        return false;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for negative values below
    // 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool isDottedIPv4(const std::string &text)
{
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        unsigned value = 0;
        // Stops after three digits, so value stays at or below 999 and cannot overflow. In
        // "1234.1.1.1" the 4 is left over and fails the dot test below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + unsigned(text[i++] - '0');
        size_t digits = i - start;
        // A lone "0" passes, while "01" and an empty part fail.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        parts++;
        // The fourth part must end the text, so "1.2.3.4." and "1.2.3.4.5" are refused.
        if (parts == 4)
            return i == text.size();
        if (i >= text.size() || text[i] != '.')
            return false;
        i++;
    }
}

} // namespace devlink
