/*
 * Maps the ".repository" header of a folder and keeps its 16-byte salt and its chain of revision
 * checksums. The constructor and load() both go through mapHeader(), which for a read-write object
 * takes the flock before it maps the header; only then are capacity and salt filled in. Header
 * values pass through field() and mutableField(), which check the mapping and the bounds, so the
 * accessors can be called without a header too. closeCurCheckpoint() builds on this: it moves the
 * closed revision in the header, then writes a checksum record that setRevChecksum() accepts only
 * within the bounds stored there.
 */
#include "RepositoryProperties.h"

#include "BigEndian.h"
#include "BufferedFileReader.h"
#include "BufferedFileWriter.h"
#include "ClientFile.h"
#include "Crc32.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "NFSFileAttrib.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/rand.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

const char kHeaderName[] = ".repository";
const char kSaltName[] = ".salt";
const char kMarkerName[] = ".marker";
const uint8_t kMagic[4] = {'T', 'X', 'R', 'P'};

// The process holding a flock on the file of `st`, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"), or 0 when not found.
int flockHolder(const struct stat &st)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    char device[64];
    // Same form as the sixth word of a lock line: device 8:1 with inode 5678 becomes "08:01:5678",
    // so a plain string comparison finds the file.
    snprintf(device, sizeof(device), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             (unsigned long long)st.st_ino);
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        if (!(words >> number >> kind >> mode >> access >> pid >> where))
            continue;
        // A process still waiting for a lock is listed with "->" before the kind, so that lands in
        // `kind` and the line does not match; the holder's line does.
        if (kind == "FLOCK" && where == device)
            return atoi(pid.c_str());
    }
    return 0;
}

} // namespace

namespace {

// False (with a log line and errno EINVAL) when `name` exists beneath the
// folder as something other than a regular file (a FIFO, a device, a folder).
bool regularOrAbsent(LocalClientFS *fs, const std::string &root, const char *name)
{
    std::unique_ptr<NFSFileAttrib> attr(fs->getAttr(name));
    if (!attr || attr->type == 1)
        return true;
    VLOG("ERROR: %s/%s is not a regular file\n", root.c_str(), name);
    errno = EINVAL;
    return false;
}

} // namespace

RepositoryProperties::~RepositoryProperties()
{
    // The mapping goes before the lock, so no other read-write open can take the folder while this
    // object still has the header mapped.
    header_.unmap();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool RepositoryProperties::lockHeader(const std::string &path)
{
    // An flock belongs to one open of the file, so opening it again here would be refused by this
    // object's own lock.
    if (lockFd_ >= 0)
        return true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0700);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = err;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            // The holder's pid or 0, and no longer -1: mapHeader() takes a value from 0 up as
            // "refused by another holder" and stops there.
            inUseBy_ = flockHolder(st);
            if (inUseBy_ > 0)
                VLOG("ERROR: repository is in use by process %d (%s)", inUseBy_, root_.c_str());
            else
                VLOG("ERROR: repository is in use by another process (%s)", root_.c_str());
            err = EBUSY;
        }
        ::close(fd);
        errno = err;
        return false;
    }
    lockFd_ = fd;
    return true;
}

RepositoryProperties::RepositoryProperties(LocalClientFS *clientFS, bool readOnly)
    : readOnly_(readOnly), root_(clientFS ? clientFS->root() : std::string()), clientFS_(clientFS)
{
    if (!mapHeader())
        return;
    computeCapacity("RepositoryProperties");
    maxLogicalSize_ = kMaxLogicalSize;
    readSalt();
}

bool RepositoryProperties::load(LocalClientFS *clientFS)
{
    if (clientFS) {
        clientFS_ = clientFS;
        root_ = clientFS->root();
    }
    if (!header_.isMapped() && !mapHeader())
        return false;
    computeCapacity("load");
    header_.sync();
    readSalt();
    return true;
}

bool RepositoryProperties::save()
{
    return syncHeader() == 0;
}

