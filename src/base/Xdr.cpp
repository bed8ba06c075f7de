/*
 * Encodes and decodes big-endian wire items at a caller-held position that moves only when a
 * commit is reached. Fixed-size writers test their whole size once with fits, then store through
 * Out, which checks nothing itself. Composite readers work on a Cursor copy of the position, whose
 * failure is sticky, and write that copy back at the end. The caller can therefore chain calls on
 * one position and stop at the first false. A new writer must keep its size constant equal to the
 * bytes it stores, because Out would run past the capacity otherwise.
 */
#include "Xdr.h"

#include "BigEndian.h"

#include <cstring>

namespace {

constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kAuthNull = 0;
constexpr uint32_t kTrue = 1;
constexpr uint32_t kSetToClientTime = 2;
constexpr uint32_t kHandleSize = 32;
// The id sits in the middle of the handle: 14 zero bytes + 4 id bytes + 14 zero bytes = 32, which
// must stay equal to kHandleSize.
constexpr uint32_t kHandlePad = 14;

// Whether n more bytes fit between position and end.
bool fits(uint32_t position, uint32_t end, uint64_t n)
{
    // Testing the order first keeps the unsigned subtraction from wrapping when position is
    // already beyond end. n is 64-bit so that a count from the wire plus its padding cannot wrap
    // either. With position 8 and end 12, n = 4 fits and n = 5 does not.
    return position <= end && uint64_t(end - position) >= n;
}

uint32_t padded(uint32_t n)
{
    // Bytes needed to reach the next multiple of 4. For n = 5, 4 - 1 gives 3; for n = 8, 4 - 0
    // gives 4, which the outer mask turns into 0.
    return (4 - (n & 3)) & 3;
}

// A read cursor over [buffer, buffer + length) that turns sticky-false as soon
// as an item does not fit; callers commit its position only when it stayed good.
struct Cursor {
    const uint8_t *buffer;
    uint32_t position;
    uint32_t length;
    bool good = true;

    bool need(uint64_t n)
    {
        // Once good is false it is never set again, so a small item after a failed large one is
        // refused too, even if it would fit.
        if (good && !fits(position, length, n))
            good = false;
        return good;
    }
    uint32_t u32()
    {
        // A failed read yields 0 and stays in place. Since 0 is also a valid value, callers must
        // look at good before they trust a result.
        if (!need(4))
            return 0;
        uint32_t v = loadBE32(buffer + position);
        position += 4;
        return v;
    }
    uint64_t u64()
    {
        if (!need(8))
            return 0;
        uint64_t v = loadBE64(buffer + position);
        position += 8;
        return v;
    }
    // The narrowing cast loses nothing, because need has shown that n is at most length -
    // position, a 32-bit value.
    void skip(uint64_t n)
    {
        if (need(n))
            position += uint32_t(n);
    }
};

// Unchecked stores for writers that have checked their whole size up front.
struct Out {
    uint8_t *buffer;
    uint32_t position;

