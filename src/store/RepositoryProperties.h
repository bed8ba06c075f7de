// Persistent state of one repository folder that is not chunk or handle data:
//
// ".repository"  128-byte header, mapped and changed in place (big-endian):
//     0 magic "TXRP"          4 version 01 00       6 data-block flags ever used
//     7 current data flags    8 current revision   12 closed revision
//    16 oldest revision      20 sync-interval start 24 sync-interval end
//    28 bit 0: checkpoint open                      32 capacity
//    40 reserved (preserved) 56 logical size at the last closed revision
//    64 logical size reported by the other replica  72 logical size
//    80 unreferenced bytes   88 referenced bytes    96 free bytes
//    other bytes zero
// ".salt"        16 raw bytes from which the account's keys are derived
// ".marker"      the revision-checksum chain: record r (12 bytes at 12 x r) is
//                marker, timestamp, checksum, where checksum(r) is the CRC-32 of
//                checksum(r - 1), marker(r), timestamp(r), all big-endian.
//
// A read-write object holds an exclusive flock on ".repository" from the
// moment it maps the header until it is destroyed: a second read-write open of
// the folder, by another process or another object of this one, finds it held
// and stays without header (inUseBy() then says by whom), having changed
// nothing. Read-only objects take no lock.
//
// The chunk index and the handle store update header fields directly through
// the accessors below; every setter marks the header dirty. Without a mapped
// header the getters answer 0 and the setters do nothing. No locking inside.
#pragma once

#include "MmapRW.h"
#include "RepositoryStruct.h"

#include <cstdint>
#include <string>

class LocalClientFS;

class RepositoryProperties {
public:
    static constexpr uint32_t kHeaderSize = 128;
    static constexpr uint32_t kSaltSize = 16;
    static constexpr uint32_t kMarkerRecordSize = 12;
    static constexpr uint64_t kMaxLogicalSize = 0x7fffffffffffffffull;
    static constexpr uint8_t kDefaultFlags = 0x80; // zlib compression, no cipher

    // Maps root/.repository (created with defaults when missing or short),
    // computes the capacity and reads .salt when it holds 16 bytes. The folder
    // is not owned. When the header cannot be mapped the error is logged and
    // the object stays without header.
    // With `readOnly` the header must exist; it is mapped privately, nothing
    // is ever written to the folder and every writing operation answers false.
    explicit RepositoryProperties(LocalClientFS *clientFS, bool readOnly = false);
    bool isReadOnly() const { return readOnly_; }
    ~RepositoryProperties();
    RepositoryProperties(const RepositoryProperties &) = delete;
    RepositoryProperties &operator=(const RepositoryProperties &) = delete;

    // After a read-write open found the repository locked: the holder's
    // process id, or 0 when it cannot be told. -1 when not refused for that.
    int inUseBy() const { return inUseBy_; }

    // Maps the header if not yet mapped (false with errno when that fails),
    // recomputes the capacity, fsyncs the header and reads .salt again.
    bool load(LocalClientFS *clientFS);
    // fsync of the header: false when it failed.
    bool save();

    // Keeps the salt and writes it to .salt (created, truncated, mode 0777).
    // True when all 16 bytes were written and the file closed.
    bool setSalt(const uint8_t *salt16);
    // Copies the salt when one is loaded.
    bool getSalt(uint8_t *salt16) const;
    bool isSaltLoaded() const { return saltLoaded_; }

    void getRepositoryStruct(RepositoryStruct *out) const;

