// Drives every XDR reader over arbitrary input. The first byte picks a start
// position so items are also tried at odd offsets; each reader must stay
// inside the buffer and, on failure, leave its position alone.
#include "NFSEntry.h"
#include "Xdr.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// Runs one reader from position `start` of an exact-size copy of the input.
template <class F>
void probe(const std::vector<uint8_t> &in, uint32_t start, F reader)
{
    uint32_t pos = start;
    bool ok = reader(in.data(), pos, uint32_t(in.size()));
    check(pos <= in.size() || (!ok && pos == start));
    if (!ok)
        return;
    check(pos > start);
}

// Runs a reader that decodes one value of type T.
template <class T>
void probeValue(const std::vector<uint8_t> &in, uint32_t start,
                bool (*reader)(const uint8_t *, uint32_t &, uint32_t, T &))
{
    probe(in, start, [reader](const uint8_t *b, uint32_t &p, uint32_t l) {
        T value;
        return reader(b, p, l, value);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    uint32_t start = data[0] % 8;
    // An exact-size heap copy so that ASan sees any read past the end.
    std::vector<uint8_t> in(data + 1, data + size);
    if (start > in.size())
        start = uint32_t(in.size());

    probeValue(in, start, xdrGetUint32);
    probeValue(in, start, xdrGetUint64);
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) {
        char small[5];
        char big[1024];
        uint32_t p2 = p;
        bool cut1 = false, cut2 = false;
        bool ok1 = xdrGetString(b, p, l, small, sizeof small, &cut1);
        bool ok2 = xdrGetString(b, p2, l, big, sizeof big, &cut2);
        if (ok1 || cut1)
            check(strlen(small) < sizeof small);
        if (ok2 || cut2)
            check(strlen(big) < sizeof big);
        // Both capacities move the position alike when the string fits the buffer.
        check((ok1 || cut1) == (ok2 || cut2) && p == p2);
        return ok1 || cut1;
    });
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) { return xdrSkipAuth(b, p, l); });
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) {
        uint32_t xid;
        uint32_t before = p;
        bool ok = xdrParseReplyHeader(b, p, l, xid);
        return ok || p != before;
    });
    probeValue(in, start, xdrGetXid);
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) {
        return xdrGetFileHandleV2(b, p, l) != kXdrBadHandle;
    });
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) {
        return xdrGetFileHandleV3(b, p, l) != kXdrBadHandle;
    });
    probeValue(in, start, xdrGetTimeV2);
    probeValue(in, start, xdrGetTime);
    probeValue(in, start, xdrGetFileAttribV2);
    probeValue(in, start, xdrGetSetAttribV2);
    probeValue(in, start, xdrGetSetAttribV3);
    probe(in, start, [](const uint8_t *b, uint32_t &p, uint32_t l) {
        uint32_t before = p;
        NFSEntry e(new NFSFileAttrib(), b, p, l);
        check(e.name.size() <= NFSEntry::kMaxName);
        return p != before;
    });

    // A readdir-style walk: entries until the input runs out or stops decoding.
    uint32_t pos = start;
    for (int i = 0; i < 4096; i++) {
        uint32_t before = pos;
        NFSEntry e(nullptr, in.data(), pos, uint32_t(in.size()));
        if (pos == before)
            break;
        check(pos <= in.size());
    }
    return 0;
}
