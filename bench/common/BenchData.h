// Data for the benchmarks: random bytes, and text-like bytes (words of a small
// vocabulary) that compress like prose. Deterministic for a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BenchData {
public:
    explicit BenchData(uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ull) {}

    uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    void fillRandom(uint8_t *p, size_t n);
    void fillText(uint8_t *p, size_t n);
    void fill(uint8_t *p, size_t n, bool text) { text ? fillText(p, n) : fillRandom(p, n); }

    static std::vector<uint8_t> make(size_t n, bool text, uint64_t seed);

private:
    uint64_t state_;
};
