#include "SharedFoldersVBoxSav.h"

#include "Crc32.h"
#include "LittleEndian.h"
#include "Log.h"
#include "SharedFolderCodec.h"
#include "Uuid.h"
#include "VBoxFileUtils.h"

#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vboxfiles::preadAll;
using vboxfiles::writeAll;

namespace {

const uint8_t kHeaderText[23] = {0x7F, 'V', 'i', 'r', 't', 'u', 'a', 'l', 'B', 'o', 'x', ' ',
                                 'S',  'a', 'v', 'e', 'd', 'S', 't', 'a', 't', 'e', ' '};
const uint8_t kVersionText[9] = {'V', '2', '.', '0', '\n', 0, 0, 0, 0};
const uint8_t kUnitMagic[8] = {'\n', 'U', 'n', 'i', 't', '\n', 0, 0};
const uint8_t kEndMagic[8] = {'\n', 'T', 'h', 'e', 'E', 'n', 'd', 0};
const uint8_t kDirMagic[8] = {'\n', 'D', 'i', 'r', '\n', 0, 0, 0};

constexpr uint64_t kFileHeaderSize = 64;
constexpr uint32_t kUnitHeaderSize = 44;
constexpr uint32_t kMaxUnitName = 128;
constexpr uint32_t kFooterSize = 32;
constexpr uint32_t kTerminatorSize = 14;
constexpr uint32_t kSearchWindow = 0x80000;
// A directory of more entries than this is not believed (units are few).
constexpr uint32_t kMaxDirEntries = 65536;
// The shared-folder state holds 64 slots of paths; a record beyond this is refused.
constexpr uint32_t kMaxSharedFolderRecord = 64u << 20;
// The window through which the tail passes: small enough to stay in the
// processor's cache between the read, the checksum and the write; it grows
// when a structure (the directory) needs more.
constexpr size_t kStreamBuffer = 1u << 20;

struct Failure {
    std::string text;
};

[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    throw Failure{text};
}

std::string errnoText() { return strerror(errno); }

// What the search of the directory found.
struct Located {
    uint64_t unitOffset = 0;
    uint64_t dirOffset = 0;
    uint32_t dirCount = 0;
};

// The directory at `at`, when it is whole,
// inside the file, and carries a matching CRC.
bool readDirectory(int fd, uint64_t fileSize, uint64_t at, std::vector<uint8_t> &dir)
{
    uint8_t fixed[16];
    if (fileSize - at < 16 || preadAll(fd, fixed, 16, at) != 16)
        return false;
    uint32_t count = getLE32(fixed + 12);
    if (count > kMaxDirEntries)
        return false;
    uint64_t length = 16 + 16 * uint64_t(count);
    if (fileSize < kFooterSize || at > fileSize - kFooterSize || length > fileSize - kFooterSize - at)
        return false;
    dir.resize(size_t(length));
    if (preadAll(fd, dir.data(), dir.size(), at) != ssize_t(dir.size()))
        return false;
    uint32_t stored = getLE32(dir.data() + 8);
    putLE32(dir.data() + 8, 0);
    bool ok = calcCrc32(dir.data(), dir.size()) == stored;
    putLE32(dir.data() + 8, stored);
    return ok;
}

// The HGCM unit's position named by the directory at `at`, if it names one.
// Throws when the position it names is impossible.
bool hgcmEntry(const std::vector<uint8_t> &dir, uint64_t at, Located &found)
{
    const uint32_t nameCrc = calcCrc32("HGCM", 4);
    uint32_t count = getLE32(dir.data() + 12);
    for (uint32_t e = 0; e < count; e++) {
        const uint8_t *entry = dir.data() + 16 + 16 * e;
        if (getLE32(entry + 12) != nameCrc)
            continue;
        uint64_t unit = getLE64(entry);
        if (unit < kFileHeaderSize || unit >= at)
            refuse("seekToHGCMUnit: the HGCM unit's position %llx lies outside the units", (unsigned long long)unit);
        found.unitOffset = unit;
        found.dirOffset = at;
        found.dirCount = count;
        return true;
    }
    return false;
}

// Finds the directory and in it the HGCM unit. The directory normally ends
// where the footer begins (the footer holds its entry count); failing that,
// 512 KiB windows are searched from the end of the file backwards for its
// magic. Windows overlap by 7 bytes so that a magic across a border is seen.
// A directory counts only when it lies whole in the file and its CRC matches.
bool locateHgcmUnit(int fd, uint64_t fileSize, Located &found)
{
    std::vector<uint8_t> dir;
    uint8_t footer[kFooterSize];
    if (preadAll(fd, footer, kFooterSize, fileSize - kFooterSize) == ssize_t(kFooterSize)) {
        uint64_t length = 16 + 16 * uint64_t(getLE32(footer + 20));
        uint64_t at = fileSize - kFooterSize - std::min<uint64_t>(length, fileSize - kFooterSize);
        if (at >= kFileHeaderSize && readDirectory(fd, fileSize, at, dir) && memcmp(dir.data(), kDirMagic, 8) == 0 &&
            hgcmEntry(dir, at, found))
            return true;
    }
    std::vector<uint8_t> window(size_t(std::min<uint64_t>(kSearchWindow + 7, fileSize)));
    uint64_t end = fileSize;
    while (end > kFileHeaderSize) {
        uint64_t start = end > kSearchWindow ? end - kSearchWindow : 0;
        if (start < kFileHeaderSize)
            start = kFileHeaderSize;
        uint64_t readEnd = std::min<uint64_t>(fileSize, end + 7);
        size_t n = size_t(readEnd - start);
        if (preadAll(fd, window.data(), n, start) != ssize_t(n))
            refuse("seekToHGCMUnit: read failed: %s", errnoText().c_str());
        for (size_t i = 0; i + 8 <= n; i++) {
            if (window[i] != '\n' || memcmp(window.data() + i, kDirMagic, 8) != 0)
                continue;
            uint64_t at = start + i;
            if (readDirectory(fd, fileSize, at, dir) && hgcmEntry(dir, at, found))
                return true;
        }
        end = start;
    }
    return false;
}

// Copies [from, to) of `in` to the current position of `out`.
void copyRange(int in, int out, uint64_t from, uint64_t to)
{
    loff_t inPos = loff_t(from);
    uint64_t left = to - from;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, &inPos, out, nullptr, size_t(std::min<uint64_t>(left, 1u << 30)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            break; // copied below by hand
        if (n < 0)
            refuse("could not copy the start of the file: %s", errnoText().c_str());
        if (n == 0)
            refuse("could not copy the start of the file: file shrank");
        left -= uint64_t(n);
    }
    std::vector<uint8_t> buffer(left ? (1u << 20) : 0);
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, buffer.size()));
        if (preadAll(in, buffer.data(), n, uint64_t(inPos)) != ssize_t(n))
            refuse("could not read the start of the file: %s", errnoText().c_str());
        if (!writeAll(out, buffer.data(), n))
            refuse("could not write the start of the file: %s", errnoText().c_str());
        inPos += loff_t(n);
        left -= n;
    }
}

