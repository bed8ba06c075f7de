// The connection's pieces together, without a socket: a device's calls
// arrive a byte at a time, whole frames go to the store calls over a real
// repository, replies leave through the reply queue a byte at a time and are
// read back as the device reads them; a bad header ends the exchange with one
// error frame.
#include "BigEndian.h"
#include "EncryptionDomain.h"
#include "FrameIntake.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "ReplyQueue.h"
#include "StoreCalls.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace devlink;

namespace {

std::vector<uint8_t> callFrame(uint32_t code, const std::vector<uint8_t> &body = {}, uint32_t magic = kMagic)
{
    std::vector<uint8_t> f(12);
    f.insert(f.end(), body.begin(), body.end());
    storeBE32(f.data(), magic);
    storeBE32(f.data() + 4, uint32_t(f.size()));
    storeBE32(f.data() + 8, code);
    return f;
}

std::vector<uint8_t> word(uint32_t v)
{
    std::vector<uint8_t> b(4);
    storeBE32(b.data(), v);
    return b;
}

// Splits the reply stream into frames by their length words.
std::vector<std::vector<uint8_t>> frames(const std::vector<uint8_t> &stream)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 8 <= stream.size()) {
        uint32_t n = loadBE32(stream.data() + at + 4);
        EXPECT_LE(at + n, stream.size());
        out.emplace_back(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    EXPECT_EQ(at, stream.size());
    return out;
}

TEST(LinkPipeline, CallsAndRepliesAByteAtATime)
{
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    LocalSyncIF store(&fs);
    ASSERT_TRUE(store.isUsable());
    // A few hundred chunks (the split of long lists is shown elsewhere).
    ASSERT_TRUE(store.openNewDBCheckpoint());
    std::vector<StoreDescID> ids;
    EncryptionDomain domain;
    for (uint32_t i = 0; i < 300; i++) {
        auto data = testutil::randomBytes(64, i);
        PackedData packed;
        ASSERT_TRUE(packed.pack(data.data(), data.size(), domain, 0x80, false));
        ASSERT_TRUE(store.awriteChunkReq(packed.id, packed.block, packed.blockLength, SyncIF::kCurrentRev));
        ASSERT_TRUE(store.awriteChunkRsp(packed.id, SyncIF::kCurrentRev));
        ids.push_back(packed.id);
    }
    ASSERT_TRUE(store.closeDBCheckpoint());

    std::vector<uint8_t> in;
    auto add = [&](const std::vector<uint8_t> &f) { in.insert(in.end(), f.begin(), f.end()); };
    std::vector<uint8_t> idBody(ids[5].id, ids[5].id + 32);
    add(callFrame(RPC_GETCURREVID));
    add(callFrame(RPC_GETCHUNKINFO, word(0)));
    add(callFrame(RPC_AREADCHUNKREQ, idBody));
    add(callFrame(RPC_SRV_READY));
    add(callFrame(RPC_GETCURREVID, {}, 0x02E5FF01)); // an old version: error frame 3, then nothing
    add(callFrame(RPC_GETCURREVID));

    FrameIntake intake(0);
    ReplyQueue out;
    TransferFigures figures;
    StoreCallContext context;
    context.store = &store;
    context.authenticated = true;
    context.figures = &figures;
    std::vector<uint8_t> packet(kMaxFrame), received;
    size_t at = 0;
    bool closed = false;
    while (!closed) {
        // The device reads a byte of what waits.
        size_t n;
        if (const uint8_t *p = out.pending(&n)) {
            received.push_back(*p);
            out.consumed(1);
        }
        // A frame is taken in only while the replies before it are small.
        FrameIntake::Step step = out.acceptsCall() ? intake.next(0) : FrameIntake::Step::NeedMore;
        if (step == FrameIntake::Step::Frame) {
            if (intake.code() == RPC_SRV_READY) {
                const uint32_t ready = 0;
                uint32_t len = buildWords(packet.data(), kMaxFrame, 64, &ready, 1);
                out.queue(packet.data(), len);
                continue;
            }
            StoreReply r = answerStoreCall(intake.code(), intake.body(), intake.bodyLength(), context, packet.data(),
                                           kMaxFrame);
            if (r.list)
                out.queueList(std::move(r.list));
            else if (r.length)
                out.queue(packet.data(), r.length);
            continue;
        }
        if (step == FrameIntake::Step::Answer) {
            out.queue(intake.answer(), intake.answerLength());
            continue;
        }
        if (step == FrameIntake::Step::Closed && out.empty()) {
            closed = true;
            continue;
        }
        // The device sends a byte when there is room for it.
        if (at < in.size() && intake.room() > 0)
            at += intake.push(in.data() + at, 1);
        else if (out.empty() && step == FrameIntake::Step::NeedMore)
            break;
    }
    EXPECT_TRUE(closed);

    std::vector<std::vector<uint8_t>> got = frames(received);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(testutil::toHex(got[0].data(), got[0].size()), "02e5ff02" "00000010" "00000029" "00000001");
    // The list, read as the device reads it.
    ListReceiver list(54);
    list.feed(got[1].data(), uint32_t(got[1].size()));
    EXPECT_EQ(loadBE32(got[1].data() + 12), 1u);
    ASSERT_EQ(int(list.state()), int(ListReceiver::State::Done));
    EXPECT_EQ(list.chunks.size(), ids.size());
    // The chunk read: ok, the id, its bytes.
    EXPECT_EQ(loadBE32(got[2].data() + 8), 50u);
    EXPECT_EQ(loadBE32(got[2].data() + 12), 1u);
    EXPECT_EQ(testutil::toHex(got[2].data() + 16, 32), testutil::toHex(ids[5].id, 32));
    EXPECT_EQ(testutil::toHex(got[3].data(), got[3].size()), "02e5ff02" "00000010" "00000040" "00000000");
    // The old version's error frame; the call behind it got nothing.
    EXPECT_EQ(testutil::toHex(got[4].data(), got[4].size()), "02e50000" "00000010" "00000000" "00000003");
}

} // namespace
