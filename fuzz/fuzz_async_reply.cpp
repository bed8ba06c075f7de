// Drives the asynchronous client's reply handling over arbitrary bytes: the
// reply intake frames them (the first byte picks the piece size they arrive
// in), each asynchronous reply is parsed in an exact-size copy of its frame
// (so ASan sees any read past it), and every other reply goes to the reply
// matcher with a few calls waiting, lists included. Parsed data must lie
// inside its frame; the matcher must end with no more entries than calls.
#include "AsyncReply.h"
#include "BigEndian.h"
#include "LinkWire.h"
#include "ReplyIntake.h"
#include "ReplyMatcher.h"

#include <chrono>
#include <cstdlib>
#include <vector>

using namespace devlink;

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void handleFrame(const uint8_t *frame, uint32_t length, ReplyMatcher &matcher)
{
    std::vector<uint8_t> copy(frame, frame + length);
    check(length >= kMinFrame && length <= kMaxFrame && loadBE32(copy.data() + 4) == length);
    uint32_t code = loadBE32(copy.data() + 8);
    if (code == RPC_ERR)
        return;
    if (isAsyncResponse(code)) {
        AsyncReply reply;
        if (!parseAsyncReply(copy.data(), length, reply)) {
            check(reply.code == code);
            if (reply.data)
                check(reply.data >= copy.data() && reply.data + reply.dataLength <= copy.data() + length);
        }
        return;
    }
    matcher.deliver(copy.data(), length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t piece = data[0] == 0 ? uint32_t(size) : data[0];
    data++;
    size--;

    ReplyMatcher matcher(std::chrono::milliseconds(1000));
    const uint32_t waiting[] = {41, 54, 61, 64, 83, 54};
    std::vector<uint64_t> tickets;
    for (uint32_t code : waiting)
        tickets.push_back(matcher.expect(code));

    ReplyIntake intake;
    for (size_t at = 0; at < size;) {
        uint32_t n = uint32_t(std::min<size_t>(piece, size - at));
        uint32_t taken = intake.push(data + at, n);
        at += taken;
        ReplyIntake::Step step;
        while ((step = intake.next()) == ReplyIntake::Step::Frame)
            handleFrame(intake.frame(), intake.frameLength(), matcher);
        if (step == ReplyIntake::Step::Unrecognised || taken == 0)
            break;
    }

    for (uint64_t t : tickets) {
        ReplyMatcher::Reply reply;
        if (matcher.take(t, reply) && reply.list) {
            ListReceiver::State s = reply.list->state();
            check(s == ListReceiver::State::Done || s == ListReceiver::State::Failed);
            if (s == ListReceiver::State::Done)
                check(reply.list->chunks.size() + reply.list->handles.size() < kMaxFrame * 8);
        }
    }
    check(matcher.listed() <= tickets.size());
    return 0;
}