    void u32(uint32_t v)
    {
        storeBE32(buffer + position, v);
        position += 4;
    }
    void u64(uint64_t v)
    {
        storeBE64(buffer + position, v);
        position += 8;
    }
    void zeros(uint32_t n)
    {
        memset(buffer + position, 0, n);
        position += n;
    }
    void timeV2(const NFSTime &t)
    {
        u32(t.seconds);
        // The division rounds down, so the part below a microsecond is lost: 1999 ns goes out as
        // 1.
        u32(t.nseconds / 1000);
    }
    void timeV3(const NFSTime &t)
    {
        u32(t.seconds);
        u32(t.nseconds);
    }
    void handle(uint32_t id)
    {
        zeros(kHandlePad);
        u32(id);
        zeros(kHandlePad);
    }
};

NFSTime readTimeV2(Cursor &in)
{
    NFSTime t;
    t.seconds = in.u32();
    t.nseconds = in.u32() * 1000u;
    return t;
}

NFSTime readTimeV3(Cursor &in)
{
    NFSTime t;
    t.seconds = in.u32();
    t.nseconds = in.u32();
    return t;
}

// The id of the 32 handle bytes at the cursor, or kXdrBadHandle.
uint32_t readHandle(Cursor &in)
{
    // The bytes below are read through a raw pointer, so the full 32 must be proved present first.
    if (!in.need(kHandleSize))
        return kXdrBadHandle;
    const uint8_t *p = in.buffer + in.position;
    for (uint32_t i = 0; i < kHandlePad; i++) {
        // One index walks both zero runs: i = 0 tests bytes 0 and 18, i = 13 tests bytes 13 and
        // 31. Bytes 14 to 17 hold the id and are not tested.
        if (p[i] != 0 || p[kHandlePad + 4 + i] != 0)
            return kXdrBadHandle;
    }
    in.position += kHandleSize;
    // p was taken before the position moved, so it still points at the start of the handle. A
    // stored id equal to kXdrBadHandle cannot be told from a failure, so that value is not usable
    // as an id.
    return loadBE32(p + kHandlePad);
}

} // namespace

bool xdrGetUint32(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &out)
{
    if (!fits(position, length, 4))
        return false;
    out = loadBE32(buffer + position);
    position += 4;
    return true;
}

bool xdrGetUint64(const uint8_t *buffer, uint32_t &position, uint32_t length, uint64_t &out)
{
    if (!fits(position, length, 8))
        return false;
    out = loadBE64(buffer + position);
    position += 8;
    return true;
}

bool xdrPutUint32(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t value)
{
    if (!fits(position, capacity, 4))
        return false;
    storeBE32(buffer + position, value);
    position += 4;
    return true;
}

bool xdrPutUint64(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint64_t value)
{
    if (!fits(position, capacity, 8))
        return false;
    storeBE64(buffer + position, value);
    position += 8;
    return true;
}

bool xdrGetString(const uint8_t *buffer, uint32_t &position, uint32_t length, char *out, uint32_t outCapacity,
                  bool *cut)
{
    if (cut)
        *cut = false;
    if (!fits(position, length, 4))
        return false;
    uint32_t n = loadBE32(buffer + position);
    // The sum is made in 64 bits because n comes from the wire: n = 0xFFFFFFFD plus 3 padding
    // bytes would wrap to 0 in 32 bits and pass the check below.
    uint64_t body = uint64_t(n) + padded(n);
    if (!fits(position + 4, length, body))
        return false;
    const uint8_t *text = buffer + position + 4;
    // Strictly less, since the NUL needs a byte too. With n = 5 and outCapacity = 4, keep is 3, so
    // "hello" becomes "hel", and the position still moves 4 + 8 = 12 bytes. With outCapacity 0
    // nothing is written and even an empty string counts as cut.
    bool whole = n < outCapacity;
    if (outCapacity > 0) {
        uint32_t keep = whole ? n : outCapacity - 1;
        memcpy(out, text, keep);
        out[keep] = '\0';
    }
    // The move happens for a cut string as well, so the caller can go on to the next item; false
    // alone does not mean that the position stood still.
    position += 4 + uint32_t(body);
    if (cut)
        *cut = !whole;
    return whole;
}

bool xdrPutString(uint8_t *buffer, uint32_t &position, uint32_t capacity, const char *text)
{
    size_t n = strlen(text);
    // The first test makes the later casts of n to 32 bits exact, and must come before padded uses
    // one. For "abc" the total is 4 + 3 + 1 = 8 bytes.
    if (n > 0xFFFFFFFFu || !fits(position, capacity, 4 + uint64_t(n) + padded(uint32_t(n))))
        return false;
    Out o{buffer, position};
    o.u32(uint32_t(n));
    memcpy(buffer + o.position, text, n);
    o.position += uint32_t(n);
    o.zeros(padded(uint32_t(n)));
    position = o.position;
    return true;
}