// The rest of the file, from just behind the shared-folder slots to the end,
// passed through a window of memory into the new file with the running
// stream CRC carried over the bytes as they are written. Structures to repair
// are brought to the front of the window (peek) before they are passed.
//
// A second running CRC goes over the original bytes, so that every CRC the
// file stores can be checked before it is replaced: a rewrite must never
// give damaged bytes CRCs that hold. A structure about to be repaired in the
// window is first counted as it was (original).
class TailStream {
public:
    TailStream(int in, int out, uint64_t start, uint64_t end, uint32_t crc, uint32_t oldCrc)
        : in_(in), out_(out), buf_(size_t(std::max<uint64_t>(1, std::min<uint64_t>(kStreamBuffer, end - start)))),
          headPos_(start), readPos_(start), end_(end), crc_(crc), oldCrc_(oldCrc), oldDone_(start)
    {
    }

    uint64_t position() const { return headPos_; }
    uint32_t crc() const { return crc_; }
    // The stream CRC of the original file up to the current position.
    uint32_t oldCrc() const { return oldCrc_; }

    // Counts the `len` bytes at the current position into the original's CRC
    // as they are now, before they are changed.
    void original(size_t len)
    {
        uint8_t *p = peek(len);
        uint64_t from = std::max(oldDone_, headPos_);
        if (from < headPos_ + len)
            oldCrc_ = updateCrc32(oldCrc_, p + (from - headPos_), size_t(headPos_ + len - from));
        oldDone_ = std::max(oldDone_, headPos_ + len);
    }

