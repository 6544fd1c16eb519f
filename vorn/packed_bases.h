// Bases two bits apiece, 32 to a word, for comparing a read window with a
// target window 32 positions at a time. Layout: per 32 bases, a word of
// codes (base i at bits 2 (i mod 32), A C G T = 0 1 2 3, either case) then
// a word with bit 2 (i mod 32) set where byte i is no base (its code bits
// are 0). A packed run ends with one word pair of zeros, so the 32 bases
// from any position before its end read two pairs without leaving it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bases.h"

namespace obel::vorn {

// 64-bit words that pack_bases writes for n bases, padding included.
inline size_t packed_words(size_t n) { return 2 * (n / 32 + 2); }

// Packs s[0, n) into out[0, packed_words(n)); returns whether every byte is a base.
inline bool pack_bases(const char* s, size_t n, uint64_t* out) {
    const size_t words = packed_words(n);
    for (size_t w = 0; w < words; ++w) out[w] = 0;
    uint64_t any_invalid = 0;
    for (size_t i = 0; i < n; ++i) {
        const int b = kBaseCode[static_cast<unsigned char>(s[i])];
        const unsigned shift = 2 * (i & 31);
        const size_t w = 2 * (i >> 5);
        if (b < 0) {
            out[w + 1] |= uint64_t{1} << shift;
            any_invalid = 1;
        } else {
            out[w] |= static_cast<uint64_t>(b) << shift;
        }
    }
    return any_invalid == 0;
}

// The 32 codes (lane 0) or invalid bits (lane 1) from base position x.
inline uint64_t packed_at(const uint64_t* p, size_t x, int lane) {
    const size_t w = 2 * (x >> 5) + static_cast<size_t>(lane);
    const unsigned s = 2 * (x & 31);
    // Two shifts for the high part: a shift by 64 - 0 would be undefined.
    return (p[w] >> s) | ((p[w + 2] << (63 - s)) << 1);
}

inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;  // bit 0 of every 2-bit base

// One bit per base that differs or is no base on either side, at bit
// 2 (i - x) of the window from strand position a and target position b.
inline uint64_t mismatch_bits(const uint64_t* strand, size_t a, const uint64_t* target, size_t b, bool invalid) {
    const uint64_t x = packed_at(strand, a, 0) ^ packed_at(target, b, 0);
    uint64_t m = (x | x >> 1) & kEvenBits;
    if (invalid) m |= packed_at(strand, a, 1) | packed_at(target, b, 1);
    return m;
}

// Set bits of a word whose bits sit only at even positions; plain shifts
// and adds, since the build targets processors without a popcount instruction.
inline int count_even_bits(uint64_t m) {
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((m * 0x0101010101010101ULL) >> 56);
}

// The even bits of m gathered into the low 32 bits, in order.
inline uint32_t gather_even_bits(uint64_t m) {
    m &= kEvenBits;
    m = (m | m >> 1) & 0x3333333333333333ULL;
    m = (m | m >> 2) & 0x0F0F0F0F0F0F0F0FULL;
    m = (m | m >> 4) & 0x00FF00FF00FF00FFULL;
    m = (m | m >> 8) & 0x0000FFFF0000FFFFULL;
    m = (m | m >> 16) & 0x00000000FFFFFFFFULL;
    return static_cast<uint32_t>(m);
}

}  // namespace obel::vorn
