// Drives the device clients' reply reading over arbitrary bytes: the bytes
// arrive in the ring in pieces (the first byte picks their size), frames are
// taken out whole, and each frame goes through every reply reader and both
// list receivers. Nothing may read outside its frame; data a reply carries is
// used only when it lies within the frame.
#include "BigEndian.h"
#include "CircularBuffer.h"
#include "ClientReplies.h"
#include "LinkWire.h"
#include "ListReply.h"

#include <algorithm>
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

void readFrame(const std::vector<uint8_t> &copy, uint32_t bufferSize, ListReceiver &chunks, ListReceiver &handles)
{
    const uint8_t *f = copy.data();
    const uint32_t n = uint32_t(copy.size());
    uint32_t word = 0;
    rpcErrorWord(f, n, &word);
    uint32_t words[4];
    for (uint32_t code : {41u, 64u, 69u, 93u})
        readFixedReply(f, n, code, words, 1);
    RepositoryStruct repository;
    readRepositoryReply(f, n, &repository);
    uint8_t salt[16];
    readSaltReply(f, n, salt);

    std::vector<uint8_t> out(bufferSize);
    uint32_t length = bufferSize;
    if (readAuthReply(f, n, out.data(), &length) == AuthRead::Ok)
        check(length <= bufferSize && length <= n);

    ChunkReply chunk;
    if (!readChunkReply(f, n, chunk) && chunk.dataInFrame()) {
        check(chunk.data >= f && chunk.data + chunk.length <= f + n);
        if (chunk.length <= bufferSize)
            std::memcpy(out.data(), chunk.data, chunk.length);
    }
    HandleReply handle;
    if (!readHandleReply(f, n, handle) && handle.dataInFrame()) {
        check(handle.data >= f && handle.data + handle.length <= f + n);
        if (handle.length <= bufferSize)
            std::memcpy(out.data(), handle.data, handle.length);
    }
    uint32_t result, marker, timestamp, checksum;
    readRevChecksumReply(f, n, &result, &marker, &timestamp, &checksum);

    chunks.feed(f, n);
    handles.feed(f, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t piece = 1 + data[0] % 64 * 97;
    const uint32_t bufferSize = uint32_t(data[1]) * 613;
    data += 2;
    size -= 2;
    static CircularBuffer ring(kMaxFrame);
    static std::vector<uint8_t> packet(kMaxFrame);
    ring.clear();
    ListReceiver chunks(54), handles(61);
    size_t at = 0;
    for (;;) {
        uint32_t length = 0, magic = 0;
        FrameTake take = takeReplyFrame(ring, packet.data(), kMaxFrame, &length, &magic);
        if (take == FrameTake::Frame) {
            check(length >= kMinFrame && length <= kMaxFrame);
            // An exact-size heap copy, so ASan sees any read past the frame.
            std::vector<uint8_t> copy(packet.begin(), packet.begin() + length);
            readFrame(copy, bufferSize, chunks, handles);
            continue;
        }
        if (take != FrameTake::NeedMore || at >= size)
            break;
        const size_t n = std::min({piece, size - at, size_t(ring.remainingSpace())});
        check(n > 0 && ring.push(data + at, uint32_t(n)));
        at += n;
    }
    return 0;
}
