/*
 * Turns handle records into entries and back. open reads a stored record, unpacks it with the
 * metadata domain's second key, parses the header to learn the kind, and lets an entry of that
 * kind read its own tail. Going out, flushRecord has makeStoredRecord write header and tail, fill
 * up with random bytes and encrypt, then sends the result to the store. The static key helpers
 * work on plain record bytes without building an entry.
 */
#include "HandleEntry.h"

#include "BufferedMemReader.h"
#include "BufferedMemWriter.h"
#include "BufferedReader.h"
#include "BufferedWriter.h"
#include "ChunkTree.h"
#include "DirEntry.h"
#include "EncryptionDomain.h"
#include "FileEntry.h"
#include "Log.h"
#include "PackedData.h"
#include "SymlinkEntry.h"
#include "SyncIF.h"
#include "UnpackedData.h"

#include <cstring>
#include <openssl/rand.h>

namespace {

constexpr uint8_t kStoredHeader[4] = {0x42, 0x00, 0x00, 0x80};
// Room to build a record in: far more than any tail, so an oversized one is
// measured rather than cut.
constexpr int kBuildRoom = 512;

// Copies the bytes in memory order, the same way makeHandleTag builds its constants, so the
// comparison holds on either byte order.
uint32_t tagOf(const uint8_t *bytes)
{
    uint32_t tag;
    memcpy(&tag, bytes, 4);
    return tag;
}

} // namespace

HandleEntry::HandleEntry(SyncIF *storeIn, uint64_t handle, EncryptionDomain *data, EncryptionDomain *meta,
                         NodeCache *cache)
    : handleID(handle), store(storeIn), dataDomain(data), metaDomain(meta), nodeCache(cache)
{
}

HandleEntry::~HandleEntry() = default;

uint32_t HandleEntry::getType()
{
    return 0;
}

int HandleEntry::readTail(BufferedReader &)
{
    return 0;
}

int HandleEntry::writeTail(BufferedWriter &)
{
    return 0;
}

bool HandleEntry::flush()
{
    return flushRecord();
}

bool HandleEntry::close()
{
    return true;
}

void HandleEntry::getAttr(NFSFileAttrib *out)
{
    attr.toNFSFileAttrib(out);
}

bool HandleEntry::deleteContainer()
{
    return true;
}

bool HandleEntry::listChunks(std::list<StoreDescID> *)
{
    return true;
}

void HandleEntry::takeParentSettings(const HandleEntry &parent)
{
    store = parent.store;
    dataDomain = parent.dataDomain;
    metaDomain = parent.metaDomain;
    nodeCache = parent.nodeCache;
    revID = parent.revID;
    readOnly = parent.readOnly;
    headerWord = parent.headerWord;
}

// XOR undoes itself, so the same call masks and unmasks. For handle 0x1122334455667788 the first
// four hash bytes are XORed with 44 33 22 11 and the first four key bytes with 88 77 66 55; the
// other 28 bytes of each stay as they are.
void HandleEntry::applyHandleMask(uint64_t handle, uint8_t *hash32, uint8_t *key32)
{
    for (int k = 0; k < 4; k++) {
        hash32[k] ^= uint8_t(handle >> (32 + 8 * k));
        key32[k] ^= uint8_t(handle >> (8 * k));
    }
}

int64_t HandleEntry::readHeader(BufferedReader &in)
{
    uint8_t tag[4];
    uint16_t version;
    uint32_t word;
    if (in.read(tag, 4) != 4 || in.read16(version) != 0 || in.read32(word) != 0)
        return -1;
    if (version != kRecordVersion)
        return -1;
    HandleAttrib a;
    if (a.read(in) != 0)
        return -1;
    // Set only after the whole header has parsed, so a failed read changes nothing in the entry.
    headerWord = word;
    attr = a;
    // The wider return type keeps every 32-bit tag apart from the error: even 0xFFFFFFFF comes
    // back as a positive number and not as -1.
    return int64_t(tagOf(tag));
}

int HandleEntry::writeHeader(BufferedWriter &out)
{
    // The tag comes from the virtual getType. A plain HandleEntry would write tag 0, which open
    // does not accept.
    const uint32_t tag = getType();
    if (out.write(&tag, 4) != 4 || out.write16(kRecordVersion) != 0 || out.write32(headerWord) != 0)
        return -1;
    return attr.write(out);
}

