// Unpacking arbitrary bytes as a block must fail cleanly or succeed within the
// inflate limit; packing the bytes must round-trip under every flag.
#include "EncryptionDomain.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds the raw input to UnpackedData::unpack under six domain flag bytes, then packs the same
// input, cut to kMaxDataLength, under six pack flags with both key choices and unpacks it again. A
// broken expectation ends in abort, which the fuzzer reports as a crash. The two keys of a domain
// differ in each byte (0 to 31 against 0x80 to 0x9F), so one cannot pass for the other.
EncryptionDomain makeDomain(uint8_t flags)
{
    EncryptionDomain d;
    for (int i = 0; i < 32; i++) {
        d.firstKey.id[i] = uint8_t(i);
        d.secondKey.id[i] = uint8_t(0x80 + i);
    }
    d.flags = flags;
    return d;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t domainFlags[] = {0x00, 0x40, 0x42, 0x80, 0x82, 0xC2};
    for (uint8_t flags : domainFlags) {
        const EncryptionDomain domain = makeDomain(flags);
        UnpackedData plain;
        int r = plain.unpack(data, size, domain, domain.secondKey);
        if (r < 0) {
            check(plain.data == nullptr && plain.length == 0);
            continue;
        }
        check(size >= 4 && r == data[0]);
        // Domain flag 0x40 demands a block with one of its low two bits set: a first byte of 0x41
        // may unpack, 0x40 must be refused.
        check(!((flags & 0x40) && (r & 3) == 0));
        check(plain.length <= UnpackedData::kInflateBufferSize && plain.data[plain.length] == 0);
    }

    // Round trip of the input itself (up to the largest packable size).
    const size_t n = size > PackedData::kMaxDataLength ? PackedData::kMaxDataLength : size;
    const uint8_t packFlags[] = {0x00, 0x80, 0x82, 0x81, 0x42, 0xC3};
    const EncryptionDomain domain = makeDomain(0);
    for (uint8_t flags : packFlags) {
        for (bool useDomainKey : {false, true}) {
            PackedData packed;
            check(packed.pack(data, n, domain, flags, useDomainKey));
            UnpackedData plain;
            int r = plain.unpack(packed.block, packed.blockLength, domain, packed.key);
            // Bit 0x80 is left out of the comparison, so flags 0x42 may come back as 0x42 or 0xC2.
            check(r == packed.block[0] && (r | 0x80) == (flags | 0x80));
            check(plain.length == n && (n == 0 || memcmp(plain.data, data, n) == 0));
        }
    }
    return 0;
}
