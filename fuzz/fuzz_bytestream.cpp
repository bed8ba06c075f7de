// Drives the memory reader's codecs over arbitrary input, interpreted as a
// script: each byte picks the next codec. Counted strings see hostile counts
// straight from the input.
#include "BufferedMemReader.h"
#include "BufferedMemWriter.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

// Replays the input as opcodes and echoes what the numeric and raw reads return into a writer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // An exact-size heap copy so that ASan sees any read past the end.
    std::vector<uint8_t> in(data, data + size);
    BufferedMemReader r(in.data(), int(in.size()));
    // An op writes no more than the bytes it consumed, so the echo can't outgrow the input and the
    // checked writes must succeed.
    std::vector<uint8_t> echo(in.size() + 64);
    BufferedMemWriter w(echo.data(), int(echo.size()));

    while (r.left() > 0) {
        uint8_t op;
        check(r.read8(op) == 0);
        int before = r.left();
        int rc = 0;
        switch (op % 10) {
        case 0: { uint8_t v; rc = r.read8(v); if (rc == 0) check(w.write8(v) == 0); break; }
        case 1: { uint16_t v; rc = r.read16(v); if (rc == 0) check(w.write16(v) == 0); break; }
        // Three bytes can't reach the top byte, so a successful read stays within 24 bits.
        case 2: { uint32_t v; rc = r.read24(v); check(rc != 0 || v <= 0xFFFFFF); if (rc == 0) check(w.write24(v) == 0); break; }
        case 3: { uint32_t v; rc = r.read32(v); if (rc == 0) check(w.write32(v) == 0); break; }
        case 4: { uint64_t v; rc = r.read64(v); if (rc == 0) check(w.write64(v) == 0); break; }
        case 5: { uint8_t id[32]; rc = r.readDescID(id); break; }
        case 6: {
            // The preset text shows whether a failed read left the string untouched.
            std::string s = "sentinel";
            rc = r.readString16(s);
            if (rc != 0)
                check(s == "sentinel");
            else
                check(s.size() <= size_t(before) && s.find('\0') == std::string::npos);
            break;
        }
        case 7:
        case 8: {
            std::string s = "sentinel";
            rc = r.readString32(s);
            if (rc != 0)
                check(s == "sentinel");
            else
                check(s.size() <= size_t(before) && s.find('\0') == std::string::npos);
            break;
        }
        default: {
            uint8_t buf[300];
            // Peeks at the next unread byte without consuming it; its value plus one gives 1 to
            // 256, which fits buf. With 6 bytes left and a next byte of 9, want is 10 and got may
            // be at most 6. With fewer than two left, want is what remains.
            int want = before < 2 ? before : in[in.size() - size_t(before)] + 1;
            int got = r.read(buf, want);
            check(got >= 0 && got <= want && got <= before);
            w.write(buf, got);
            break;
        }
        }
        check(r.left() <= before && r.left() >= 0);
        // A failed read must have used up the input, except readString32 (7 and 8), which may fail
        // with bytes left over.
        if (rc != 0)
            check(r.left() == 0 || op % 10 == 7 || op % 10 == 8);
    }
    check(w.written() <= int(echo.size()));
    return 0;
}