int HandleEntry::readRecord(BufferedReader &in)
{
    if (readHeader(in) < 0)
        return -1;
    return readTail(in);
}

int HandleEntry::writeRecord(BufferedWriter &out)
{
    if (writeHeader(out) != 0)
        return -1;
    return writeTail(out);
}

bool HandleEntry::internalPackHandle(const uint8_t *plain127, uint8_t *stored128, const EncryptionDomain *domain)
{
    if (domain == nullptr)
        return false;
    PackedData packed;
    if (!packed.pack(plain127, kPlainRecordSize, *domain, kRecordFlags, true) || packed.blockLength < 4)
        return false;
    if (packed.block[0] != kStoredHeader[0]) {
        VLOG("ERROR: Incorrect pack mode for handle\n");
        return false;
    }
    // Byte 3 must be 0x80, which is 128, and the whole block 4 + 128 = 132 bytes. unpackHandle
    // puts this header back from a constant, so a block with any other header could not be read
    // again once its header is dropped.
    if (packed.block[1] != 0 || packed.block[2] != 0 || packed.block[3] != kStoredHeader[3] ||
        packed.blockLength != 4 + kStoredRecordSize) {
        VLOG("ERROR: Incorrect pack size for handle - got %d\n", int(packed.block[3]));
        return false;
    }
    memcpy(stored128, packed.block + 4, kStoredRecordSize);
    return true;
}

bool HandleEntry::unpackHandle(const uint8_t *stored128, uint8_t *plain127, const EncryptionDomain *domain)
{
    if (domain == nullptr)
        return false;
    uint8_t block[4 + kStoredRecordSize];
    // The header is not stored, so it is rebuilt in front of the ciphertext before unpacking.
    memcpy(block, kStoredHeader, 4);
    memcpy(block + 4, stored128, kStoredRecordSize);
    UnpackedData plain;
    const int flags = plain.unpack(block, sizeof(block), *domain, domain->secondKey);
    if (flags < 0 || (flags & 3) != 2 || plain.length != uint32_t(kPlainRecordSize))
        return false;
    memcpy(plain127, plain.data, kPlainRecordSize);
    return true;
}

namespace {

// A file record's tag and version; the offset of its tail or -1.
int fileTailOffset(const uint8_t *plain, int length)
{
    // A file record needs 41 header bytes and 64 tail bytes, so anything under 105 is refused
    // before a byte is read.
    if (plain == nullptr || length < HandleEntry::kHeaderSize + FileEntry::kTailSize)
        return -1;
    if (tagOf(plain) != HandleEntry::kTagFile)
        return -1;
    if (((plain[4] << 8) | plain[5]) != HandleEntry::kRecordVersion)
        return -1;
    return HandleEntry::kHeaderSize;
}

} // namespace

bool HandleEntry::getFileKeys(uint64_t handle, const uint8_t *plain, int length, uint8_t *hash32, uint8_t *key32)
{
    const int at = fileTailOffset(plain, length);
    if (at < 0)
        return false;
    memcpy(hash32, plain + at, 32);
    memcpy(key32, plain + at + 32, 32);
    applyHandleMask(handle, hash32, key32);
    return true;
}

bool HandleEntry::replaceFileKeys(uint64_t handle, uint8_t *plain, int length, const uint8_t *hash32,
                                  const uint8_t *key32)
{
    const int at = fileTailOffset(plain, length);
    if (at < 0)
        return false;
    // The mask is applied to copies, so the caller's hash and key stay unmasked.
    uint8_t hash[32], key[32];
    memcpy(hash, hash32, 32);
    memcpy(key, key32, 32);
    applyHandleMask(handle, hash, key);
    memcpy(plain + at, hash, 32);
    memcpy(plain + at + 32, key, 32);
    return true;
}