bool xdrPutNullAuth(uint8_t *buffer, uint32_t &position, uint32_t capacity)
{
    if (!fits(position, capacity, 8))
        return false;
    Out o{buffer, position};
    o.u32(kAuthNull);
    o.u32(0);
    position = o.position;
    return true;
}

bool xdrSkipAuth(const uint8_t *buffer, uint32_t &position, uint32_t length)
{
    Cursor in{buffer, position, length};
    in.u32(); // flavor
    uint32_t n = in.u32();
    // The body length is taken from the wire whatever the flavor is. A body of 5 bytes is skipped
    // as 8, making 16 with the two leading words. If the length word is missing, n is 0 and good
    // is already false.
    in.skip(uint64_t(n) + padded(n));
    if (!in.good)
        return false;
    position = in.position;
    return true;
}

bool xdrPutCallHeader(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t xid, uint32_t program,
                      uint32_t procedure)
{
    // Ten words of 4 bytes: six for the call itself and two each for credential and verifier.
    if (!fits(position, capacity, 40))
        return false;
    Out o{buffer, position};
    o.u32(xid);
    o.u32(kCall);
    o.u32(kRpcVersion);
    o.u32(program);
    o.u32(program == kRpcProgramMount ? 1 : 2);
    o.u32(procedure);
    o.u32(kAuthNull); // credential
    o.u32(0);
    o.u32(kAuthNull); // verifier
    o.u32(0);
    position = o.position;
    return true;
}

bool xdrPutReplyHeader(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t xid)
{
    // Six words of 4 bytes, the empty verifier taking two of them.
    if (!fits(position, capacity, 24))
        return false;
    Out o{buffer, position};
    o.u32(xid);
    o.u32(kReply);
    o.u32(kMsgAccepted);
    o.u32(kAuthNull); // verifier
    o.u32(0);
    o.u32(kSuccess);
    position = o.position;
    return true;
}

bool xdrParseReplyHeader(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &xid)
{
    Cursor in{buffer, position, length};
    uint32_t id = in.u32();
    if (!in.good)
        return false;
    // Stored before the rest is parsed, so a caller can learn which request a cut-off reply
    // belongs to.
    xid = id;
    uint32_t type = in.u32();
    uint32_t replyStatus = in.u32();
    in.u32(); // verifier flavor
    uint32_t n = in.u32();
    in.skip(uint64_t(n) + padded(n));
    uint32_t acceptStatus = in.u32();
    // This test must precede the comparisons: missing words read as 0, which equals both
    // kMsgAccepted and kSuccess, so a truncated reply could pass for a successful one.
    if (!in.good)
        return false;
    position = in.position;
    return type == kReply && replyStatus == kMsgAccepted && acceptStatus == kSuccess;
}

bool xdrGetXid(const uint8_t *buffer, uint32_t &position, uint32_t length, uint32_t &xid)
{
    return xdrGetUint32(buffer, position, length, xid);
}

bool xdrPutFileHandleV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t id)
{
    if (!fits(position, capacity, kHandleSize))
        return false;
    Out o{buffer, position};
    o.handle(id);
    position = o.position;
    return true;
}

void xdrAppendFileHandleV2(std::vector<uint8_t> &out, uint32_t id)
{
    size_t at = out.size();
    // Growing can move the storage, so data() is taken only afterwards. The capacity passed on is
    // exactly one handle, which is why the result of the write needs no check.
    out.resize(at + kHandleSize, 0);
    uint32_t position = 0;
    xdrPutFileHandleV2(out.data() + at, position, kHandleSize, id);
}

bool xdrPutFileHandleV3(uint8_t *buffer, uint32_t &position, uint32_t capacity, uint32_t id)
{
    if (!fits(position, capacity, 4 + kHandleSize))
        return false;
    Out o{buffer, position};
    o.u32(kHandleSize);
    o.handle(id);
    position = o.position;
    return true;
}

