/*
 * Converts the shared-folder state of one record between its stored bytes and SharedFolderState,
 * and swaps text in the folder paths on the way. searchAndReplaceRecord drives the rest: it parses
 * the slots, measures them, replaces, measures again and writes twice, first to learn the length
 * and then with the final size in the header. The parser, the writer and the size calculation each
 * spell out the same slot layout, so a change to one has to be made in the other two. Nothing is
 * kept between calls.
 */
#include "SharedFolderCodec.h"

#include "AccountNames.h"
#include "LittleEndian.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kServiceName[] = "VBoxSharedFolders";
// Leaves out the literal's closing zero, because in the record the client count follows the name
// directly, at 16 + 17 = 33.
constexpr uint32_t kServiceNameLength = 17;

// A null error means the caller wants no text. Messages are cut at 255 characters, which also
// bounds those that parseVBoxSharedFolders nests around an inner error.
void fail(std::string *error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(std::string *error, const char *fmt, ...)
{
    if (!error)
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    *error = text;
}

// Sized UTF-16 strings hold their sizes in 16 bits: at most 32766 code units.
constexpr uint64_t kMaxUtf16Units = (0xFFFF - 2) / 2;

// Must count exactly the bytes writeVBoxSharedFolders emits for a slot, since
// searchAndReplaceRecord compares the two. An empty slot is its counter and the valid byte, 5
// bytes.
uint64_t slotSize(const SharedFolderStruct &slot, uint32_t version)
{
    if (slot.valid == 0)
        return 5;
    // The map name is measured as version 2 whatever the state's version is. In version 3, path
    // "/a" and name "a" give 4 + 1 + 4 + 6 + 4 + 8 + 2 = 29.
    return 4 + 1 + 4 + sharedFolderStringSize(slot.path, version) + 4 + sharedFolderStringSize(slot.mapName, 2) + 2;
}

} // namespace

// On failure out keeps what was converted before the bad unit, so callers must go by the result.
bool utf16ToUtf8(const std::vector<uint16_t> &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the OR. U+00E9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29
            // = A9.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool utf8ToUtf16(const std::string &in, std::vector<uint16_t> &out)
{
    out.clear();
    const auto *s = reinterpret_cast<const uint8_t *>(in.data());
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        int more;
        // The smallest code point that needs this many bytes; the check after the loop uses it to
        // turn down overlong forms.
        uint32_t min;
        if (c < 0x80) {
            more = 0, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, c &= 0x07;
        } else {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap, and the continuation bytes read next
        // all lie inside the string.
        if (n - i - 1 < size_t(more))
            return false;
        for (int k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (s[i + k] & 0x3F);
        }
        i += 1 + more;
        // C0 80 decodes to 0, below its minimum of 0x80, and is refused. Surrogates coded as UTF-8
        // are refused too, so the output never holds an unpaired one.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c >= 0x10000) {
            // The reverse of the joining in utf16ToUtf8: 0x1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose lower ten, 0x200, give DE00.
            c -= 0x10000;
            out.push_back(uint16_t(0xD800 + (c >> 10)));
            out.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(uint16_t(c));
        }
    }
    return true;
}

bool parseV2RecHeader(const uint8_t *p, uint32_t avail, uint32_t &size, uint32_t &length, std::string *error)
{
    if (avail < 2) {
        fail(error, "parseV2Record: cannot read 2 bytes for the header");
        return false;
    }
    if (!(p[0] & 0x80)) {
        fail(error, "parseV2Record: not valid (type byte 0x%02x)", p[0]);
        return false;
    }
    uint8_t first = p[1];
    if (first < 0x80) {
        size = first;
        length = 2;
        return true;
    }
    if ((first & 0xC0) == 0x80) {
        fail(error, "parseV2Record: count = 1");
        return false;
    }
    uint32_t count = 0;
    // Counts the leading one bits: C4 gives 2, FC gives 6. FE and FF give 7 and 8 and are refused
    // below.
    while (count < 8 && (first << count & 0x80))
        count++;
    if (count > 6) {
        fail(error, "parseV2Record: size coded in %u bytes", count);
        return false;
    }
    // The type byte and all count size bytes must be readable before the loop below touches them.
    if (avail < 1 + count) {
        fail(error, "parseV2Record: could not read count from file");
        return false;
    }
    // The mask strips the length bits from the first byte. For C4 AC it leaves 4, and the loop
    // makes 4 << 6 | 0x2C = 300, with a header length of 3. Forms longer than necessary are
    // accepted, so a parsed header can be longer than the one writeV2RecHeader would produce for
    // the same size.
    uint64_t value = first & (0x7F >> count);
    for (uint32_t i = 1; i < count; i++) {
        if ((p[1 + i] >> 6) != 2) {
            fail(error, "parseV2Record: (buf[%u] >> 6) != 2", i);
            return false;
        }
        value = value << 6 | (p[1 + i] & 0x3F);
    }
    size = uint32_t(value); // six size bytes code at most 31 bits
    length = 1 + count;
    return true;
}

