// The saved-state walker and the shared-folder state codec over arbitrary
// input. The first byte picks the part:
//   even: the input is the data of a shared-folder record; it is rewritten
//         both ways, and what the codec writes must decode again;
//   odd:  the input is a saved-state file; it is rewritten in a folder of
//         our own, and a file that is not rewritten must stay byte for byte
//         as it was. A file that is rewritten must have been whole: a walk of
//         its own here checks every stream, unit header and unit end CRC the
//         original stored from the rewritten unit on, and the footer's; none
//         may have failed (a rewrite must not launder damage).
#include "Crc32.h"
#include "LittleEndian.h"
#include "SharedFolderCodec.h"
#include "SharedFoldersVBoxSav.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

const std::string kFind = "VORREL_MNT_PATH";
const std::string kReplace = "/home/someone/mount point/x\xC3\xA9";

void fuzzRecord(const std::vector<uint8_t> &data)
{
    uint32_t size, length;
    parseV2RecHeader(data.data(), uint32_t(data.size()), size, length, nullptr);

    SharedFoldersV2Record in;
    in.type = 0x92;
    in.storedSize = uint32_t(data.size());
    in.headerLength = in.storedSize < 0x80 ? 2 : in.storedSize < 0x800 ? 3 : 4;
    in.bytes = data;
    in.size = in.storedSize;
    for (int direction = 0; direction < 2; direction++) {
        SharedFoldersV2Record out;
        SharedFolderState state;
        int64_t delta = 0;
        std::string error;
        const std::string &find = direction ? kReplace : kFind;
        const std::string &replace = direction ? kFind : kReplace;
        int r = searchAndReplaceRecord(in, out, state, find, replace, delta, &error);
        check(r >= -1 && r <= 1);
        if (r != 1) {
            check(delta == 0);
            continue;
        }
        check(out.bytes.size() == out.size && out.size <= in.storedSize);
        // What was written decodes to the same state.
        uint32_t gotSize, gotLength;
        check(parseV2RecHeader(out.bytes.data(), out.size, gotSize, gotLength, nullptr));
        check(gotSize == out.storedSize && gotLength == out.headerLength);
        SharedFolderState again;
        int64_t end = parseVBoxSharedFolders(out.bytes.data() + gotLength, out.size - gotLength, again, nullptr);
        check(end == int64_t(out.size - gotLength));
        for (uint32_t i = 0; i < kSharedFolderSlots; i++) {
            check(again.slots[i].valid == state.slots[i].valid);
            check(again.slots[i].path == state.slots[i].path);
            check(again.slots[i].mapName == state.slots[i].mapName);
        }
    }
}

std::string scratchFolder()
{
    static std::string folder;
    if (folder.empty()) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        char tmpl[64];
        snprintf(tmpl, sizeof tmpl, "%s/fuzz-vboxsav-XXXXXX", base);
        check(mkdtemp(tmpl) != nullptr);
        folder = tmpl;
        atexit([] { rmdir(folder.c_str()); });
    }
    return folder;
}