uint32_t xdrGetFileHandleV2(const uint8_t *buffer, uint32_t &position, uint32_t length)
{
    Cursor in{buffer, position, length};
    uint32_t id = readHandle(in);
    if (id != kXdrBadHandle)
        position = in.position;
    return id;
}

uint32_t xdrGetFileHandleV3(const uint8_t *buffer, uint32_t &position, uint32_t length)
{
    Cursor in{buffer, position, length};
    // A length word that does not fit reads as 0 and so fails the comparison. Nothing is committed
    // until the handle itself is good, so the length word is not consumed on failure.
    if (in.u32() != kHandleSize || !in.good)
        return kXdrBadHandle;
    uint32_t id = readHandle(in);
    if (id != kXdrBadHandle)
        position = in.position;
    return id;
}

// Writes the version 2 form, in microseconds, despite the plain name. Its counterpart is
// xdrGetTimeV2; xdrGetTime would take the microseconds for nanoseconds.
bool xdrPutTime(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSTime &time)
{
    if (!fits(position, capacity, 8))
        return false;
    Out o{buffer, position};
    o.timeV2(time);
    position = o.position;
    return true;
}

bool xdrGetTimeV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSTime &out)
{
    Cursor in{buffer, position, length};
    NFSTime t = readTimeV2(in);
    if (!in.good)
        return false;
    out = t;
    position = in.position;
    return true;
}

// The version 3 form, with nanoseconds unscaled; xdrGetTime reads it back unchanged.
bool xdrPutTimeRaw(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSTime &time)
{
    if (!fits(position, capacity, 8))
        return false;
    Out o{buffer, position};
    o.timeV3(time);
    position = o.position;
    return true;
}

bool xdrGetTime(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSTime &out)
{
    Cursor in{buffer, position, length};
    NFSTime t = readTimeV3(in);
    if (!in.good)
        return false;
    out = t;
    position = in.position;
    return true;
}

bool xdrPutFileAttribV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &a)
{
    // Eleven words (44 bytes) and three times of 8 bytes (24) make 68.
    if (!fits(position, capacity, 68))
        return false;
    Out o{buffer, position};
    o.u32(a.type);
    o.u32(a.mode);
    o.u32(a.nlink);
    o.u32(a.uid);
    o.u32(a.gid);
    o.u32(uint32_t(a.size));
    o.u32(a.blocksize);
    o.u32(a.rdev);
    o.u32(a.blocks);
    o.u32(uint32_t(a.fsid));
    o.u32(uint32_t(a.fileid));
    o.timeV2(a.atime);
    o.timeV2(a.mtime);
    o.timeV2(a.ctime);
    position = o.position;
    return true;
}

bool xdrGetFileAttribV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSFileAttrib &out)
{
    Cursor in{buffer, position, length};
    // Checking the full record here means that no read below can fail, so good is not tested again
    // before the commit.
    if (!in.need(68))
        return false;
    NFSFileAttrib a = out;
    a.type = in.u32();
    a.mode = in.u32();
    a.nlink = in.u32();
    a.uid = in.u32();
    a.gid = in.u32();
    a.size = in.u32();
    a.blocksize = in.u32();
    a.rdev = in.u32();
    a.blocks = in.u32();
    a.fsid = in.u32();
    a.fileid = in.u32();
    a.atime = readTimeV2(in);
    a.mtime = readTimeV2(in);
    a.ctime = readTimeV2(in);
    out = a;
    position = in.position;
    return true;
}

