// One handle of the repository file system (a directory, a file or a symbolic
// link) in memory: the 64-bit id, the attribute block and the kind's content,
// read from and written to one encrypted 128-byte handle record.
//
// Plain record (127 bytes, big-endian): 4 raw tag bytes ("TXDH", "TXFH",
// "TXSL"), u16 version 256, u32 header word, the 31-byte attribute block, the
// kind's tail, random fill up to 127. Stored record: the plain record packed
// with flags 0x42 (AES-256-CBC, no compression) and the metadata domain's
// second key; the packed block's 4-byte header (42 00 00 80) is not stored,
// leaving exactly 128 bytes of ciphertext.
//
// Entries have no lock of their own: the file system's mutex covers every call.
#pragma once

#include "HandleAttrib.h"
#include "StoreDescID.h"

#include <array>
#include <bit>
#include <cstdint>
#include <list>
#include <string>

class BufferedReader;
class BufferedWriter;
class ChunkTree;
class NodeCache;
class SyncIF;
struct EncryptionDomain;

// A record tag as the 32-bit number of its four bytes in memory order.
constexpr uint32_t makeHandleTag(char a, char b, char c, char d)
{
    return std::bit_cast<uint32_t>(std::array<char, 4>{a, b, c, d});
}

class HandleEntry {
public:
    static constexpr int kPlainRecordSize = 127;
    static constexpr int kStoredRecordSize = 128;
    static constexpr int kHeaderSize = 41;         // tag + version + header word + attributes
    static constexpr int kMaxRecordBody = 124;      // longest header + tail the kinds produce
    static constexpr uint16_t kRecordVersion = 256;
    static constexpr uint8_t kRecordFlags = 0x42;   // AES-256, no compression, refuse plain blocks
    static constexpr uint32_t kCurrentRev = 0xFFFFFFFFu;

    // Kind tags: the 32-bit number of the four tag bytes in memory order.
    static constexpr uint32_t kTagDir = makeHandleTag('T', 'X', 'D', 'H');
    static constexpr uint32_t kTagFile = makeHandleTag('T', 'X', 'F', 'H');
    static constexpr uint32_t kTagSymlink = makeHandleTag('T', 'X', 'S', 'L');

    // Sets the fields given; both flags false, header word 0, revision -1,
    // attributes zero (the caller sets them from a record or with init).
    HandleEntry(SyncIF *store, uint64_t handle, EncryptionDomain *dataDomain, EncryptionDomain *metaDomain,
                NodeCache *cache);
    HandleEntry(const HandleEntry &) = delete;
    HandleEntry &operator=(const HandleEntry &) = delete;

    // ---- Virtual slots, in this order ----
    // 0: the kind's tag (0 for the base).
    virtual uint32_t getType();
    // 1, 2: the kind's record tail; 0 or -1.
    virtual int readTail(BufferedReader &in);
    virtual int writeTail(BufferedWriter &out);
    // 3: writes the record when dirty and writable (kinds first write their
    // content trees). The result is reliable:
    //   true  - nothing needed writing, or the record (and tree) reached the
    //           store; the entry is clean (read-only entries: always true,
    //           nothing is written).
    //   false - the record or its tree was NOT written; the entry stays dirty
    //           and keeps every change, so a later flush tries again. An owner
    //           that drops entries (cache eviction) must keep a dirty entry
    //           whose flush failed instead of deleting it, or the changes are lost.
    virtual bool flush();
    // 4: the kind's close (base: true).
    virtual bool close();
    // 5: attributes in NFS form (fileid is left 0 for the caller).
    virtual void getAttr(NFSFileAttrib *out);
    // 6: releases the kind's content tree (every chunk reference); true when
    // there is none.
    virtual bool deleteContainer();
    // 7: appends the chunk ids of the content tree; true and nothing without one.
    virtual bool listChunks(std::list<StoreDescID> *out);
    virtual ~HandleEntry();

    // The entry of a handle at revID (-1: current) or a particular stored copy
    // (timestamp != 0), or null when the store refuses, the record is not 128
    // bytes, does not unpack with the metadata domain's key, is not AES-256,
    // has an unknown tag, a wrong version or a bad tail. Entries opened at an
    // older revision or for a particular copy are read-only.
    static HandleEntry *open(SyncIF *store, uint64_t handle, EncryptionDomain *dataDomain,
                             EncryptionDomain *metaDomain, NodeCache *cache, uint32_t revID, uint64_t timestamp);

    // Packs 127 plain bytes into the 128 stored bytes; false (logged) when the
    // block header is not 42 00 00 80.
    static bool internalPackHandle(const uint8_t *plain127, uint8_t *stored128, const EncryptionDomain *domain);
    // The reverse; true only for AES-256 blocks that give exactly 127 bytes.
    static bool unpackHandle(const uint8_t *stored128, uint8_t *plain127, const EncryptionDomain *domain);
    // A file record's content-tree root (mask removed); false for other kinds
    // or records too short to hold it.
    static bool getFileKeys(uint64_t handle, const uint8_t *plain, int length, uint8_t *hash32, uint8_t *key32);
    // Rewrites a file record's root hash and key in place (masked), leaving
    // the rest (random fill included) unchanged; false for other kinds.
    static bool replaceFileKeys(uint64_t handle, uint8_t *plain, int length, const uint8_t *hash32,
                                const uint8_t *key32);
    // XORs the handle-id mask into (or out of) a hash and key: hash byte k
    // (0..3) with bits 32+8k..39+8k of the id, key byte k with bits 8k..8k+7.
    static void applyHandleMask(uint64_t handle, uint8_t *hash32, uint8_t *key32);

    // Record header: tag, version 256, header word, attributes. readHeader
    // returns the tag, or -1 (short input or another version).
    int64_t readHeader(BufferedReader &in);
    int writeHeader(BufferedWriter &out);
    // Header then tail; 0 or -1.
    int readRecord(BufferedReader &in);
    int writeRecord(BufferedWriter &out);
    // The stored 128 bytes of the current state (header, tail, random fill,
    // packed); false (logged) when the body exceeds 127 bytes, the tail fails
    // or packing fails. Writes nothing to the store.
    bool makeStoredRecord(uint8_t *stored128);

    void markDirty() { dirty = true; }
    bool isDirty() const { return dirty; }
    bool isReadOnly() const { return readOnly; }
    bool isDirectory() { return getType() == kTagDir; }
    bool isFile() { return getType() == kTagFile; }
    bool isSymlink() { return getType() == kTagSymlink; }

    // Copies what a new entry takes from its parent directory: store, domains,
    // node cache, revision, read-only flag and header word.
    void takeParentSettings(const HandleEntry &parent);

    // ---- Fields (public: the file system sets them directly) ----
    uint32_t headerWord = 0; // kept as found; a new object takes its parent's
    uint64_t handleID;
    SyncIF *store;
    EncryptionDomain *dataDomain; // file contents
    EncryptionDomain *metaDomain; // records, listings, long link targets (flags 0x42)
    std::string path;             // how the entry was reached (informational)
    HandleAttrib attr;
    NodeCache *nodeCache;
    uint32_t revID = kCurrentRev;
    bool readOnly = false;
    bool dirty = false;

protected:
    // Base flush: the record only (the kinds write their trees first).
    bool flushRecord();
    // deleteContainer of a kind that owns `tree`: resets it (dropping its
    // chunks) and deletes it; false, and the tree kept, when the reset fails.
    static bool discardTree(ChunkTree *&tree);
};