    // Passes every byte before `pos` on to the new file.
    void passTo(uint64_t pos)
    {
        if (pos < headPos_ || pos > end_)
            refuse("structure at %llx out of order or beyond the file", (unsigned long long)pos);
        while (headPos_ < pos) {
            if (head_ == tail_) {
                flush();
                head_ = tail_ = written_ = 0;
                readMore(1);
            }
            size_t n = size_t(std::min<uint64_t>(tail_ - head_, pos - headPos_));
            crc_ = updateCrc32(crc_, buf_.data() + head_, n);
            if (oldDone_ < headPos_ + n) {
                uint64_t from = std::max(oldDone_, headPos_);
                oldCrc_ = updateCrc32(oldCrc_, buf_.data() + head_ + (from - headPos_), size_t(headPos_ + n - from));
                oldDone_ = headPos_ + n;
            }
            head_ += n;
            headPos_ += n;
        }
    }

    // The `len` bytes at the current position, for reading and repairing.
    uint8_t *peek(size_t len)
    {
        if (len > end_ - headPos_)
            refuse("structure of %zu bytes at %llx runs past the end of the file", len,
                   (unsigned long long)headPos_);
        if (tail_ - head_ < len) {
            if (buf_.size() - head_ < len) {
                flush();
                memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
                tail_ -= head_;
                head_ = written_ = 0;
                if (buf_.size() < len)
                    buf_.resize(len);
            }
            readMore(len - (tail_ - head_));
        }
        return buf_.data() + head_;
    }

    // Passes the rest and writes everything out.
    void finish()
    {
        passTo(end_);
        flush();
    }

private:
    void flush()
    {
        if (head_ > written_ && !writeAll(out_, buf_.data() + written_, head_ - written_))
            refuse("Could not write %zu bytes of data to file: %s", head_ - written_, errnoText().c_str());
        written_ = head_;
    }

    // Reads until at least `need` more bytes are in the window.
    void readMore(size_t need)
    {
        size_t got = 0;
        while (got < need) {
            size_t room = std::min<uint64_t>(buf_.size() - tail_, end_ - readPos_);
            if (room == 0)
                refuse("unexpected end of the file at %llx", (unsigned long long)readPos_);
            ssize_t n = preadAll(in_, buf_.data() + tail_, room, readPos_);
            if (n <= 0)
                refuse("Could not read %zu bytes from file: %s", room, n < 0 ? errnoText().c_str() : "end of file");
            tail_ += size_t(n);
            readPos_ += uint64_t(n);
            got += size_t(n);
        }
    }

    int in_, out_;
    std::vector<uint8_t> buf_;
    size_t written_ = 0, head_ = 0, tail_ = 0;
    uint64_t headPos_, readPos_, end_;
    uint32_t crc_;
    uint32_t oldCrc_;
    uint64_t oldDone_;
};

// Repairs a unit header or the end header at the stream's position: its
// stream offset moves by delta, its start CRC is the running CRC, and its own
// CRC is computed again. Returns the header's length.
uint32_t repairUnitHeader(TailStream &stream, int64_t delta)
{
    uint64_t at = stream.position();
    uint8_t *h = stream.peek(kUnitHeaderSize);
    if (getLE64(h + 8) != at)
        refuse("unit header at %llx names the position %llx", (unsigned long long)at,
               (unsigned long long)getLE64(h + 8));
    uint32_t nameLength = getLE32(h + 40);
    if (nameLength > kMaxUnitName)
        refuse("unit header at %llx: name length %u above %u", (unsigned long long)at, nameLength, kMaxUnitName);
    uint32_t length = kUnitHeaderSize + nameLength;
    h = stream.peek(length);
    // What the original stores must hold before anything is recomputed.
    if (getLE32(h + 16) != stream.oldCrc())
        refuse("damaged file: the stream CRC stored at the unit header at %llx does not match",
               (unsigned long long)at);
    uint32_t storedHeaderCrc = getLE32(h + 20);
    putLE32(h + 20, 0);
    uint32_t headerCrc = calcCrc32(h, length);
    putLE32(h + 20, storedHeaderCrc);
    if (headerCrc != storedHeaderCrc)
        refuse("damaged file: the unit header at %llx does not match its CRC", (unsigned long long)at);
    stream.original(length);
    h = stream.peek(length);
    putLE64(h + 8, uint64_t(int64_t(at) + delta));
    putLE32(h + 16, stream.crc());
    putLE32(h + 20, 0);
    putLE32(h + 20, calcCrc32(h, length));
    return length;
}

