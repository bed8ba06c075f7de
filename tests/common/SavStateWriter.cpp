/*
 * Builds a synthetic saved state as one forward stream. writeFile drives a Writer: its constructor
 * puts the file header, unit() appends a unit with its records and terminator, and finish() adds
 * the end header, directory and footer. All bytes go through put(), which keeps the running
 * position and CRC that later headers embed, so the order of calls shapes the file. Blocks with a
 * CRC of their own are built with that field zero, summed, then patched.
 */
#include "SavStateWriter.h"

#include <cstring>
#include <zlib.h>

namespace savgen {

namespace {

// Appends the low `bytes` bytes of x, lowest first: le(v, 0x1234, 2) adds 0x34, then 0x12.
void le(std::vector<uint8_t> &v, uint64_t x, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

// Expects well-formed UTF-8: the lead byte alone decides how many bytes are taken, and
// continuation bytes are not checked.
std::vector<uint16_t> toUtf16(const std::string &s)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80)
            cp = c, n = 1;
        else if (c < 0xE0)
            cp = c & 0x1F, n = 2;
        else if (c < 0xF0)
            cp = c & 0x0F, n = 3;
        else
            cp = c & 0x07, n = 4;
        for (int k = 1; k < n; k++)
            cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
        i += n;
        // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits give 0xD83D and lower ten bits 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(uint16_t(0xD800 | cp >> 10));
            out.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(uint16_t(cp));
        }
    }
    return out;
}

// One xorshift step. A zero state would stay zero for good, so the state must start non-zero.
uint64_t mix(uint64_t &s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

} // namespace

std::vector<uint8_t> sizedUtf16(const std::string &utf8)
{
    std::vector<uint16_t> u = toUtf16(utf8);
    std::vector<uint8_t> v;
    // The first length includes the terminating zero, the second does not: "ab" gives 6, then 4.
    // Both fields have 16 bits, so the text may have at most 32766 units.
    le(v, 2 * u.size() + 2, 2);
    le(v, 2 * u.size(), 2);
    for (uint16_t c : u)
        le(v, c, 2);
    le(v, 0, 2);
    return v;
}

std::vector<uint8_t> sharedFolderData(uint32_t stringVersion, const std::vector<Folder> &folders, uint32_t extra,
                                      uint32_t clients)
{
    std::vector<uint8_t> v;
    le(v, 0x11111111, 4);
    le(v, 0x22222222, 4);
    // The length of the service name below, which is stored without a terminator.
    le(v, 17, 4);
    le(v, 0x44444444, 4);
    const char *service = "VBoxSharedFolders";
    v.insert(v.end(), service, service + 17);
    le(v, clients, 4);
    le(v, 0x55555555, 4);
    le(v, stringVersion, 4);
    for (int i = 0; i < 16; i++)
        v.push_back(uint8_t(0xA0 + i));
    // Slots go out in index order, whatever the order in `folders`; when two folders name the same
    // slot, the later one wins. A slot that is empty or not valid takes five bytes, the counter
    // and the valid byte.
    for (int slot = 0; slot < 64; slot++) {
        const Folder *f = nullptr;
        for (const Folder &x : folders)
            if (x.slot == slot)
                f = &x;
        if (!f) {
            le(v, 0, 4);
            v.push_back(0);
            continue;
        }
        le(v, f->counter, 4);
        v.push_back(f->valid);
        if (!f->valid)
            continue;
        // Above version 2 the path is plain UTF-8 with its byte length written twice; up to
        // version 2 it is a sized UTF-16 string behind its total size. The name is sized UTF-16 in
        // both cases.
        if (stringVersion > 2) {
            le(v, f->path.size(), 4);
            le(v, f->path.size(), 4);
            v.insert(v.end(), f->path.begin(), f->path.end());
        } else {
            std::vector<uint8_t> s = sizedUtf16(f->path);
            le(v, s.size(), 4);
            v.insert(v.end(), s.begin(), s.end());
        }
        std::vector<uint8_t> n = sizedUtf16(f->name);
        le(v, n.size(), 4);
        v.insert(v.end(), n.begin(), n.end());
        v.push_back(f->flag1);
        v.push_back(f->flag2);
    }
    for (uint32_t i = 0; i < extra; i++)
        v.push_back(uint8_t(0x30 + i % 64));
    return v;
}

