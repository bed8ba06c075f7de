// List replies as the device reads them off a real socket: the link server
// in this process serves a repository on disk holding just enough chunks or
// handles to fill a frame, or one more, and every byte of the reply is
// checked against the records' typed layout, calls sent whole and a byte at a
// time.
#include "BigEndian.h"
#include "LinkTransferFixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <vector>

using namespace devlink;
using namespace linktest;

namespace {

// A chunk record: id, revision, reference count, the size's low 24 bits.
void putRecord(Bytes &out, const ExtStoreDescID &c)
{
    out.raw(c.id.id, 32).u32(c.revID).u32(c.refCount);
    out.u8(uint8_t(c.size >> 16)).u8(uint8_t(c.size >> 8)).u8(uint8_t(c.size));
}

// A handle record: handle, revision, timestamp, deleted flag.
void putRecord(Bytes &out, const ExtHandleDesc &h) { out.u64(h.handleID).u32(h.revID).u32(h.timestamp).u8(h.deleted); }

// The frames of a list reply from the records, `perFrame` records to a frame.
template <class Record>
std::vector<uint8_t> expectedList(uint32_t code, uint32_t resultWord, const std::list<Record> &records,
                                  size_t perFrame)
{
    std::vector<uint8_t> all;
    auto it = records.begin();
    bool first = true;
    while (first || it != records.end()) {
        Bytes f;
        f.u32(0x02E5FF02).u32(0).u32(code);
        if (first)
            f.u32(resultWord).u32(uint32_t(records.size()));
        for (size_t i = 0; i < perFrame && it != records.end(); i++, ++it)
            putRecord(f, *it);
        storeBE32(f.b.data() + 4, uint32_t(f.b.size()));
        all.insert(all.end(), f.b.begin(), f.b.end());
        first = false;
    }
    return all;
}

// Where two byte strings first differ, or "equal".
std::string firstDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " differs";
    if (got.size() != want.size())
        return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
    return "equal";
}

// Bytes as hex, a space between 4-byte words.
std::string hexWords(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i += 4) {
        if (i > 0)
            out += ' ';
        out += testutil::toHex(p + i, std::min<size_t>(4, n - i));
    }
    return out;
}

// The lengths of the frames in a byte stream.
std::vector<uint32_t> frameLengths(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> lengths;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t n = loadBE32(bytes.data() + at + 4);
        lengths.push_back(n);
        if (n < 8)
            break;
        at += n;
    }
    return lengths;
}

using LinkListFrames = TransferFixture;

TEST_F(LinkListFrames, AtTheBoundsOfAFrame)
{
    struct Case {
        const char *name;
        size_t chunks, handles; // what the store holds
        uint32_t call;
        const char *head; // the first frame's header, result word and count
        std::vector<uint32_t> frames;
    };
    const Case cases[] = {
        {"empty chunk list", 0, 0, 14, "02e5ff02 00000014 00000036 00000001 00000000", {20}},
        {"6,119 chunks", 6119, 0, 14, "02e5ff02 000403e1 00000036 00000001 000017e7", {263137}},
        {"6,120 chunks", 6120, 0, 14, "02e5ff02 000403e1 00000036 00010001 000017e8", {263137, 55}},
        {"15,479 handles", 6120, 15479, 21, "02e5ff02 000403fb 0000003d 00000001 00003c77", {263163}},
        {"15,480 handles", 6120, 15480, 21, "02e5ff02 000403fb 0000003d 00010001 00003c78", {263163, 29}},
    };
    for (const Case &c : cases) {
        grow(c.chunks, c.handles);
        std::vector<uint8_t> want;
        if (c.call == 14) {
            std::list<ExtStoreDescID> list;
            ASSERT_TRUE(store_->getChunkInfo(0, &list)) << c.name;
            ASSERT_EQ(c.chunks, list.size()) << c.name;
            want = expectedList(54, c.frames.size() > 1 ? 0x10001 : 1, list, 6119);
        } else {
            std::list<ExtHandleDesc> list;
            ASSERT_TRUE(store_->getHandleInfo(0, &list)) << c.name;
            ASSERT_EQ(c.handles, list.size()) << c.name;
            want = expectedList(61, c.frames.size() > 1 ? 0x10001 : 1, list, 15479);
        }
        for (size_t piece : {size_t(0), size_t(1)}) {
            const std::string name = std::string(c.name) + (piece ? ", a byte at a time" : ", whole frames");
            Peer device("127.0.0.2", port_);
            openRestore(device, piece);
            device.sendCall(c.call, {0}, piece);
            std::vector<uint8_t> got = device.read(want.size());
            EXPECT_EQ(c.frames, frameLengths(got)) << name;
            EXPECT_EQ(c.head, hexWords(got.data(), std::min<size_t>(got.size(), 20))) << name;
            EXPECT_EQ("equal", firstDifference(got, want)) << name;
            // Nothing trails the list, and the connection goes on.
            device.sendCall(RPC_GETOLDESTREVID, {}, piece);
            const std::vector<uint32_t> next = device.reply();
            EXPECT_EQ(43u, next.empty() ? 0u : next[0]) << name;
            device.close();
            server_.removeRecord();
        }
    }
}

} // namespace