bool xdrPutFileAttribV3(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &a,
                        bool withFlag)
{
    // Five words (20), size and used (16), two rdev words (8), fsid and fileid (16) and three
    // times (24) make 84; the flag adds 4.
    if (!fits(position, capacity, (withFlag ? 4 : 0) + 84))
        return false;
    Out o{buffer, position};
    if (withFlag)
        o.u32(kTrue);
    o.u32(a.type);
    o.u32(a.mode);
    o.u32(a.nlink);
    o.u32(a.uid);
    o.u32(a.gid);
    o.u64(a.size);
    o.u64(a.used);
    o.u32(a.rdevMajor);
    o.u32(a.rdevMinor);
    o.u64(a.fsid);
    o.u64(a.fileid);
    o.timeV3(a.atime);
    o.timeV3(a.mtime);
    o.timeV3(a.ctime);
    position = o.position;
    return true;
}

bool xdrPutPostOpAttr(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSFileAttrib &attributes)
{
    return xdrPutFileAttribV3(buffer, position, capacity, attributes, true);
}

bool xdrPutWccAttr(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSWccAttr &wcc, bool withFlag)
{
    // An 8-byte size and two 8-byte times make 24, plus 4 for the flag.
    if (!fits(position, capacity, (withFlag ? 4 : 0) + 24))
        return false;
    Out o{buffer, position};
    if (withFlag)
        o.u32(kTrue);
    o.u64(wcc.size);
    o.timeV3(wcc.mtime);
    o.timeV3(wcc.ctime);
    position = o.position;
    return true;
}

bool xdrPutSetAttribV2(uint8_t *buffer, uint32_t &position, uint32_t capacity, const NFSSetAttrib &a)
{
    // Four words and two times of 8 bytes make 32.
    if (!fits(position, capacity, 32))
        return false;
    Out o{buffer, position};
    o.u32(a.mode);
    o.u32(a.uid);
    o.u32(a.gid);
    o.u32(uint32_t(a.size));
    // An all-ones word means "leave unchanged" and is not scaled.
    const NFSTime *times[2] = {&a.atime, &a.mtime};
    for (const NFSTime *t : times) {
        o.u32(t->seconds);
        // Dividing the all-ones marker would give 4294967, which a reader would take for a real
        // microsecond count. Seconds and fraction are separate words, so each carries its own
        // marker.
        o.u32(t->nseconds == NFSSetAttrib::kUnset32 ? t->nseconds : t->nseconds / 1000);
    }
    position = o.position;
    return true;
}

bool xdrGetSetAttribV2(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSSetAttrib &out)
{
    Cursor in{buffer, position, length};
    if (!in.need(32))
        return false;
    NFSSetAttrib a;
    a.mode = in.u32();
    a.uid = in.u32();
    a.gid = in.u32();
    uint32_t size = in.u32();
    // Plain widening would turn the 32-bit marker into a real size of 4294967295 bytes.
    a.size = size == 0xFFFFFFFFu ? NFSSetAttrib::kUnset64 : uint64_t(size);
    a.atime = readTimeV2(in);
    a.mtime = readTimeV2(in);
    out = a;
    position = in.position;
    return true;
}

bool xdrGetSetAttribV3(const uint8_t *buffer, uint32_t &position, uint32_t length, NFSSetAttrib &out)
{
    Cursor in{buffer, position, length};
    // The record's length depends on its contents, from 24 bytes with nothing set to 60 with
    // everything set, so it cannot be checked up front. After a failed read the later
    // discriminators read as 0, no further branch is taken, and the single good test at the end
    // catches it. Decoding into a local keeps out untouched until then.
    NFSSetAttrib a;
    if (in.u32() == kTrue)
        a.mode = in.u32();
    if (in.u32() == kTrue)
        a.uid = in.u32();
    if (in.u32() == kTrue)
        a.gid = in.u32();
    if (in.u32() == kTrue)
        a.size = in.u64();
    // DONT_CHANGE (0) and SET_TO_SERVER_TIME (1) leave the time unset.
    if (in.u32() == kSetToClientTime)
        a.atime = readTimeV3(in);
    if (in.u32() == kSetToClientTime)
        a.mtime = readTimeV3(in);
    if (!in.good)
        return false;
    out = a;
    position = in.position;
    return true;
}
