// Big-endian XDR items at a position in a byte buffer, and the NFS and ONC RPC
// records built from them.
//
// Every reader takes the buffer, the position (advanced past the item on
// success) and the buffer's length; it never looks at a byte at or beyond that
// length. When the item does not fit, it answers false (or the failure value
// named) and leaves the position and its output alone. Every writer takes the
// buffer's capacity instead and fails the same way rather than write past it.
#pragma once

#include "NFSFileAttrib.h"
#include "NFSSetAttrib.h"

#include <cstdint>
#include <vector>

// Version 3 weak cache consistency attributes.
struct NFSWccAttr {
    uint64_t size = 0;
    NFSTime mtime;
    NFSTime ctime;
};

// RPC program numbers that the headers care about.
constexpr uint32_t kRpcProgramNfs = 100003;
constexpr uint32_t kRpcProgramMount = 100005;

// The failure value of the file-handle readers.
constexpr uint32_t kXdrBadHandle = 0xFFFFFFFFu;

// Integers.
bool xdrGetUint32(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &out);
bool xdrGetUint64(const uint8_t *buffer, uint32_t &position, uint32_t length, uint64_t &out);
bool xdrPutUint32(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t value);
bool xdrPutUint64(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint64_t value);

// A u32 byte count n, n bytes, zero padding to a multiple of 4.
// Copies min(n, outCapacity - 1) bytes and a NUL into out and moves the
// position past the whole padded string. True when n < outCapacity; false when
// the text was cut (*cut set true when given), or when the padded string does
// not fit in the buffer (*cut set false; position and out unchanged).
bool xdrGetString(const uint8_t *buffer, uint32_t &position, uint32_t length, char *out, uint32_t outCapacity,
                  bool *cut = nullptr);
// strlen(text) as the count, the bytes, zero padding.
bool xdrPutString(uint8_t *buffer, uint32_t &position, uint32_t capacity, const char *text);

// AUTH_NULL: flavor 0, length 0.
bool xdrPutNullAuth(uint8_t *buffer, uint32_t &position, uint32_t capacity);
// Skips a whole opaque_auth: flavor, length, padded body.
bool xdrSkipAuth(const uint8_t *buffer, uint32_t &position, uint32_t length);

// ONC RPC headers.
// xid, CALL, RPC version 2, program, program version (1 for MOUNT, else 2),
// procedure, AUTH_NULL credential and verifier.
bool xdrPutCallHeader(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t xid, uint32_t program,
                      uint32_t procedure);
// xid, REPLY, MSG_ACCEPTED, AUTH_NULL verifier, SUCCESS.
bool xdrPutReplyHeader(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t xid);
// Reads xid, message type, reply status, verifier and accept status; true only
// for an accepted, successful reply. The xid is stored whenever its word fits;
// the position moves past the header whenever the whole header fits.
bool xdrParseReplyHeader(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &xid);
// The transaction id: the word at the position.
bool xdrGetXid(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &xid);

// NFS file handles: 14 zero bytes, the u32 id, 14 zero bytes (version 3 with a
// leading length word of 32). The readers answer the id, or kXdrBadHandle when
// a padding byte is not zero, the version 3 length is not 32 or the handle does
// not fit; after kXdrBadHandle the position is unchanged.
bool xdrPutFileHandleV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t id);
bool xdrPutFileHandleV3(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t id);
uint32_t xdrGetFileHandleV2(const uint8_t *buffer, uint32_t &position, uint32_t length);
// Appends a version 2 handle (the 32 bytes) to a growing call.
void xdrAppendFileHandleV2(std::vector<uint8_t> &out, uint32_t id);
uint32_t xdrGetFileHandleV3(const uint8_t *buffer, uint32_t &position, uint32_t length);

// Times. Version 2 carries microseconds, version 3 nanoseconds.
bool xdrPutTime(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSTime &time);
bool xdrGetTimeV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSTime &out);
bool xdrPutTimeRaw(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSTime &time);
bool xdrGetTime(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSTime &out);

// Attributes. Version 2 fattr (size, fsid, fileid cut to 32 bits); the reader
// widens them and leaves the version 3 fields of out as they were.
bool xdrPutFileAttribV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &attributes);
bool xdrGetFileAttribV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSFileAttrib &out);
// Version 3 fattr3, preceded by TRUE when withFlag.
bool xdrPutFileAttribV3(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &attributes,
                        bool withFlag);
bool xdrPutPostOpAttr(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &attributes);
// Version 3 wcc_attr, preceded by TRUE when withFlag.
bool xdrPutWccAttr(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSWccAttr &wcc, bool withFlag);

// Attributes to set. Version 2 sattr: all-ones words pass through as they are;
// the reader turns a size of 0xFFFFFFFF into the 64-bit "unset".
bool xdrPutSetAttribV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSSetAttrib &attributes);
bool xdrGetSetAttribV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSSetAttrib &out);
// Version 3 sattr3: a value follows its boolean only when that is TRUE (1);
// a time is taken only for SET_TO_CLIENT_TIME (2). Fields not set are "unset".
bool xdrGetSetAttribV3(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSSetAttrib &out);