bool writeV2RecHeader(uint8_t *buffer, uint32_t size, uint32_t &length, uint8_t type)
{
    if (size > kMaxV2RecordSize)
        return false;
    buffer[0] = type;
    if (size <= 0x7F) {
        buffer[1] = uint8_t(size);
        length = 2;
        return true;
    }
    // Ordered by rising max, so the first form that fits is the shortest. Each max is the largest
    // value of 5 * bytes + 1 bits, for instance 11 bits for two bytes.
    static const struct {
        uint32_t max;
        uint32_t bytes;
        uint8_t lead;
    } forms[] = {{0x7FF, 2, 0xC0}, {0xFFFF, 3, 0xE0}, {0x1FFFFF, 4, 0xF0}, {0x3FFFFFF, 5, 0xF8}, {0x7FFFFFFF, 6, 0xFC}};
    for (const auto &f : forms) {
        if (size > f.max)
            continue;
        // The first byte takes the top bits and each further byte the next six. Size 300 starts
        // with shift 6: 0xC0 | 4 = C4, then 0x80 | 0x2C = AC.
        uint32_t shift = 6 * (f.bytes - 1);
        buffer[1] = uint8_t(f.lead | size >> shift);
        for (uint32_t i = 1; i < f.bytes; i++) {
            shift -= 6;
            buffer[1 + i] = uint8_t(0x80 | (size >> shift & 0x3F));
        }
        length = 1 + f.bytes;
        return true;
    }
    return false;
}

bool isSharedFolderRecord(const uint8_t *data, uint32_t size)
{
    // The count ends at offset 37, behind the name, so reading it first also proves that the name
    // compared below lies inside the data.
    uint32_t at = kSharedFolderClientsOffset, clients;
    if (!parseUint32(data, at, size, clients))
        return false;
    return memcmp(data + kSharedFolderNameOffset, kServiceName, kServiceNameLength) == 0 && clients != 0;
}