// Walks the records of one unit from `pos` to its terminator, repairing the
// terminator; returns the position behind it. `firstTerminator` is the HGCM
// unit's own, whose unit size also grows by delta.
uint64_t walkRecords(TailStream &stream, uint64_t pos, uint64_t limit, bool firstTerminator, int64_t delta)
{
    for (;;) {
        if (pos >= limit)
            refuse("unit running into the directory at %llx", (unsigned long long)limit);
        stream.passTo(pos);
        uint8_t *p = stream.peek(2);
        uint32_t size, length;
        std::string error;
        uint32_t avail = uint32_t(std::min<uint64_t>(7, limit - pos));
        if (p[1] >= 0x80)
            p = stream.peek(std::min<uint32_t>(avail, 1 + 6));
        if (!parseV2RecHeader(p, avail, size, length, &error))
            refuse("%s at %llx", error.c_str(), (unsigned long long)pos);
        if (size > limit - pos - length)
            refuse("record at %llx of %u bytes runs past the units", (unsigned long long)pos, size);
        if ((p[0] & 0x0F) != 1) {
            pos += length + size;
            continue;
        }
        if (size != kTerminatorSize)
            refuse("parseV2Record - encountered a termination record of non-standard size: %u", size);
        stream.passTo(pos + 2);
        uint8_t *t = stream.peek(kTerminatorSize);
        if (getLE32(t + 2) != stream.oldCrc())
            refuse("damaged file: the stream CRC of the unit ending at %llx does not match", (unsigned long long)pos);
        stream.original(kTerminatorSize);
        t = stream.peek(kTerminatorSize);
        putLE32(t + 2, stream.crc());
        if (firstTerminator)
            putLE64(t + 6, uint64_t(int64_t(getLE64(t + 6)) + delta));
        return pos + 2 + kTerminatorSize;
    }
}

// Creates the temporary file beside the original.
int createTemporary(int dirFd, const std::string &name, std::string &tmpName)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        tmpName = name + "." + createUUIDString() + ".tmp";
        int fd = ::openat(dirFd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Reads back what the new file must hold at the places that were computed
// here: the rewritten record, the directory and the footer with their CRCs.
void checkWritten(int fd, uint64_t newSize, uint64_t recordOffset, const SharedFoldersV2Record &record,
                  uint64_t dirOffset, size_t dirLength)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != newSize)
        refuse("the rewritten copy has the wrong size");
    std::vector<uint8_t> back(record.size);
    if (preadAll(fd, back.data(), back.size(), recordOffset) != ssize_t(back.size()) ||
        memcmp(back.data(), record.bytes.data(), back.size()) != 0)
        refuse("the rewritten copy does not read back");
    std::vector<uint8_t> dir(dirLength);
    if (preadAll(fd, dir.data(), dirLength, dirOffset) != ssize_t(dirLength) ||
        memcmp(dir.data(), kDirMagic, 8) != 0)
        refuse("the rewritten copy's directory does not read back");
    uint32_t stored = getLE32(dir.data() + 8);
    putLE32(dir.data() + 8, 0);
    uint8_t footer[kFooterSize];
    if (calcCrc32(dir.data(), dirLength) != stored ||
        preadAll(fd, footer, kFooterSize, newSize - kFooterSize) != ssize_t(kFooterSize))
        refuse("the rewritten copy's directory does not check");
    stored = getLE32(footer + 28);
    putLE32(footer + 28, 0);
    if (calcCrc32(footer, kFooterSize) != stored || getLE64(footer + 8) != newSize - kFooterSize)
        refuse("the rewritten copy's footer does not check");
}

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd(fd) {}
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int fd;
};

