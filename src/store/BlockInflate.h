// Inflating the zlib payload of a packed block. Packing compresses with zlib
// itself (block ids depend on its exact output); inflating only has to give
// back the same bytes, so it uses libdeflate's whole-buffer decoder, which
// is several times faster on the literal-heavy streams that leaves of file
// data give. The decoder and a scratch buffer of the largest output are
// kept per thread and reused.
#pragma once

#include <cstddef>
#include <cstdint>

enum class InflateResult { ok, damaged, noMemory };

// Inflates the zlib stream at `in` (header, DEFLATE data, Adler-32 check).
// Bytes behind the end of the stream are ignored, as zlib's uncompress does.
// On success *out is a new malloc'd buffer of *outLen bytes plus one spare
// byte (set to 0) behind them. A damaged stream, a failed check or an output
// longer than `limit` gives `damaged`; no buffer is left behind on failure.
InflateResult inflateZlibStream(const uint8_t *in, size_t len, size_t limit, uint8_t **out, size_t *outLen);
