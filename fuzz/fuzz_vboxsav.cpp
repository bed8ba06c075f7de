// The saved-state walker and the shared-folder state codec over arbitrary
// input. The first byte picks the part:
//   even: the input is the data of a shared-folder record; it is rewritten
//         both ways, and what the codec writes must decode again;
//   odd:  the input is a saved-state file; it is rewritten in a folder of
//         our own, and a file that is not rewritten must stay byte for byte
//         as it was.
#include "SharedFolderCodec.h"
#include "SharedFoldersVBoxSav.h"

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