SavPatchOutcome patchOpenFile(int dirFd, const std::string &name, int fd, const std::string &find,
                              const std::string &replace)
{
    SavPatchOutcome outcome;
    struct stat st;
    if (fstat(fd, &st) != 0)
        refuse("cannot read the file's attributes: %s", errnoText().c_str());
    if (!S_ISREG(st.st_mode))
        refuse("not a regular file");
    const uint64_t fileSize = uint64_t(st.st_size);

    uint8_t header[kFileHeaderSize];
    if (preadAll(fd, header, 32, 0) != 32)
        refuse("parseVBoxSavFile: Invalid file (shorter than its header)");
    if (memcmp(header, kHeaderText, sizeof kHeaderText) != 0)
        refuse("parseVBoxSavFile: Invalid file");
    if (memcmp(header + 23, kVersionText, sizeof kVersionText) != 0) {
        outcome.result = SavPatchResult::Unchanged; // a saved state of another version
        return outcome;
    }
    if (fileSize < kFileHeaderSize + kUnitHeaderSize + 16 + kFooterSize)
        refuse("parseVBoxSavFile: Invalid file (too short)");

    // A footer that does not check means a damaged or unfinished file.
    uint8_t footer[kFooterSize];
    if (preadAll(fd, footer, kFooterSize, fileSize - kFooterSize) != ssize_t(kFooterSize))
        refuse("cannot read the footer: %s", errnoText().c_str());
    uint32_t footerCrc = getLE32(footer + 28);
    putLE32(footer + 28, 0);
    if (calcCrc32(footer, kFooterSize) != footerCrc || getLE64(footer + 8) != fileSize - kFooterSize)
        refuse("parseVBoxSavFile: Invalid file: the footer does not check");
    putLE32(footer + 28, footerCrc);

    Located located;
    if (!locateHgcmUnit(fd, fileSize, located))
        refuse("parseVBoxSavFile: Could not find the HGCM unit");
    const uint64_t footerPos = fileSize - kFooterSize;

    // The HGCM unit header.
    uint8_t unit[kUnitHeaderSize + kMaxUnitName];
    const uint64_t unitPos = located.unitOffset;
    if (located.dirOffset - unitPos < kUnitHeaderSize + 5 ||
        preadAll(fd, unit, kUnitHeaderSize, unitPos) != ssize_t(kUnitHeaderSize) ||
        memcmp(unit, kUnitMagic, 8) != 0)
        refuse("parseVBoxSavFile: no unit header at the HGCM unit's position %llx", (unsigned long long)unitPos);
    uint32_t nameLength = getLE32(unit + 40);
    if (nameLength != 5 || getLE64(unit + 8) != unitPos ||
        preadAll(fd, unit + kUnitHeaderSize, nameLength, unitPos + kUnitHeaderSize) != ssize_t(nameLength) ||
        memcmp(unit + kUnitHeaderSize, "HGCM", 5) != 0)
        refuse("parseVBoxSavFile: the unit at %llx is not the HGCM unit", (unsigned long long)unitPos);
    const uint32_t headerSize = kUnitHeaderSize + nameLength;
    uint32_t storedHeaderCrc = getLE32(unit + 20);
    putLE32(unit + 20, 0);
    if (calcCrc32(unit, headerSize) != storedHeaderCrc)
        refuse("parseVBoxSavFile: the HGCM unit header's CRC does not match");
    putLE32(unit + 20, storedHeaderCrc);
    const uint32_t startCrc = getLE32(unit + 16);

    // Its first record.
    const uint64_t recordPos = unitPos + headerSize;
    uint8_t rh[7];
    uint32_t avail = uint32_t(std::min<uint64_t>(7, located.dirOffset - recordPos));
    if (preadAll(fd, rh, avail, recordPos) != ssize_t(avail))
        refuse("parseV2Record: cannot read 2 bytes for the header");
    SharedFoldersV2Record in;
    std::string error;
    if (!parseV2RecHeader(rh, avail, in.storedSize, in.headerLength, &error))
        refuse("%s", error.c_str());
    in.type = rh[0];
    if ((in.type & 0x0F) == 1 || in.storedSize < kSharedFolderPrefixSize) {
        outcome.result = SavPatchResult::Unchanged; // no shared-folder state in this unit
        return outcome;
    }
    if (in.storedSize > located.dirOffset - recordPos - in.headerLength)
        refuse("parseV2Record: record of %u bytes runs past the units", in.storedSize);
    if (in.storedSize > kMaxSharedFolderRecord)
        refuse("the HGCM unit's first record holds %u bytes; more than this program handles", in.storedSize);
    in.bytes.resize(in.storedSize);
    if (preadAll(fd, in.bytes.data(), in.storedSize, recordPos + in.headerLength) != ssize_t(in.storedSize))
        refuse("parseV2Record: Could not read data from file");
    in.size = in.storedSize;
    if (!isSharedFolderRecord(in.bytes.data(), in.storedSize)) {
        outcome.result = SavPatchResult::Unchanged;
        return outcome;
    }

    SharedFoldersV2Record out;
    SharedFolderState state;
    int64_t delta = 0;
    int replaced = searchAndReplaceRecord(in, out, state, find, replace, delta, &error);
    if (replaced < 0)
        refuse("searchAndReplaceRecord: %s", error.c_str());
    if (replaced == 0) {
        outcome.result = SavPatchResult::Unchanged;
        return outcome;
    }
    const uint64_t oldSlotsEnd = recordPos + out.size - uint64_t(delta);
    const uint64_t recordEnd = recordPos + in.headerLength + in.storedSize;
    if (oldSlotsEnd < recordPos + in.headerLength || oldSlotsEnd > recordEnd)
        refuse("searchAndReplaceRecord: the rewritten slots do not fit the record");
    // The original's stream CRC at the end of the slots, from the HGCM
    // unit's own start value (the units before it are copied unread).
    uint32_t oldCrc = updateCrc32(startCrc, unit, headerSize);
    oldCrc = updateCrc32(oldCrc, rh, in.headerLength);
    oldCrc = updateCrc32(oldCrc, in.bytes.data(), size_t(oldSlotsEnd - recordPos - in.headerLength));

    removeStaleTemporaries(dirFd, name);
    std::string tmpName;
    OwnedFd tmp(createTemporary(dirFd, name, tmpName));
    if (tmp.fd < 0)
        refuse("cannot create a temporary file beside it: %s", errnoText().c_str());
    try {
        copyRange(fd, tmp.fd, 0, recordPos);
        if (!writeAll(tmp.fd, out.bytes.data(), out.size))
            refuse("Could not write %u bytes of shared-folder data to file: %s", out.size, errnoText().c_str());

        uint32_t crc = updateCrc32(startCrc, unit, headerSize);
        crc = updateCrc32(crc, out.bytes.data(), out.size);
        TailStream stream(fd, tmp.fd, oldSlotsEnd, fileSize, crc, oldCrc);

        // The rest of the HGCM unit, then every later unit, then the end header.
        uint64_t pos = walkRecords(stream, recordEnd, located.dirOffset, true, delta);
        for (;;) {
            if (pos > located.dirOffset || located.dirOffset - pos < kUnitHeaderSize)
                refuse("parseVBoxSavFile: Error parsing file: no end header before the directory");
            stream.passTo(pos);
            const uint8_t *magic = stream.peek(8);
            bool end = memcmp(magic, kEndMagic, 8) == 0;
            if (!end && memcmp(magic, kUnitMagic, 8) != 0)
                refuse("parseVBoxSavFile: Error parsing file: no unit header at %llx", (unsigned long long)pos);
            pos += repairUnitHeader(stream, delta);
            if (end)
                break;
            pos = walkRecords(stream, pos, located.dirOffset, false, delta);
        }

        // The directory: units behind the slots moved by delta.
        if (located.dirOffset < pos)
            refuse("Could not find \\nDir\\n behind the end header");
        stream.passTo(located.dirOffset);
        size_t dirLength = 16 + 16 * size_t(located.dirCount);
        uint8_t *dir = stream.peek(dirLength);
        uint32_t storedDirCrc = getLE32(dir + 8);
        putLE32(dir + 8, 0);
        uint32_t dirCrc = calcCrc32(dir, dirLength);
        putLE32(dir + 8, storedDirCrc);
        if (dirCrc != storedDirCrc)
            refuse("damaged file: the directory does not match its CRC");
        stream.original(dirLength);
        dir = stream.peek(dirLength);
        for (uint32_t e = 0; e < located.dirCount; e++) {
            uint8_t *entry = dir + 16 + 16 * e;
            uint64_t unitAt = getLE64(entry);
            if (unitAt > oldSlotsEnd)
                putLE64(entry, uint64_t(int64_t(unitAt) + delta));
        }
        putLE32(dir + 8, 0);
        putLE32(dir + 8, calcCrc32(dir, dirLength));

        // The footer.
        stream.passTo(footerPos);
        uint8_t *newFooter = stream.peek(kFooterSize);
        if (memcmp(newFooter, footer, kFooterSize) != 0 || getLE32(newFooter + 16) != stream.oldCrc())
            refuse("damaged file: the stream CRC stored in the footer does not match");
        stream.original(kFooterSize);
        newFooter = stream.peek(kFooterSize);
        putLE64(newFooter + 8, uint64_t(int64_t(footerPos) + delta));
        putLE32(newFooter + 16, stream.crc());
        putLE32(newFooter + 28, 0);
        putLE32(newFooter + 28, calcCrc32(newFooter, kFooterSize));
        stream.finish();

        if (::fsync(tmp.fd) != 0)
            refuse("cannot sync the rewritten copy: %s", errnoText().c_str());
        const uint64_t newSize = uint64_t(int64_t(fileSize) + delta);
        checkWritten(tmp.fd, newSize, recordPos, out, uint64_t(int64_t(located.dirOffset) + delta), dirLength);
        if (fchmod(tmp.fd, st.st_mode & 07777) != 0)
            refuse("cannot set the rewritten copy's mode: %s", errnoText().c_str());
        if (fchown(tmp.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
            refuse("cannot set the rewritten copy's owner: %s", errnoText().c_str());
        if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0)
            refuse("cannot put the rewritten copy in place: %s", errnoText().c_str());
    } catch (...) {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        throw;
    }
    ::fsync(dirFd);
    outcome.result = SavPatchResult::Rewritten;
    outcome.delta = delta;
    return outcome;
}

} // namespace