bool RepositoryProperties::mapHeader()
{
    if (!clientFS_) {
        errno = EINVAL;
        return false;
    }
    std::string path = root_ + "/" + kHeaderName;
    if (readOnly_) {
        int err = header_.openReadOnly(path.c_str());
        // A read-only object may not grow the file, so a header under 128 bytes is refused instead
        // of being filled with defaults.
        if (err == 0 && header_.length() < kHeaderSize) {
            header_.unmap();
            err = EINVAL;
        }
        if (err != 0) {
            VLOG("ERROR: Unable to open file %s\n", path.c_str());
            errno = err > 0 ? err : EBUSY;
            return false;
        }
        return true;
    }
    // The lock comes first: nothing is created or changed under another open.
    bool locked = lockHeader(path);
    if (!locked && inUseBy_ >= 0)
        return false;
    bool grown = false;
    int err = locked ? header_.open(path.c_str(), true, false, kHeaderSize, &grown) : 0;
    if (!locked) {
        // The header cannot even be opened: let the mapping say why, as it
        // would without the lock; an open that works now still stops here.
        err = header_.open(path.c_str(), false, false, kHeaderSize, &grown);
        if (err == 0) {
            header_.unmap();
            err = EIO;
        }
    }
    if (err != 0) {
        VLOG("ERROR: Unable to open file %s\n", path.c_str());
        errno = err > 0 ? err : EBUSY;
        return false;
    }
    if (grown) {
        // Missing or short: a fresh header, whatever a short file held.
        uint8_t *h = header_.address();
        std::memset(h, 0, kHeaderSize);
        std::memcpy(h, kMagic, sizeof(kMagic));
        // Bytes 4 and 5 are read back big-endian by getVersionID() as 0x0100, that is 256.
        h[4] = 0x01;
        h[5] = 0x00;
        h[6] = kDefaultFlags;
        h[7] = kDefaultFlags;
        // The bytes were written straight through address(), past mutableField(), so the dirty
        // mark has to be set by hand.
        header_.setDirty();
        created_ = true;
    }
    return true;
}

// capacity = referenced bytes + 95 % of the space that unprivileged users may
// still take on the volume of the root folder. Without a free-space figure the
// referenced bytes alone are the capacity.
void RepositoryProperties::computeCapacity(const char *caller)
{
    double capacity = double(getReferencedBytes());
    struct statfs st;
    if (::statfs(root_.c_str(), &st) != 0) {
        VLOG("ERROR: RepositoryProperties::%s: statfs(%s) failed: %s", caller, root_.c_str(), strerror(errno));
    } else {
        // With 1,000,000,000 referenced bytes, 4096-byte blocks and 1,000,000 of them available:
        // 0.95 x 4,096,000,000 = 3,891,200,000, so the capacity becomes 4,891,200,000.
        capacity += 0.95 * (double(st.f_bsize) * double(st.f_bavail));
    }
    // Converting a double of 2^64 or more to uint64_t is undefined, and the literal rounds to
    // exactly 2^64 as a double, so such values are cut to UINT64_MAX first.
    setCapacity(capacity >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(capacity));
}