std::vector<uint8_t> recordHeader(uint8_t type, uint32_t size)
{
    std::vector<uint8_t> v = {type};
    if (size < 0x80) {
        v.push_back(uint8_t(size));
        return v;
    }
    // Sizes from 0x80 on are coded as in UTF-8: the lead byte tells the byte count and each
    // further byte carries six bits. Size 300 takes two bytes, 0xC0 | 4 = 0xC4 and 0x80 | 44 =
    // 0xAC.
    int bytes = size < 0x800 ? 2 : size < 0x10000 ? 3 : size < 0x200000 ? 4 : size < 0x4000000 ? 5 : 6;
    static const uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    int shift = 6 * (bytes - 1);
    v.push_back(uint8_t(lead[bytes] | size >> shift));
    for (int i = 1; i < bytes; i++) {
        shift -= 6;
        v.push_back(uint8_t(0x80 | (size >> shift & 0x3F)));
    }
    return v;
}

Writer::Writer(const std::string &path) : file_(fopen(path.c_str(), "wb"))
{
    // A failed open is only noted here: put() then does nothing and finish() returns false.
    ok_ = file_ != nullptr;
    if (file_)
        setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    uint8_t header[64] = {0x7F};
    memcpy(header + 1, "VirtualBox SavedState V2.0\n", 27);
    for (int i = 32; i < 64; i++)
        header[i] = uint8_t(i);
    put(header, 64);
}

Writer::~Writer()
{
    // Only reached with an open file when finish() did not run, since that clears file_.
    if (file_)
        fclose(file_);
}

void Writer::put(const void *data, size_t n)
{
    if (!file_)
        return;
    if (fwrite(data, 1, n, file_) != n)
        ok_ = false;
    // Continues from the previous value, so crc_ covers the file from its first byte up to pos_.
    crc_ = uint32_t(crc32_z(crc_, static_cast<const Bytef *>(data), n));
    pos_ += n;
}

void Writer::record(uint8_t type, const uint8_t *data, uint32_t n)
{
    std::vector<uint8_t> h = recordHeader(type, n);
    put(h.data(), h.size());
    if (n)
        put(data, n);
}

void Writer::unit(const Unit &u, uint64_t seed)
{
    const uint64_t start = pos_;
    const uint8_t magic[8] = {'\n', 'U', 'n', 'i', 't', '\n', 0, 0};
    std::vector<uint8_t> h(magic, magic + 8);
    // Position and stream CRC are those before this header, so they are taken before put() moves
    // them on.
    le(h, pos_, 8);
    le(h, crc_, 4);
    le(h, 0, 4);
    le(h, 1, 4); // version
    le(h, u.instance, 4);
    le(h, 0xFFFFFFFF, 4); // pass
    le(h, 0, 4);          // flags
    le(h, u.name.size() + 1, 4);
    h.insert(h.end(), u.name.begin(), u.name.end());
    h.push_back(0);
    uint32_t hc = uint32_t(crc32(0, h.data(), uInt(h.size())));
    // Offset 20 lies behind the magic (8), the position (8) and the stream CRC (4). The sum was
    // taken while these four bytes were zero.
    for (int i = 0; i < 4; i++)
        h[20 + i] = uint8_t(hc >> (8 * i));
    put(h.data(), h.size());
    dir_.push_back({start, u.instance, uint32_t(crc32(0, (const Bytef *)u.name.data(), uInt(u.name.size())))});

    if (!u.firstRecord.empty())
        record(0x92, u.firstRecord.data(), uint32_t(u.firstRecord.size()));
    // The added 1 keeps the generator's state non-zero for seed 0.
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<uint8_t> data(u.recordSize);
    uint64_t left = u.bytes;
    uint32_t varied = 0;
    while (left > 0) {
        // Sizes vary so that every header length up to three size bytes occurs.
        uint32_t n = u.recordSize;
        // With recordSize 300, every fifth record gets 100 to 199 bytes instead. Short sizes stay
        // below recordSize, so `data` is large enough for them.
        if (u.recordSize > 200)
            n = (varied++ % 5 == 4) ? uint32_t(100 + mix(s) % 100) : u.recordSize;
        // Cuts the last record to what is left. recordSize must not be 0 while bytes remain, or
        // the loop would not advance.
        n = uint32_t(std::min<uint64_t>(n, left));
        for (uint32_t i = 0; i < n; i += 8) {
            uint64_t r = mix(s);
            memcpy(data.data() + i, &r, std::min<uint32_t>(8, n - i));
        }
        record(0x92, data.data(), n);
        left -= n;
    }
    // Terminator: type, size 14, flags, stream CRC up to here, unit size.
    uint8_t t[16] = {0x91, 14};
    // Written ahead of the rest so that the CRC copied next takes in the terminator's type and
    // size bytes.
    put(t, 2);
    uint32_t c = crc_;
    // The 14 bytes still to come are not in pos_ yet; the size runs from the unit's magic to the
    // end of its terminator.
    uint64_t unitSize = pos_ + 14 - start;
    uint8_t rest[14] = {0, 0};
    for (int i = 0; i < 4; i++)
        rest[2 + i] = uint8_t(c >> (8 * i));
    for (int i = 0; i < 8; i++)
        rest[6 + i] = uint8_t(unitSize >> (8 * i));
    put(rest, 14);
}

