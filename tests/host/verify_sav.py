#!/usr/bin/env python3
"""Independent check of a VirtualBox saved state ("V2.0"): walks the whole
file from the first unit, recomputes the running stream CRC with zlib.crc32
and checks every stored checksum, position and size: unit headers (stream
offset, start CRC, header CRC), terminator records (stream CRC, unit size),
the end header, the directory (entries, CRC) and the footer. Prints the
shared-folder mappings of the HGCM unit as JSON, one line per file named;
exits 1 when any file has a fault."""
import json
import struct
import sys
import zlib

UNIT = b"\nUnit\n\0\0"
END = b"\nTheEnd\0"
DIR = b"\nDir\n\0\0\0"


class Fault(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Fault(what)


class Stream:
    """Running CRC over the file up to a position, advanced in order."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.crc = 0

    def upto(self, pos):
        need(pos >= self.pos, "checksum position goes backwards at %#x" % pos)
        self.crc = zlib.crc32(self.data[self.pos:pos], self.crc)
        self.pos = pos
        return self.crc


def record_header(data, pos):
    need(pos + 2 <= len(data), "record header past the end at %#x" % pos)
    t, first = data[pos], data[pos + 1]
    need(t & 0x80, "record type without bit 7 at %#x" % pos)
    if first < 0x80:
        return t, first, 2
    n = 0
    while n < 8 and (first << n) & 0x80:
        n += 1
    need(2 <= n <= 6, "bad size lead byte at %#x" % pos)
    need(pos + 1 + n <= len(data), "record size past the end at %#x" % pos)
    size = first & (0x7F >> n)
    for i in range(1, n):
        b = data[pos + 1 + i]
        need(b >> 6 == 2, "bad size continuation at %#x" % pos)
        size = (size << 6) | (b & 0x3F)
    # The shortest form, as the writer always uses it.
    shortest = 1 if size < 0x80 else 2 if size < 0x800 else 3 if size < 0x10000 else 4 if size < 0x200000 \
        else 5 if size < 0x4000000 else 6
    need(n == shortest, "record size not in its shortest form at %#x" % pos)
    return t, size, 1 + n


def utf16(data, at, size):
    need(size >= 4, "short UTF-16 field")
    cb, length = struct.unpack_from("<HH", data, at)
    need(cb == length + 2 and cb + 4 == size, "sized UTF-16 string not canonical")
    need(data[at + 4 + length:at + 6 + length] == b"\0\0", "UTF-16 terminator")
    return data[at + 4:at + 4 + length].decode("utf-16-le")


def shared_folders(rec):
    need(rec[16:33] == b"VBoxSharedFolders", "no shared-folder state")
    version = struct.unpack_from("<I", rec, 41)[0]
    at = 61
    out = []
    for slot in range(64):
        counter, valid = struct.unpack_from("<IB", rec, at)
        at += 5
        if not valid:
            continue
        psize = struct.unpack_from("<I", rec, at)[0]
        at += 4
        if version > 2:
            n = struct.unpack_from("<I", rec, at)[0]
            need(n == psize, "path size differs from its length")
            path = rec[at + 4:at + 4 + n].decode("utf-8")
            at += 4 + n
        else:
            path = utf16(rec, at, psize)
            at += psize
        nsize = struct.unpack_from("<I", rec, at)[0]
        at += 4
        name = utf16(rec, at, nsize)
        at += nsize
        f1, f2 = rec[at], rec[at + 1]
        at += 2
        out.append({"slot": slot, "counter": counter, "path": path, "name": name, "flags": [f1, f2]})
    need(at <= len(rec), "slots past the record")
    return version, out


def verify(data):
    need(len(data) >= 64 + 44 + 32, "too short")
    need(data[:23] == b"\x7fVirtualBox SavedState ", "header text")
    need(data[23:32] == b"V2.0\n\0\0\0\0", "version text")
    s = Stream(data)
    pos = 64
    units = []
    folders = None
    version = None
    while True:
        magic = data[pos:pos + 8]
        need(magic in (UNIT, END), "no unit header at %#x" % pos)
        off, start_crc, hdr_crc = struct.unpack_from("<QII", data, pos + 8)
        name_len = struct.unpack_from("<I", data, pos + 40)[0]
        need(off == pos, "stream offset %#x of the header at %#x" % (off, pos))
        need(start_crc == s.upto(pos), "start CRC of the header at %#x" % pos)
        need(name_len <= 128, "name length at %#x" % pos)
        hdr = bytearray(data[pos:pos + 44 + name_len])
        hdr[20:24] = b"\0\0\0\0"
        need(zlib.crc32(hdr) == hdr_crc, "header CRC at %#x" % pos)
        if magic == END:
            pos += 44 + name_len
            break
        name = data[pos + 44:pos + 44 + name_len]
        need(name_len >= 1 and name[-1] == 0, "unit name not terminated at %#x" % pos)
        name = name[:-1]
        instance = struct.unpack_from("<I", data, pos + 28)[0]
        units.append((pos, instance, name))
        unit_start = pos
        pos += 44 + name_len
        first = True
        while True:
            t, size, hl = record_header(data, pos)
            need(pos + hl + size <= len(data), "record past the end at %#x" % pos)
            if t & 0x0F == 1:
                need(size == 14, "terminator size at %#x" % pos)
                crc, unit_size = struct.unpack_from("<IQ", data, pos + 4)
                need(crc == s.upto(pos + 2), "terminator stream CRC at %#x" % pos)
                need(unit_size == pos + 16 - unit_start, "unit size at %#x" % pos)
                pos += 16
                break
            if first and name == b"HGCM":
                version, folders = shared_folders(data[pos + hl:pos + hl + size])
            first = False
            pos += hl + size
    need(data[pos:pos + 8] == DIR, "no directory after the end header at %#x" % pos)
    crc, count = struct.unpack_from("<II", data, pos + 8)
    need(count == len(units), "directory count")
    d = bytearray(data[pos:pos + 16 + 16 * count])
    d[8:12] = b"\0\0\0\0"
    need(zlib.crc32(d) == crc, "directory CRC")
    for i, (upos, inst, name) in enumerate(units):
        off, einst, ncrc = struct.unpack_from("<QII", data, pos + 16 + 16 * i)
        need(off == upos, "directory entry %d position" % i)
        need(einst == inst and ncrc == zlib.crc32(name), "directory entry %d" % i)
    pos += 16 + 16 * count
    need(pos + 32 <= len(data), "no room for the footer after the directory")
    pos = len(data) - 32
    off, crc, fcount, _, fcrc = struct.unpack_from("<QIIII", data, pos + 8)
    need(off == pos, "footer stream offset")
    need(crc == s.upto(pos), "footer stream CRC")
    need(fcount == count, "footer count")
    f = bytearray(data[pos:pos + 32])
    f[28:32] = b"\0\0\0\0"
    need(zlib.crc32(f) == fcrc, "footer CRC")
    return {"ok": True, "version": version, "folders": folders or [],
            "units": [u[2].decode() for u in units]}


def main():
    """One line per file named: its JSON, or "fault: " and the reason."""
    status = 0
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        try:
            print(json.dumps(verify(data), ensure_ascii=False))
        except (Fault, struct.error, UnicodeDecodeError, IndexError) as e:
            print("fault: %s" % e)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
