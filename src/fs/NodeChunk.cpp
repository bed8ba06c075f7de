/*
 * Turns a list of child entries into the body bytes of a stored inner node and back, keeping no
 * state. The writer adds the type byte at the end, while the reader gets a body without it. Both
 * use the same offsets within an entry (size at 0, hash at 8, key at 40), so they must change
 * together.
 */
#include "NodeChunk.h"

#include "BigEndian.h"

#include <cstring>

namespace NodeChunk {

bool encodeChildList(const std::vector<ChildEntry> &entries, uint8_t type, std::vector<uint8_t> *out)
{
    if (entries.size() > 0xFFFF)
        return false;
    // Two entries give 8 + 144 + 1 = 153 bytes, the type byte at index 152.
    out->assign(kHeaderSize + kEntrySize * entries.size() + 1, 0);
    uint8_t *p = out->data();
    memcpy(p, kMagic, 4);
    p[4] = 1;
    p[5] = 0;
    storeBE16(p + 6, uint16_t(entries.size()));
    p += kHeaderSize;
    for (const ChildEntry &e : entries) {
        storeBE64(p, e.regionSize);
        memcpy(p + 8, e.hash.id, 32);
        memcpy(p + 40, e.key.id, 32);
        p += kEntrySize;
    }
    *p = type;
    return true;
}

ParseResult parseChildList(const uint8_t *data, size_t length, std::vector<ChildEntry> *entries, uint16_t *count,
                           uint16_t *version)
{
    *count = 0;
    *version = 0;
    if (data == nullptr || length < 4 || memcmp(data, kMagic, 4) != 0)
        return ParseResult::badMagic;
    if (length < kHeaderSize)
        return ParseResult::tooShort;
    *version = loadBE16(data + 4);
    *count = loadBE16(data + 6);
    if (length < kHeaderSize + kEntrySize * size_t(*count))
        return ParseResult::tooShort;
    // Reached only once every entry is known to fit, so a refused body leaves the caller's list as
    // it was.
    entries->clear();
    entries->reserve(*count);
    const uint8_t *p = data + kHeaderSize;
    for (uint16_t i = 0; i < *count; i++, p += kEntrySize) {
        ChildEntry e;
        e.regionSize = loadBE64(p);
        memcpy(e.hash.id, p + 8, 32);
        memcpy(e.key.id, p + 40, 32);
        entries->push_back(e);
    }
    return ParseResult::ok;
}

} // namespace NodeChunk