std::string readAll(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    check(f != nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

enum class Walk { Held, Broken, Unknown };

// Walks the original file's units in order from offset 64; from the last
// unit that starts before `firstChange` (the rewritten one) on, a running
// CRC over every byte is compared with each stored CRC. Broken: one of them failed. Unknown: the
// walk could not follow the file (nothing is said then).
Walk storedCrcsOf(const uint8_t *d, size_t n, size_t firstChange)
{
    static const uint8_t unitMagic[8] = {'\n', 'U', 'n', 'i', 't', '\n', 0, 0};
    static const uint8_t endMagic[8] = {'\n', 'T', 'h', 'e', 'E', 'n', 'd', 0};
    if (n < 64 + 32)
        return Walk::Unknown;
    // Unit starts first, to know where checking begins.
    std::vector<size_t> starts;
    size_t pos = 64;
    bool ended = false;
    while (!ended) {
        if (pos + 44 > n)
            return Walk::Unknown;
        bool end = memcmp(d + pos, endMagic, 8) == 0;
        if (!end && memcmp(d + pos, unitMagic, 8) != 0)
            return Walk::Unknown;
        uint32_t nameLength = getLE32(d + pos + 40);
        if (nameLength > 128 || pos + 44 + nameLength > n)
            return Walk::Unknown;
        starts.push_back(pos);
        pos += 44 + nameLength;
        if (end) {
            ended = true;
            break;
        }
        for (;;) {
            if (pos + 2 > n)
                return Walk::Unknown;
            uint32_t size, length;
            uint32_t avail = uint32_t(std::min<size_t>(7, n - pos));
            if (!parseV2RecHeader(d + pos, avail, size, length, nullptr) || size > n - pos - length)
                return Walk::Unknown;
            bool terminator = (d[pos] & 0x0F) == 1;
            pos += length + size;
            if (terminator)
                break;
        }
    }
    size_t from = 0;
    for (size_t s : starts)
        if (s < firstChange)
            from = s;
    if (from == 0)
        return Walk::Unknown;
    // Again, comparing what is stored. The chain starts from the rewritten
    // unit's own start value, as the rewrite does: the units before it are
    // copied unread, and damage there still shows against that value.
    uint32_t crc = getLE32(d + from + 16);
    pos = from;
    for (size_t i = 0; i < starts.size(); i++) {
        if (starts[i] < from)
            continue;
        pos = starts[i];
        uint32_t nameLength = getLE32(d + pos + 40);
        uint32_t headerLength = 44 + nameLength;
        if (getLE32(d + pos + 16) != crc)
            return Walk::Broken;
        std::vector<uint8_t> header(d + pos, d + pos + headerLength);
        uint32_t stored = getLE32(header.data() + 20);
        putLE32(header.data() + 20, 0);
        if (calcCrc32(header.data(), headerLength) != stored)
            return Walk::Broken;
        crc = updateCrc32(crc, d + pos, headerLength);
        pos += headerLength;
        if (memcmp(d + starts[i], endMagic, 8) == 0)
            break;
        for (;;) {
            uint32_t size, length;
            uint32_t avail = uint32_t(std::min<size_t>(7, n - pos));
            parseV2RecHeader(d + pos, avail, size, length, nullptr);
            if ((d[pos] & 0x0F) == 1) {
                if (size != 14)
                    return Walk::Unknown;
                // The unit end: its record header, then 2 bytes and the
                // stream CRC of everything up to its data.
                crc = updateCrc32(crc, d + pos, 2);
                if (getLE32(d + pos + 4) != crc)
                    return Walk::Broken;
                crc = updateCrc32(crc, d + pos + 2, 14);
                pos += 16;
                break;
            }
            crc = updateCrc32(crc, d + pos, length + size);
            pos += length + size;
        }
    }
    // The footer holds the stream CRC of everything before it.
    const uint8_t *footer = d + n - 32;
    crc = updateCrc32(crc, d + pos, n - 32 - pos);
    if (getLE32(footer + 16) != crc)
        return Walk::Broken;
    return Walk::Held;
}

void fuzzFile(const uint8_t *data, size_t size)
{
    std::string folder = scratchFolder();
    std::string path = folder + "/f.sav";
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(fwrite(data, 1, size, f) == size);
    fclose(f);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    check(dir >= 0);
    SavPatchOutcome o = patchSavedState(dir, "f.sav", kFind, kReplace);
    std::string after = readAll(path);
    if (o.result != SavPatchResult::Rewritten) {
        check(after.size() == size && memcmp(after.data(), data, size) == 0);
    } else {
        check(int64_t(after.size()) == int64_t(size) + o.delta);
        size_t firstChange = 0;
        while (firstChange < size && firstChange < after.size() && uint8_t(after[firstChange]) == data[firstChange])
            firstChange++;
        check(storedCrcsOf(data, size, firstChange) != Walk::Broken);
        // And back again (not always to the same bytes: the input may hold
        // non-shortest record headers, or both texts in one path).
        SavPatchOutcome back = patchSavedState(dir, "f.sav", kReplace, kFind);
        if (back.result != SavPatchResult::Rewritten)
            check(readAll(path) == after);
    }
    close(dir);
    unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1 << 20))
        return 0;
    if (data[0] % 2 == 0) {
        std::vector<uint8_t> record(data + 1, data + size); // exact size, so ASan sees any overrun
        fuzzRecord(record);
    } else {
        fuzzFile(data + 1, size - 1);
    }
    return 0;
}