int parseSharedFolderString(const uint8_t *field, uint32_t size, std::string &out, uint32_t version,
                            std::string *error)
{
    uint32_t at = 0;
    if (version > 2) {
        uint32_t n;
        // The read comes first because it proves size is at least 4, without which size - 4 would
        // wrap. Bytes of the field behind the n used ones are ignored.
        if (!parseUint32(field, at, size, n) || n > size - 4) {
            fail(error, "parseSharedFolderString: invalid string size: %u", size);
            return -1;
        }
        out.assign(reinterpret_cast<const char *>(field + 4), n);
        return 0;
    }
    uint16_t cbSize, length;
    if (!parseUint16(field, at, size, cbSize) || !parseUint16(field, at, size, length)) {
        fail(error, "parseSharedFolderString: invalid string size: %u", size);
        return -1;
    }
    // With length held to cbSize and cbSize to size - 4, the units read below stay inside the
    // field. "ab" is stored with cbSize 6 and length 4.
    if (cbSize > size - 4) {
        fail(error, "parseSharedFolderString: cbSize(%x) > size(%x)", cbSize, size);
        return -1;
    }
    if (length > cbSize) {
        fail(error, "parseSharedFolderString: length(%x) > cbSize(%x)", length, cbSize);
        return -1;
    }
    // The length counts bytes and leaves out the closing zero unit, which is not looked at. An odd
    // last byte is dropped by the division.
    std::vector<uint16_t> units(length / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = uint16_t(field[4 + 2 * i] | field[5 + 2 * i] << 8);
    if (!utf16ToUtf8(units, out)) {
        fail(error, "parseSharedFolderString: malformed UTF-16 string");
        return -1;
    }
    return 0;
}

uint64_t sharedFolderStringSize(const std::string &s, uint32_t version)
{
    // Includes the u32 length in front of the bytes, which the slot's own path size does not
    // count; writeVBoxSharedFolders takes it off again.
    if (version > 2)
        return 4 + uint64_t(s.size());
    std::vector<uint16_t> units;
    if (!utf8ToUtf16(s, units))
        return 4 + 2 * uint64_t(s.size()) + 2; // unwritable; any figure will do
    return 4 + 2 * uint64_t(units.size()) + 2;
}

// False means either too little room or, up to version 2, a string that cannot be encoded. The
// offset then stays where it was, though bytes behind it may have been written.
bool writeSharedFolderString(uint8_t *buffer, uint32_t &offset, uint32_t capacity, const std::string &s,
                             uint32_t version)
{
    if (version > 2) {
        if (s.size() > 0xFFFFFFFFu)
            return false;
        uint32_t at = offset;
        if (!writeUint32(buffer, at, capacity, uint32_t(s.size())) || capacity - at < s.size())
            return false;
        memcpy(buffer + at, s.data(), s.size());
        offset = at + uint32_t(s.size());
        return true;
    }
    std::vector<uint16_t> units;
    if (!utf8ToUtf16(s, units) || units.size() > kMaxUtf16Units)
        return false;
    // Two u16 sizes, the units and the zero unit: "ab" needs 10 bytes. The room is checked once
    // for all of them, which is why the results of the writes below are not looked at.
    uint32_t need = uint32_t(2 * units.size() + 6);
    if (offset > capacity || capacity - offset < need)
        return false;
    uint32_t at = offset;
    writeUint16(buffer, at, capacity, uint16_t(2 * units.size() + 2));
    writeUint16(buffer, at, capacity, uint16_t(2 * units.size()));
    for (uint16_t u : units)
        writeUint16(buffer, at, capacity, u);
    writeUint16(buffer, at, capacity, 0);
    offset = at;
    return true;
}

int64_t parseVBoxSharedFolders(const uint8_t *data, uint32_t size, SharedFolderState &state, std::string *error)
{
    if (!data) {
        fail(error, "parseVBoxSharedFolders: data is NULL");
        return -1;
    }
    // Clears whatever an earlier parse left behind; empty slots skip the rest of the loop and rely
    // on these defaults.
    state = SharedFolderState();
    if (size < kSharedFolderPrefixSize) {
        fail(error, "parseVBoxSharedFolders: parseUint32 failed in offset: %u. Aborting", kSharedFolderVersionOffset);
        return -1;
    }
    // The prefix is kept whole, version field included, and written back as it is. stringVersion
    // is only a decoded copy: changing it alone would alter how paths are encoded but not the
    // version stored.
    memcpy(state.prefix, data, kSharedFolderPrefixSize);
    uint32_t at = kSharedFolderVersionOffset;
    parseUint32(data, at, size, state.stringVersion);
    if (state.stringVersion == kInvalidStringVersion) {
        fail(error, "parseVBoxSharedFolders: Invalid shared folder string version: %d. Aborting", -1);
        return -1;
    }
    const uint32_t version = state.stringVersion;
    at = kSharedFolderPrefixSize;
    for (uint32_t i = 0; i < kSharedFolderSlots; i++) {
        SharedFolderStruct &slot = state.slots[i];
        // The second test covers the valid byte, which is read without a further check.
        if (!parseUint32(data, at, size, slot.counter) || at >= size) {
            fail(error, "parseVBoxSharedFolders: parseUint32 failed in offset: %u. Aborting", at);
            return -1;
        }
        slot.valid = data[at++];
        if (slot.valid == 0)
            continue;
        uint32_t pathSize;
        if (!parseUint32(data, at, size, pathSize)) {
            fail(error, "parseVBoxSharedFolders: parseUint32 failed in offset: %u. Aborting", at);
            return -1;
        }
        // Version 3 and later: the field also holds the u32 length in front.
        // Counted in 64 bits so that a path size near 2^32 cannot wrap.
        uint64_t field = uint64_t(pathSize) + (version > 2 ? 4 : 0);
        if (field > size - at) {
            fail(error, "parseVBoxSharedFolders: Invalid folder name size %u", pathSize);
            return -1;
        }
        if (parseSharedFolderString(data + at, uint32_t(field), slot.path, version, error) != 0) {
            std::string inner = error ? *error : "";
            fail(error, "parseVBoxSharedFolders: could not parse shared folder name (%s)", inner.c_str());
            return -1;
        }
        // Moves by the stored field size, not by the length of the decoded string, so unused bytes
        // in a field do not throw off what follows.
        at += uint32_t(field);
        uint32_t nameSize;
        if (!parseUint32(data, at, size, nameSize)) {
            fail(error, "parseVBoxSharedFolders: parseUint32 failed in offset: %u. Aborting", at);
            return -1;
        }
        if (nameSize > size - at) {
            fail(error, "parseVBoxSharedFolders: Invalid map name size %u", nameSize);
            return -1;
        }
        // Map names are sized UTF-16 strings in every version, hence the fixed 2.
        if (parseSharedFolderString(data + at, nameSize, slot.mapName, 2, error) != 0) {
            std::string inner = error ? *error : "";
            fail(error, "parseVBoxSharedFolders: could not parse shared folder map (%s)", inner.c_str());
            return -1;
        }
        at += nameSize;
        if (size - at < 2) {
            fail(error, "parseVBoxSharedFolders: no room for the flags of slot %u", i);
            return -1;
        }
        slot.flag1 = data[at++];
        slot.flag2 = data[at++];
    }
    // At least 61 + 64 * 5 = 381, reached when all slots are empty.
    return at;
}

int64_t writeVBoxSharedFolders(const SharedFolderState &state, uint32_t storedSize, uint8_t type, uint8_t *buffer,
                               uint32_t capacity, std::string *error)
{
    const uint32_t version = state.stringVersion;
    if (version == kInvalidStringVersion) {
        fail(error, "writeVBoxSharedFolders: sfstrversion is -1");
        return -1;
    }
    uint32_t at = 0;
    // writeV2RecHeader takes no capacity, so room for the longest header, 7 bytes, is required
    // even when a shorter one results.
    if (capacity < 7 || !writeV2RecHeader(buffer, storedSize, at, type)) {
        fail(error, "writeV2RecHeader: Error on size");
        return -1;
    }
    if (capacity - at < kSharedFolderPrefixSize) {
        fail(error, "writeVBoxSharedFolders: no room for the prefix - ran out of space");
        return -1;
    }
    memcpy(buffer + at, state.prefix, kSharedFolderPrefixSize);
    at += kSharedFolderPrefixSize;
    for (uint32_t i = 0; i < kSharedFolderSlots; i++) {
        const SharedFolderStruct &slot = state.slots[i];
        if (!writeUint32(buffer, at, capacity, slot.counter) || at >= capacity) {
            fail(error, "writeVBoxSharedFolders: Could not write count (i = %u) - ran out of space", i);
            return -1;
        }
        buffer[at++] = slot.valid;
        if (slot.valid == 0)
            continue;
        // From version 3 on the path size leaves out the u32 length that follows it, as the parser
        // expects. "/a" is written as 2, 2 and two bytes in version 3, and as 10 and a 10-byte
        // field in version 2.
        uint64_t pathSize = sharedFolderStringSize(slot.path, version) - (version > 2 ? 4 : 0);
        if (pathSize > 0xFFFFFFFFu || !writeUint32(buffer, at, capacity, uint32_t(pathSize))) {
            fail(error, "writeVBoxSharedFolders: Could not write pathsize: %llu - ran out of space",
                 (unsigned long long)pathSize);
            return -1;
        }
        if (!writeSharedFolderString(buffer, at, capacity, slot.path, version)) {
            fail(error, "writeVBoxSharedFolders: Could not write path - ran out of space");
            return -1;
        }
        if (!writeUint32(buffer, at, capacity, uint32_t(sharedFolderStringSize(slot.mapName, 2)))) {
            fail(error, "writeVBoxSharedFolders: Could not write mapnamesize - ran out of space");
            return -1;
        }
        if (!writeSharedFolderString(buffer, at, capacity, slot.mapName, 2)) {
            fail(error, "writeVBoxSharedFolders: Could not write name - ran out of space");
            return -1;
        }
        if (capacity - at < 2) {
            fail(error, "writeVBoxSharedFolders: Could not write flags - ran out of space");
            return -1;
        }
        buffer[at++] = slot.flag1;
        buffer[at++] = slot.flag2;
    }
    return at;
}

bool replaceInFolderPaths(SharedFolderState &state, const std::string &find, const std::string &replace)
{
    bool any = false;
    // An empty string is found at position 0 of every path, so replace would be put in front of
    // each one.
    if (find.empty())
        return false;
    for (SharedFolderStruct &slot : state.slots) {
        if (slot.valid == 0)
            continue;
        size_t at = slot.path.find(find);
        if (at == std::string::npos)
            continue;
        slot.path.replace(at, find.size(), replace);
        // Set even if find and replace are equal; the record is then rewritten with its paths as
        // they were.
        slot.changed = true;
        any = true;
    }
    return any;
}

// Leaves out the record header, so the result compares directly with the offset
// parseVBoxSharedFolders returns.
uint64_t computeSharedFoldersSize(const SharedFolderState &state)
{
    uint64_t total = kSharedFolderPrefixSize;
    for (const SharedFolderStruct &slot : state.slots)
        total += slotSize(slot, state.stringVersion);
    return total;
}

int searchAndReplaceRecord(const SharedFoldersV2Record &in, SharedFoldersV2Record &out, SharedFolderState &state,
                           const std::string &find, const std::string &replace, int64_t &delta, std::string *error)
{
    delta = 0;
    // The input must be the data alone, without its header, and complete.
    if (in.bytes.size() != in.storedSize) {
        fail(error, "searchAndReplaceRecord: record data missing");
        return -1;
    }
    // Paths are UTF-8 in every version of the state (UTF-16 made from it in
    // version 2); anything else would reach VirtualBox as no path at all.
    if (!isValidUtf8(find) || !isValidUtf8(replace)) {
        fail(error, "searchAndReplaceRecord: the path is not valid UTF-8");
        return -1;
    }
    int64_t end = parseVBoxSharedFolders(in.bytes.data(), uint32_t(in.bytes.size()), state, error);
    if (end < 0)
        return -1;
    // Has to be taken before the replacement, which edits state in place.
    uint64_t before = computeSharedFoldersSize(state);
    if (!replaceInFolderPaths(state, find, replace))
        return 0;
    int64_t sizeDelta = int64_t(computeSharedFoldersSize(state)) - int64_t(before);

    // Capacity: the record's data size, counted from the first byte of the
    // rewritten record (header included), as the service's state must still
    // fit where it was read from.
    const uint32_t capacity = in.storedSize;
    // First pass to learn how many slot bytes the state takes; the size in
    // the header is then derived from those bytes, not from a forecast.
    std::vector<uint8_t> scratch(size_t(capacity) + 7);
    // The size 0 is a placeholder that yields a 2-byte header; its length is fetched again below
    // and taken off.
    int64_t written = writeVBoxSharedFolders(state, 0, in.type, scratch.data(), uint32_t(scratch.size()), error);
    if (written < 0)
        return -1;
    uint32_t probeHeader;
    writeV2RecHeader(scratch.data(), 0, probeHeader, in.type);
    int64_t newSlotsEnd = written - probeHeader; // data offset past slot 64
    // Equals sizeDelta only if the stored slots ended where this program would have ended them.
    // With a path 5 bytes longer, an old end of 400 gives 5 in both; 3 unused bytes in a slot make
    // the old end 403, and grown is 2 against 5.
    int64_t grown = newSlotsEnd - end;
    if (grown != sizeDelta) {
        fail(error,
             "searchAndReplaceRecord: sizedelta(%lld) != delta(%lld): the stored state is not in the form this "
             "program writes; left unchanged",
             (long long)sizeDelta, (long long)grown);
        return -1;
    }
    // The bytes behind slot 64 stay in the record, so its size changes by just what the slots
    // gained or lost.
    int64_t newStored = int64_t(in.storedSize) + grown;
    if (newStored < 0 || newStored > kMaxV2RecordSize) {
        fail(error, "writeV2RecHeader: Error on size");
        return -1;
    }
    out = SharedFoldersV2Record();
    out.type = in.type;
    out.storedSize = uint32_t(newStored);
    out.bytes.assign(size_t(capacity) + 7, 0);
    // Here the limit is the old data size, so the new header and slots together may not exceed it.
    // With 1000 bytes stored, a 3-byte header and slots ending at 405 take 408 and fit.
    written = writeVBoxSharedFolders(state, out.storedSize, in.type, out.bytes.data(), capacity, error);
    if (written < 0)
        return -1;
    // Written once more into scratch only to obtain the header length, which
    // writeVBoxSharedFolders does not report.
    writeV2RecHeader(scratch.data(), out.storedSize, out.headerLength, in.type);
    out.bytes.resize(size_t(written));
    out.size = uint32_t(written);
    // Differs from grown when the header changes length. Going from 2040 to 2050 bytes passes
    // 0x7FF, so a 3-byte header becomes 4 bytes and delta is 11, not 10. patchOpenFile subtracts
    // delta from out.size to find where the old slots ended.
    delta = written - (int64_t(in.headerLength) + end);
    return 1;
}
