/*
 * Fills caller-owned buffers from one 64-bit generator state, so the bytes depend on the seed and
 * on the sizes and order of earlier fills.
 */
#include "BenchData.h"

#include <cstring>

void BenchData::fillRandom(uint8_t *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = next();
        memcpy(p + i, &v, 8);
    }
    // Each tail byte costs a whole draw: n = 11 takes 1 + 3 = 4 draws.
    for (; i < n; i++)
        p[i] = uint8_t(next());
}

void BenchData::fillText(uint8_t *p, size_t n)
{
    static const char *words[] = {"the",  "virtual", "machine", "disk",  "of",     "a",        "repository",
                                  "chunk", "and",    "file",    "system", "mount", "device",   "to",
                                  "in",   "sync",    "revision", "block", "data",  "is",       "with",
                                  "handle", "tree",  "node",    "guest", "memory", "snapshot", "state"};
    constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
    size_t i = 0;
    while (i < n) {
        uint64_t r = next();
        const char *w = words[r % kWords];
        for (; *w && i < n; w++)
            p[i++] = uint8_t(*w);
        // The last word may be cut at n, and about one separator in twelve is a newline.
        if (i < n)
            p[i++] = (r >> 32) % 12 == 0 ? '\n' : ' ';
    }
}

std::vector<uint8_t> BenchData::make(size_t n, bool text, uint64_t seed)
{
    std::vector<uint8_t> v(n);
    BenchData(seed).fill(v.data(), n, text);
    return v;
}
