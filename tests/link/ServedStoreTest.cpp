// Withdrawing the served store waits for a store call running on it: a call
// on a real repository is held open while another thread withdraws the
// store; the withdrawal returns only after the call's reply was built, calls
// begun meanwhile see no store, and the store can then be closed.
#include "BigEndian.h"
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ServedStore.h"
#include "StoreCalls.h"
#include "TestUtil.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace devlink;

namespace {

uint32_t replyCode(const std::vector<uint8_t> &packet) { return loadBE32(packet.data() + 8); }

TEST(ServedStore, WithdrawalWaitsForTheRunningCall)
{
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    auto store = std::make_unique<LocalSyncIF>(&fs);
    ASSERT_TRUE(store->isUsable());
    ServedStore served;
    served.set(store.get());

    std::promise<void> inCall, gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    std::atomic<bool> withdrawn{false};
    std::vector<uint8_t> packet(kMaxFrame);
    uint32_t replyLength = 0;

    // The server thread: a call that has taken the store and is not done yet.
    std::thread server([&] {
        ServedStore::Use use = served.use();
        inCall.set_value();
        gateOpen.wait();
        EXPECT_FALSE(withdrawn.load()) << "the store was withdrawn under a running call";
        StoreCallContext context;
        context.store = use.get();
        context.authenticated = true;
        replyLength = answerStoreCall(RPC_GETCURREVID, nullptr, 0, context, packet.data(), kMaxFrame).length;
    });
    inCall.get_future().wait();

    // The controller withdraws the store and then closes it.
    std::thread controller([&] {
        served.set(nullptr);
        withdrawn = true;
        store.reset();
    });
    // A withdrawal that did not wait would be done long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(withdrawn.load());
    // Calls begun meanwhile already see no store, without waiting.
    {
        ServedStore::Use later = served.use();
        EXPECT_EQ(later.get(), nullptr);
        EXPECT_FALSE(served.present());
    }
    gate.set_value();
    server.join();
    controller.join();
    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(replyLength, 16u);
    EXPECT_EQ(replyCode(packet), 41u);
}

TEST(ServedStore, ASwappedOutStoreIsNeverInUse)
{
    // A store is "closed" (its flag cleared) as soon as the swap that
    // replaced it returned, and opened again before it is installed; every
    // call must find the store it took still open.
    struct Flagged {
        std::atomic<bool> open{false};
    };
    Flagged stores[3];
    ServedStore served;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, calls{0};

    std::thread server([&] {
        while (!stop) {
            ServedStore::Use use = served.use();
            if (auto *f = reinterpret_cast<Flagged *>(use.get())) {
                for (int i = 0; i < 20; i++)
                    bad += f->open ? 0 : 1;
                calls++;
            }
        }
    });
    Flagged *current = nullptr;
    for (int round = 0; round < 3000 || calls.load() < 100; round++) {
        Flagged *next = round % 4 == 3 ? nullptr : &stores[round % 3];
        if (next == current)
            continue;
        if (next)
            next->open = true;
        served.set(reinterpret_cast<SyncIF *>(next));
        if (current)
            current->open = false;
        current = next;
    }
    stop = true;
    server.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