bool Writer::finish(uint32_t gap)
{
    const uint8_t magic[8] = {'\n', 'T', 'h', 'e', 'E', 'n', 'd', 0};
    std::vector<uint8_t> h(magic, magic + 8);
    le(h, pos_, 8);
    le(h, crc_, 4);
    le(h, 0, 4);
    // Zeros for the rest, which gives the same 44 bytes as a unit header without a name.
    for (int i = 0; i < 5; i++)
        le(h, 0, 4);
    uint32_t hc = uint32_t(crc32(0, h.data(), uInt(h.size())));
    for (int i = 0; i < 4; i++)
        h[20 + i] = uint8_t(hc >> (8 * i));
    put(h.data(), h.size());

    const uint8_t dmagic[8] = {'\n', 'D', 'i', 'r', '\n', 0, 0, 0};
    std::vector<uint8_t> d(dmagic, dmagic + 8);
    le(d, 0, 4);
    le(d, dir_.size(), 4);
    for (const DirEntry &e : dir_) {
        le(d, e.offset, 8);
        le(d, e.instance, 4);
        le(d, e.nameCrc, 4);
    }
    uint32_t dc = uint32_t(crc32(0, d.data(), uInt(d.size())));
    for (int i = 0; i < 4; i++)
        d[8 + i] = uint8_t(dc >> (8 * i));
    put(d.data(), d.size());
    std::vector<uint8_t> filler(gap, 0x5A);
    if (gap)
        put(filler.data(), gap);

    const uint8_t fmagic[8] = {'\n', 'F', 'o', 'o', 't', 'e', 'r', 0};
    std::vector<uint8_t> f(fmagic, fmagic + 8);
    le(f, pos_, 8);
    le(f, crc_, 4);
    le(f, dir_.size(), 4);
    le(f, 0, 4);
    le(f, 0, 4);
    uint32_t fc = uint32_t(crc32(0, f.data(), uInt(f.size())));
    for (int i = 0; i < 4; i++)
        f[28 + i] = uint8_t(fc >> (8 * i));
    put(f.data(), f.size());
    // fclose flushes the buffered tail, so a write error may show only in its result. Clearing
    // file_ afterwards keeps the destructor from closing it again.
    bool ok = ok_ && file_ && fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

bool writeFile(const std::string &path, const Layout &layout, uint64_t seed)
{
    Writer w(path);
    Unit hgcm{"HGCM", 0, layout.hgcmMore, 300, sharedFolderData(layout.stringVersion, layout.folders, layout.extra)};
    Unit bulk{"pgm", 0, layout.bulk, 4096, {}};
    w.unit(Unit{"SSM", 0, 120, 60, {}}, seed);
    w.unit(Unit{"cpum", 0, 3000, 700, {}}, seed + 1);
    // Each seed belongs to a unit and not to its place, so swapping these two leaves their record
    // data unchanged.
    if (layout.hgcmEarly) {
        w.unit(hgcm, seed + 2);
        w.unit(bulk, seed + 3);
    } else {
        w.unit(bulk, seed + 3);
        w.unit(hgcm, seed + 2);
    }
    w.unit(Unit{"vga", 0, 40000, 9000, {}}, seed + 4);
    // The first record, at 66000 bytes, is past 0xFFFF and needs a four-byte size; the other 4000
    // bytes form a second record.
    w.unit(Unit{"ahci", 1, 70000, 66000, {}}, seed + 5);
    return w.finish(layout.dirGap);
}

} // namespace savgen