SavPatchOutcome patchSavedState(int dirFd, const std::string &name, const std::string &find,
                                const std::string &replace)
{
    SavPatchOutcome outcome;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        outcome.error = "not a file name: " + name;
        return outcome;
    }
    OwnedFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) {
        outcome.error = "Unable to open file " + name + ": " + errnoText();
        return outcome;
    }
    try {
        return patchOpenFile(dirFd, name, fd.fd, find, replace);
    } catch (const Failure &f) {
        outcome.result = SavPatchResult::Refused;
        outcome.error = f.text;
    } catch (const std::bad_alloc &) {
        outcome.result = SavPatchResult::Refused;
        outcome.error = "out of memory";
    }
    return outcome;
}

bool VBoxSearchAndReplace(const std::string &path, const std::string &find, const std::string &replace)
{
    VLOG("VBoxSearchAndReplace '%s'->'%s' for %s", find.c_str(), replace.c_str(), path.c_str());
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        VLOG("ERROR: parseVBoxSavFile: Unable to open file %s: %s", path.c_str(), errnoText().c_str());
        return false;
    }
    SavPatchOutcome outcome = patchSavedState(dir.fd, name, find, replace);
    if (outcome.result == SavPatchResult::Refused) {
        VLOG("ERROR: VBoxSearchAndReplace: %s: %s; left unchanged", path.c_str(), outcome.error.c_str());
        return false;
    }
    return true;
}
