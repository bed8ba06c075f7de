// Drives a connection's frame intake over arbitrary bytes, then every call
// reader and the store calls (without a store) over each frame taken in, and
// the device's list reading over the same frames. The first byte picks the
// piece size the bytes arrive in. Nothing may read outside its frame, and
// every reply built must be a whole frame within the largest frame.
#include "BigEndian.h"
#include "FrameIntake.h"
#include "LinkCalls.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "StoreCalls.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace devlink;

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

std::vector<uint8_t> &packet()
{
    static std::vector<uint8_t> buffer(kMaxFrame);
    return buffer;
}

// Every reader over one body (an exact-size heap copy, so ASan sees overreads).
void readBody(uint32_t code, const uint8_t *data, uint32_t length)
{
    std::vector<uint8_t> body(data, data + length);
    const uint8_t *b = body.data();
    StoreRequest store;
    if (!parseStoreRequest(code, b, length, store) && store.data)
        check(store.data >= b && store.data + store.dataLength <= b + length);
    SessionRequest session;
    if (!parseSessionRequest(code, b, length, session))
        sessionStringsValid(code, session);
    std::string text;
    parseStringCall(code, b, length, text);
    uint32_t outcome;
    parseOutcome(b, length, outcome);

    // The store calls without a store answer from the context alone.
    StoreCallHost host;
    host.restoreSalt = [](uint8_t *salt) {
        memset(salt, 7, 16);
        return true;
    };
    host.writeKeyVal = [](uint32_t, const std::string *) { return true; };
    host.progress = [](float) {};
    host.transferRate = [](float, int64_t) {};
    TransferFigures figures;
    StoreCallContext context;
    context.connectionType = int(code % 5) - 1;
    context.authenticated = length % 3 != 0;
    context.figures = &figures;
    context.host = &host;
    StoreReply reply = answerStoreCall(code, b, length, context, packet().data(), kMaxFrame);
    check(!reply.list);
    if (reply.length) {
        check(reply.length >= kMinFrame && reply.length <= kMaxFrame);
        check(loadBE32(packet().data() + 4) == reply.length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 3 * kMaxFrame)
        return 0;
    uint32_t split = 1 + data[0] % 64;
    if (data[0] >= 192)
        split = kMaxFrame;
    std::vector<uint8_t> in(data + 1, data + size);

    // Unframed: the readers see short bodies too.
    readBody(data[0] % 110, in.data(), uint32_t(std::min<size_t>(in.size(), kMaxFrame)));

    FrameIntake intake(0);
    ListReceiver chunks(54), handles(61);
    size_t at = 0;
    bool answered = false;
    while (true) {
        // ready() foretells whether next() hands something out.
        const bool ready = intake.ready();
        FrameIntake::Step step = intake.next(0);
        check(ready == (step == FrameIntake::Step::Frame || step == FrameIntake::Step::Answer));
        if (step == FrameIntake::Step::Frame) {
            uint32_t length = intake.frameLength();
            check(length >= kMinFrame && length <= kMaxFrame);
            std::vector<uint8_t> frame(intake.frame(), intake.frame() + length);
            readBody(intake.code(), frame.data() + kBodyOffset, length - kBodyOffset);
            chunks.feed(frame.data(), length);
            handles.feed(frame.data(), length);
            continue;
        }
        if (step == FrameIntake::Step::Answer) {
            check(!answered && intake.answerLength() == 16);
            answered = true;
            continue;
        }
        if (step == FrameIntake::Step::Closed)
            break;
        if (at == in.size())
            break;
        uint32_t n = uint32_t(std::min<size_t>(split, in.size() - at));
        uint32_t taken = intake.push(in.data() + at, std::min(n, intake.room()));
        check(taken > 0);
        at += taken;
    }
    return 0;
}