void RepositoryProperties::readSalt()
{
    if (!clientFS_)
        return;
    // O_NONBLOCK here and at every open of the repository's own files: a FIFO
    // or device put in a file's place is refused, never waited on.
    if (!regularOrAbsent(clientFS_, root_, kSaltName))
        return;
    ClientFile *file = clientFS_->open(kSaltName, O_RDONLY | O_NONBLOCK, 0);
    if (!file)
        return;
    // A local buffer, so that a short file leaves salt_ and saltLoaded_ as they were: a reload
    // never mixes old and new bytes.
    uint8_t buffer[kSaltSize];
    size_t got = 0;
    while (got < kSaltSize) {
        int n = file->read(buffer + got, kSaltSize - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    file->close();
    delete file;
    if (got == kSaltSize) {
        std::memcpy(salt_, buffer, kSaltSize);
        saltLoaded_ = true;
    }
}

bool RepositoryProperties::setSalt(const uint8_t *salt16)
{
    if (readOnly_)
        return false;
    std::memcpy(salt_, salt16, kSaltSize);
    if (!clientFS_)
        return false;
    ClientFile *file = clientFS_->open(kSaltName, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0777);
    if (!file)
        return false;
    size_t written = 0;
    while (written < kSaltSize) {
        int n = file->write(salt_ + written, kSaltSize - written);
        if (n <= 0)
            break;
        written += size_t(n);
    }
    bool closed = file->close() == 0;
    delete file;
    // Set even when the write fell short: salt_ already holds the new bytes, and the result alone
    // tells whether .salt holds them too.
    saltLoaded_ = true;
    return written == kSaltSize && closed;
}

bool RepositoryProperties::getSalt(uint8_t *salt16) const
{
    if (!saltLoaded_)
        return false;
    std::memcpy(salt16, salt_, kSaltSize);
    return true;
}

void RepositoryProperties::getRepositoryStruct(RepositoryStruct *out) const
{
    out->versionID = getVersionID();
    out->capacity = getCapacity();
    out->maxLogicalSize = maxLogicalSize_;
    out->dataFlags = getDataFlags();
    out->reserved = getReserved();
    out->usedFlags = getUsedFlags();
    out->logicalSize = getLogicalSize();
    out->referencedBytes = getReferencedBytes();
    out->unreferencedBytes = getUnreferencedBytes();
    out->freeBytes = getFreeBytes();
}

bool RepositoryProperties::setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum)
{
    if (readOnly_)
        return false;
    uint32_t closed = getClosedRevID();
    uint32_t syncEnd = getSyncEndRevID();
    // Either bound is enough. With closed = 7 and syncEnd = 0, revision 8 is refused; with syncEnd
    // = 10, revisions up to 10 pass, so records of a sync interval can be written before the
    // closed revision moves.
    if (revID > closed && revID > syncEnd) {
        VLOG("ERROR: RepositoryProperties::setRevChecksum Attempting to set revID above bounds - revID = %d, "
             "closedRevID = %d, syncEndID = %d\n",
             int(revID), int(closed), int(syncEnd));
        return false;
    }
    if (clientFS_ && !regularOrAbsent(clientFS_, root_, kMarkerName))
        return false;
    ClientFile *file = clientFS_ ? clientFS_->open(kMarkerName, O_RDWR | O_CREAT | O_NONBLOCK, 0700) : nullptr;
    if (!file) {
        VLOG("ERROR: RepositoryProperties::setRevChecksum unable to open marker file\n");
        return false;
    }
    // Widened before multiplying: revision 400,000,000 gives offset 4,800,000,000, which would
    // wrap in 32 bits.
    uint64_t offset = uint64_t(kMarkerRecordSize) * revID;
    if (file->lseek(offset, SEEK_SET) != offset) {
        VLOG("ERROR: RepositoryProperties::setRevChecksum unable to seek marker file\n");
        file->close();
        delete file;
        return false;
    }
    bool ok;
    {
        BufferedFileWriter writer(file);
        ok = writer.write32(marker) == 0 && writer.write32(timestamp) == 0 && writer.write32(checksum) == 0;
        // close() stands first so that it runs even after a failed write; its result counts as
        // well.
        ok = writer.close() == 0 && ok;
    }
    delete file;
    return ok;
}

bool RepositoryProperties::getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum)
{
    // The fixed start of the chain: revision 1 is sealed over a previous checksum of 0, and no
    // marker file has to exist for that.
    if (revID == 0) {
        *marker = 0;
        *timestamp = 0;
        *checksum = 0;
        return true;
    }
    uint32_t closed = getClosedRevID();
    uint32_t syncEnd = getSyncEndRevID();
    if (revID > closed && revID > syncEnd) {
        VLOG("ERROR: RepositoryProperties::getRevChecksum Attempting to set revID above bounds - revID = %d, "
             "closedRevID = %d, syncEndID = %d\n",
             int(revID), int(closed), int(syncEnd));
        return false;
    }
    if (clientFS_ && !regularOrAbsent(clientFS_, root_, kMarkerName))
        return false;
    ClientFile *file = clientFS_ ? clientFS_->open(kMarkerName, O_RDONLY | O_NONBLOCK, 0) : nullptr;
    if (!file) {
        VLOG("ERROR: RepositoryProperties::getRevChecksum unable to open marker file\n");
        return false;
    }
    uint64_t offset = uint64_t(kMarkerRecordSize) * revID;
    if (file->lseek(offset, SEEK_SET) != offset) {
        VLOG("ERROR: RepositoryProperties::getRevChecksum unable to seek marker file\n");
        file->close();
        delete file;
        return false;
    }
    bool ok;
    {
        BufferedFileReader reader(file);
        // Reading stops at the first failure, so after false some of the outputs may be filled and
        // others not.
        ok = reader.read32(*marker) == 0 && reader.read32(*timestamp) == 0 && reader.read32(*checksum) == 0;
        reader.close();
    }
    delete file;
    return ok;
}

// Markers only need to differ between revisions and replicas; they come from
// the system's random source, not from an unseeded rand().
uint32_t RepositoryProperties::newMarker()
{
    uint32_t marker = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&marker), sizeof(marker)) == 1)
        return marker;
    try {
        std::random_device device;
        return device();
    } catch (...) {
        // Seeded once, on the first call that gets here; the generator then runs on, so two
        // markers drawn in the same second come from different steps of it.
        static std::mt19937 fallback(uint32_t(time(nullptr)) ^ uint32_t(reinterpret_cast<uintptr_t>(&marker)));
        return fallback();
    }
}

