/*
 * Fills the attribute block for new objects, converts it to and from its stored form and produces
 * the NFS view of it. read and write must keep the same field order and widths, since the stored
 * form has no field markers.
 */
#include "HandleAttrib.h"

#include "BufferedReader.h"
#include "BufferedWriter.h"

#include <ctime>

void HandleAttrib::init(uint8_t newType, uint16_t newMode)
{
    type = newType;
    mode = newMode;
    nlink = 1;
    uid = 0;
    gid = 0;
    size = (newType == kDirectory || newType == kSymlink) ? 512 : 0;
    rdev = 0;
    blocks = 1;
    const uint32_t now = uint32_t(time(nullptr));
    atime = {now, 0};
    mtime = {now, 0};
    ctime = {now, 0};
}

int HandleAttrib::read(BufferedReader &in)
{
    uint8_t t;
    uint16_t m, n, u, g, r;
    uint64_t s;
    uint32_t a, mt, c;
    // Everything goes into locals first, so input that ends early leaves the current attributes
    // untouched.
    if (in.read8(t) || in.read16(m) || in.read16(n) || in.read16(u) || in.read16(g) || in.read64(s) ||
        in.read16(r) || in.read32(a) || in.read32(mt) || in.read32(c))
        return -1;
    type = t;
    mode = m;
    nlink = n;
    uid = u;
    gid = g;
    size = s;
    rdev = r;
    atime = {a, 0};
    mtime = {mt, 0};
    ctime = {c, 0};
    // Rounds up to whole 64 KiB blocks: 0 bytes give 0, 65536 give 1 and 65537 give 2.
    blocks = uint32_t((size + 0xFFFF) >> 16);
    return 0;
}

int HandleAttrib::write(BufferedWriter &out) const
{
    if (out.write8(type) || out.write16(mode) || out.write16(nlink) || out.write16(uid) || out.write16(gid) ||
        out.write64(size) || out.write16(rdev) || out.write32(atime.seconds) || out.write32(mtime.seconds) ||
        out.write32(ctime.seconds))
        return -1;
    return 0;
}

uint32_t HandleAttrib::typeBits(uint8_t t)
{
    switch (t) {
    case kRegular: return 0x8000;
    case kDirectory: return 0x4000;
    case kBlockDevice: return 0x6000;
    case kCharDevice: return 0x2000;
    case kSymlink: return 0xA000;
    default: return 0;
    }
}

void HandleAttrib::toNFSFileAttrib(NFSFileAttrib *out) const
{
    out->type = type;
    out->mode = uint32_t(mode) | typeBits(type);
    out->nlink = nlink;
    out->uid = uid;
    out->gid = gid;
    out->size = size;
    out->rdev = rdev;
    out->blocksize = kBlockSize;
    // Computed from the size again because the blocks field can be out of date: init sets it to 1
    // even for an empty file, which is reported here with 0.
    out->blocks = uint32_t((size + 0xFFFF) >> 16);
    out->atime = atime;
    out->mtime = mtime;
    out->ctime = ctime;
    out->fsid = 0;
    out->fileid = 0;
}
