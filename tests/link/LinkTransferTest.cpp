// A transfer as the device sees it on the wire: the link server in this
// process serves a real repository on disk over a loopback socket. Calls sent
// together are all answered, and the progress reported while the device
// fetches climbs by the announced step, calls sent whole and a byte at a time.
#include "LinkTransferFixture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace devlink;
using namespace linktest;

namespace {

using LinkTransferTest = TransferFixture;

TEST_F(LinkTransferTest, CallsSentTogetherAreAllAnsweredWithoutMoreInput)
{
    // A device may send its calls at once and then only read. The calls
    // behind list replies wait in the server until the lists went out; the
    // server must come back to them without the device sending anything.
    Peer device("127.0.0.2", port_);
    openRestore(device, 0);
    std::vector<uint8_t> calls;
    const uint32_t codes[] = {RPC_GETCHUNKINFO, RPC_GETHANDLEINFO, RPC_GETCHUNKINFO, RPC_GETHANDLEINFO,
                              RPC_GETCURREVID};
    for (uint32_t code : codes) {
        auto f = Peer::callFrame(code, code == RPC_GETCURREVID ? std::vector<uint32_t>{} : std::vector<uint32_t>{0});
        calls.insert(calls.end(), f.begin(), f.end());
    }
    device.send(calls);
    const uint32_t replies[] = {54, 61, 54, 61, 41};
    for (size_t i = 0; i < std::size(replies); i++) {
        auto reply = device.reply();
        ASSERT_FALSE(reply.empty()) << "reply " << i << " never came";
        EXPECT_EQ(replies[i], reply[0]) << "reply " << i;
    }
}

TEST_F(LinkTransferTest, ProgressClimbsFromATenthToNineTenths)
{
    grow(6, 3);
    std::list<ExtStoreDescID> chunks;
    std::list<ExtHandleDesc> handles;
    ASSERT_TRUE(store_->getChunkInfo(0, &chunks));
    ASSERT_TRUE(store_->getHandleInfo(0, &handles));
    ASSERT_EQ(6u, chunks.size());
    ASSERT_EQ(3u, handles.size());

    struct Case {
        const char *name;
        size_t piece;
        bool fileSystemSession;
        size_t reports;
    };
    const Case cases[] = {
        {"restore, whole frames", 0, false, 9},
        {"restore, a byte at a time", 1, false, 9},
        // The GUID and address were checked by the restores before.
        {"file-system session", 1, true, 0},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gProgress.clear();
        }
        Peer device("127.0.0.2", port_);
        if (c.fileSystemSession) {
            device.sendSession(RPC_START_FS_SESSION, "alice", c.piece);
            ASSERT_EQ((std::vector<uint32_t>{101, 0}), device.reply()) << c.name;
        } else {
            openRestore(device, c.piece);
        }
        // Three handles and six chunks to fetch: a step of 1/(3 + 6 + 1).
        device.sendCall(RPC_NOTIFYSERVERTOTAL, {3, 6}, c.piece);
        ASSERT_EQ((std::vector<uint32_t>{69, 0}), device.reply()) << c.name;
        device.sendCall(RPC_GETCHUNKINFO, {0}, c.piece);
        ASSERT_EQ(54u, device.reply().at(0)) << c.name;
        for (const ExtStoreDescID &chunk : chunks) {
            Bytes body;
            body.u32(0x02E5FF02).u32(44).u32(RPC_AREADCHUNKREQ).raw(chunk.id.id, 32);
            device.send(body.b, c.piece);
            auto reply = device.reply();
            ASSERT_GE(reply.size(), 2u) << c.name;
            EXPECT_EQ((std::vector<uint32_t>{50, 1}), std::vector<uint32_t>(reply.begin(), reply.begin() + 2))
                << c.name;
        }
        for (const ExtHandleDesc &h : handles) {
            Bytes body;
            body.u32(0x02E5FF02).u32(32).u32(RPC_AREADHANDLEREQ).u64(h.handleID).u32(h.revID).u64(0);
            device.send(body.b, c.piece);
            auto reply = device.reply();
            ASSERT_GE(reply.size(), 2u) << c.name;
            EXPECT_EQ((std::vector<uint32_t>{58, 1}), std::vector<uint32_t>(reply.begin(), reply.begin() + 2))
                << c.name;
        }
        device.sendCall(RPC_SYNC_TRANSFER_COMPLETE, {0}, c.piece);
        ASSERT_EQ((std::vector<uint32_t>{93, 0}), device.reply()) << c.name;

        std::vector<float> got = progressReports();
        ASSERT_EQ(c.reports, got.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(0.1 * double(i + 1), got[i], 1e-6) << c.name << ": report " << i;
        device.close();
        // The record goes with its last connection: the next case starts afresh.
        RecordInfo info;
        for (int i = 0; i < 500 && server_.recordInfo(info); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(server_.recordInfo(info)) << c.name;
        EXPECT_EQ(c.reports, progressReports().size()) << c.name << ": the end of a transfer is not reported";
    }
}

} // namespace