bool RepositoryProperties::closeCurCheckpoint()
{
    if (readOnly_)
        return false;
    // Has to precede setRevChecksum(), which refuses revisions above the bounds: going from closed
    // = 7 to current = 8, record 8 is accepted only because closed is 8 by then. Inside a sync
    // interval the closed revision stays and the interval's end is the bound that counts.
    if (!hasSyncInterval()) {
        setClosedRevID(getCurRevID());
        setClosedLogicalSize(getLogicalSize());
    }
    setCheckpointOpen(false);
    // The header is flushed before the record is made; a false result further down therefore does
    // not reopen the revision.
    syncHeader();

    uint32_t rev = getCurRevID();
    if (rev == 0)
        return false; // record 0 is never written: nothing to seal
    uint32_t prevMarker = 0, prevTimestamp = 0, prevChecksum = 0;
    if (!getRevChecksum(rev - 1, &prevMarker, &prevTimestamp, &prevChecksum)) {
        VLOG("ERROR: Cannot find repository checksum at revID = %d\n", int(rev - 1));
        prevChecksum = 0;
    }
    uint32_t marker = newMarker();
    uint32_t timestamp = uint32_t(time(nullptr));
    uint8_t sealed[12];
    // The layout fixes the checksum: previous checksum in bytes 0-3, marker in 4-7, timestamp in
    // 8-11. With marker and timestamp unchanged, a different checksum(r - 1) gives a different
    // checksum(r), which is what links the records.
    storeBE32(sealed, prevChecksum);
    storeBE32(sealed + 4, marker);
    storeBE32(sealed + 8, timestamp);
    uint32_t checksum = calcCrc32(sealed, sizeof(sealed));
    if (!setRevChecksum(rev, marker, timestamp, checksum)) {
        VLOG("ERROR: Cannot write repository checksum at revID = %d\n", int(rev));
        return false;
    }
    return true;
}

bool RepositoryProperties::isValid() const
{
    const uint8_t *magic = field(0, 4);
    return magic && std::memcmp(magic, kMagic, sizeof(kMagic)) == 0;
}

bool RepositoryProperties::setValid()
{
    if (readOnly_)
        return false;
    uint8_t *magic = mutableField(0, 4);
    if (!magic)
        return false;
    std::memcpy(magic, kMagic, sizeof(kMagic));
    return header_.sync() == 0;
}

const uint8_t *RepositoryProperties::field(uint32_t offset, uint32_t width) const
{
    // A field must lie wholly inside the mapping: offset 96 with width 8 needs at least 104 bytes.
    // The pointer holds only as long as the header stays mapped.
    if (!header_.isMapped() || header_.length() < offset + width)
        return nullptr;
    return header_.address() + offset;
}

uint8_t *RepositoryProperties::mutableField(uint32_t offset, uint32_t width)
{
    if (!header_.isMapped() || header_.length() < offset + width)
        return nullptr;
    // Marked dirty on handing out the pointer, before the caller stores anything: write through it
    // at once, ahead of the next sync.
    header_.setDirty();
    return header_.address() + offset;
}

uint8_t RepositoryProperties::get8(uint32_t offset) const
{
    const uint8_t *p = field(offset, 1);
    return p ? *p : 0;
}

uint16_t RepositoryProperties::get16(uint32_t offset) const
{
    const uint8_t *p = field(offset, 2);
    return p ? loadBE16(p) : 0;
}

uint32_t RepositoryProperties::get32(uint32_t offset) const
{
    const uint8_t *p = field(offset, 4);
    return p ? loadBE32(p) : 0;
}

uint64_t RepositoryProperties::get64(uint32_t offset) const
{
    const uint8_t *p = field(offset, 8);
    return p ? loadBE64(p) : 0;
}

void RepositoryProperties::set8(uint32_t offset, uint8_t value)
{
    if (uint8_t *p = mutableField(offset, 1))
        *p = value;
}

void RepositoryProperties::set32(uint32_t offset, uint32_t value)
{
    if (uint8_t *p = mutableField(offset, 4))
        storeBE32(p, value);
}

void RepositoryProperties::set64(uint32_t offset, uint64_t value)
{
    // Without a header the value is dropped silently; code that must know checks hasHeader()
    // first.
    if (uint8_t *p = mutableField(offset, 8))
        storeBE64(p, value);
}