    // Revision-checksum records. A revision above both the closed revision and
    // the sync-interval end is refused. Revision 0 reads as three zeros.
    bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum);
    bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum);

    // Ends the current revision: outside a sync interval the closed revision
    // and its logical size follow the current ones; the checkpoint bit is
    // cleared and the header fsynced; then the revision's checksum record is
    // chained to the previous one and written. True when the record was written.
    bool closeCurCheckpoint();

    // The header starts with the magic / write the magic and fsync.
    bool isValid() const;
    bool setValid();

    bool hasHeader() const { return header_.isMapped(); }
    // The header was created by this object.
    bool isCreated() const { return created_; }
    const std::string &rootPath() const { return root_; }
    uint64_t getMaxLogicalSize() const { return maxLogicalSize_; }
    // The mapping of ".repository" (the owner unmaps it when the store closes).
    MmapRW &headerFile() { return header_; }
    // fsync of the header: 0 or -1 with errno.
    int syncHeader() { return header_.isMapped() ? header_.sync() : 0; }

    // Header fields, host order in and out.
    uint16_t getVersionID() const { return get16(4); }
    uint8_t getUsedFlags() const { return get8(6); }
    void setUsedFlags(uint8_t flags) { set8(6, flags); }
    uint8_t getDataFlags() const { return get8(7); }
    void setDataFlags(uint8_t flags) { set8(7, flags); }
    uint32_t getCurRevID() const { return get32(8); }
    void setCurRevID(uint32_t rev) { set32(8, rev); }
    uint32_t getClosedRevID() const { return get32(12); }
    void setClosedRevID(uint32_t rev) { set32(12, rev); }
    uint32_t getOldestRevID() const { return get32(16); }
    void setOldestRevID(uint32_t rev) { set32(16, rev); }
    uint32_t getSyncStartRevID() const { return get32(20); }
    void setSyncStartRevID(uint32_t rev) { set32(20, rev); }
    uint32_t getSyncEndRevID() const { return get32(24); }
    void setSyncEndRevID(uint32_t rev) { set32(24, rev); }
    // A sync interval is recorded when start or end is not 0.
    bool hasSyncInterval() const { return getSyncStartRevID() != 0 || getSyncEndRevID() != 0; }
    bool isCheckpointOpen() const { return (get8(28) & 1) != 0; }
    void setCheckpointOpen(bool open) { set8(28, uint8_t((get8(28) & ~1u) | (open ? 1u : 0u))); }
    uint64_t getCapacity() const { return get64(32); }
    void setCapacity(uint64_t bytes) { set64(32, bytes); }
    uint64_t getReserved() const { return get64(40); }
    void setReserved(uint64_t value) { set64(40, value); }
    uint64_t getClosedLogicalSize() const { return get64(56); }
    void setClosedLogicalSize(uint64_t bytes) { set64(56, bytes); }
    uint64_t getSyncLogicalSize() const { return get64(64); }
    void setSyncLogicalSize(uint64_t bytes) { set64(64, bytes); }
    uint64_t getLogicalSize() const { return get64(72); }
    void setLogicalSize(uint64_t bytes) { set64(72, bytes); }
    uint64_t getUnreferencedBytes() const { return get64(80); }
    void setUnreferencedBytes(uint64_t bytes) { set64(80, bytes); }
    uint64_t getReferencedBytes() const { return get64(88); }
    void setReferencedBytes(uint64_t bytes) { set64(88, bytes); }
    uint64_t getFreeBytes() const { return get64(96); }
    void setFreeBytes(uint64_t bytes) { set64(96, bytes); }

private:
    bool mapHeader();
    // Takes the exclusive lock on the header file (created when missing);
    // false with errno EBUSY and inUseBy_ set when another open holds it.
    bool lockHeader(const std::string &path);
    void computeCapacity(const char *caller);
    void readSalt();
    uint32_t newMarker();

    const uint8_t *field(uint32_t offset, uint32_t width) const;
    uint8_t *mutableField(uint32_t offset, uint32_t width);
    uint8_t get8(uint32_t offset) const;
    uint16_t get16(uint32_t offset) const;
    uint32_t get32(uint32_t offset) const;
    uint64_t get64(uint32_t offset) const;
    void set8(uint32_t offset, uint8_t value);
    void set32(uint32_t offset, uint32_t value);
    void set64(uint32_t offset, uint64_t value);

    bool created_ = false;
    bool readOnly_ = false;
    std::string root_;
    uint8_t salt_[kSaltSize] = {};
    bool saltLoaded_ = false;
    uint64_t maxLogicalSize_ = kMaxLogicalSize;
    LocalClientFS *clientFS_ = nullptr;
    MmapRW header_;
    int lockFd_ = -1;
    int inUseBy_ = -1;
};