bool HandleEntry::makeStoredRecord(uint8_t *stored128)
{
    uint8_t plain[kBuildRoom];
    BufferedMemWriter out(plain, sizeof(plain));
    if (writeRecord(out) != 0)
        return false;
    const int length = out.written();
    // Checked before the fill, because the fill length is the difference and must not be negative.
    if (length > kPlainRecordSize) {
        VLOG("ERROR: handle too large - expected %d bytes, got %d bytes", kPlainRecordSize, length);
        return false;
    }
    // A file record takes 41 + 64 = 105 bytes, so 22 random bytes follow. Readers stop at the end
    // of the tail and never look at them.
    if (length < kPlainRecordSize && RAND_bytes(plain + length, kPlainRecordSize - length) != 1) {
        VLOG("ERROR: no random bytes for the handle record\n");
        return false;
    }
    return internalPackHandle(plain, stored128, metaDomain);
}

bool HandleEntry::flushRecord()
{
    // A read-only entry reports success even when it is marked dirty, and the mark stays.
    if (!dirty || readOnly)
        return true;
    if (store == nullptr)
        return false;
    uint8_t stored[kStoredRecordSize];
    if (!makeStoredRecord(stored))
        return false;
    if (!store->awriteHandleReq(handleID, stored, kStoredRecordSize, kCurrentRev, 0))
        return false;
    if (!store->awriteHandleRsp(handleID, kCurrentRev))
        return false;
    // Cleared only after the store has confirmed the write, so a failure at any earlier step
    // leaves the entry dirty for another try.
    dirty = false;
    return true;
}

HandleEntry *HandleEntry::open(SyncIF *store, uint64_t handle, EncryptionDomain *dataDomain,
                               EncryptionDomain *metaDomain, NodeCache *cache, uint32_t revID, uint64_t timestamp)
{
    if (store == nullptr || metaDomain == nullptr)
        return nullptr;
    if (!store->areadHandleReq(handle, kCurrentRev, 0))
        return nullptr;
    uint8_t buffer[4 + kStoredRecordSize];
    uint32_t length = 0;
    // The ciphertext is read in behind four free bytes, where the block header is then filled in
    // without copying.
    if (!store->readHandle(handle, buffer + 4, kStoredRecordSize, &length, revID, nullptr, timestamp))
        return nullptr;
    buffer[0] = kStoredHeader[0];
    buffer[1] = 0;
    buffer[2] = 0;
    buffer[3] = uint8_t(length);
    if (length != uint32_t(kStoredRecordSize)) {
        VLOG("ERROR: Expected handle with size %d got size %d\n", kStoredRecordSize, int(length));
        return nullptr;
    }
    UnpackedData plain;
    const int flags = plain.unpack(buffer, sizeof(buffer), *metaDomain, metaDomain->secondKey);
    if (flags < 0 || (flags & 3) != 2)
        return nullptr;

    BufferedMemReader in(plain.data, int(plain.length));
    // The kind is unknown until the tag is read, so a temporary base entry parses the header. The
    // reader then stands at the tail, where the real entry's readTail continues.
    HandleEntry probe(store, handle, dataDomain, metaDomain, cache);
    const int64_t tag = probe.readHeader(in);
    if (tag < 0)
        return nullptr;
    HandleEntry *entry = nullptr;
    switch (uint32_t(tag)) {
    case kTagDir: entry = new DirEntry(store, handle, dataDomain, metaDomain, cache); break;
    case kTagFile: entry = new FileEntry(store, handle, dataDomain, metaDomain, cache); break;
    case kTagSymlink: entry = new SymlinkEntry(store, handle, dataDomain, metaDomain, cache); break;
    default: return nullptr;
    }
    entry->headerWord = probe.headerWord;
    entry->attr = probe.attr;
    entry->revID = revID;
    // Only the current revision with timestamp 0 is writable; asking for the current revision with
    // another timestamp still gives a read-only entry.
    entry->readOnly = !(revID == kCurrentRev && timestamp == 0);
    if (entry->readTail(in) != 0) {
        delete entry;
        return nullptr;
    }
    return entry;
}

// The pointer is passed by reference so that the owner's field becomes null with the deletion. A
// later call then finds no tree and returns true.
bool HandleEntry::discardTree(ChunkTree *&tree)
{
    if (tree != nullptr) {
        if (!tree->reset())
            return false;
        delete tree;
        tree = nullptr;
    }
    return true;
}
