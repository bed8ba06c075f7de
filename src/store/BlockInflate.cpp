/*
 * Decodes a zlib stream into a per-thread scratch buffer, then copies the result into a malloc'd
 * block of the exact size, which the caller releases with free().
 */
#include "BlockInflate.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <new>

namespace {

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

struct InflateScratch {
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
};

InflateScratch &scratch()
{
    thread_local InflateScratch s;
    return s;
}

} // namespace

InflateResult inflateZlibStream(const uint8_t *in, size_t len, size_t limit, uint8_t **out, size_t *outLen)
{
    *out = nullptr;
    *outLen = 0;
    InflateScratch &s = scratch();
    if (!s.decompressor) {
        s.decompressor.reset(libdeflate_alloc_decompressor());
        if (!s.decompressor)
            return InflateResult::noMemory;
    }
    // Inflating into a kept buffer and copying the result out costs less than
    // a fresh allocation of the largest output per call (fresh pages fault in).
    if (s.capacity < limit) {
        // The buffer only grows. If allocation fails, the capacity drops to 0, so the next call
        // tries again instead of using a null buffer.
        s.buffer.reset(new (std::nothrow) uint8_t[limit]);
        s.capacity = s.buffer ? limit : 0;
        if (!s.buffer)
            return InflateResult::noMemory;
    }
    size_t consumed = 0;
    size_t produced = 0;
    // Bounded by this call's limit, not by the capacity: after a call with 4000, a limit of 1000
    // still rejects 1001 bytes. Passing `produced` lets a shorter output succeed; without it
    // libdeflate demands exactly `limit` bytes.
    const libdeflate_result rc =
        libdeflate_zlib_decompress_ex(s.decompressor.get(), in, len, s.buffer.get(), limit, &consumed, &produced);
    if (rc != LIBDEFLATE_SUCCESS)
        return InflateResult::damaged;
    // The extra byte also keeps the size above zero, so an empty result is never mistaken for a
    // failed allocation.
    auto *result = static_cast<uint8_t *>(malloc(produced + 1));
    if (result == nullptr)
        return InflateResult::noMemory;
    if (produced)
        memcpy(result, s.buffer.get(), produced);
    result[produced] = 0;
    *out = result;
    *outLen = produced;
    return InflateResult::ok;
}
