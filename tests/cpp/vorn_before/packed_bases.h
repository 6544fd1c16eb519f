// Bases two bits apiece for comparing a read window with a target window 32
// positions at a time. A chunk array holds, for every position i of a
// sequence, the codes of the 32 bases from i (base i + j at bits 2j and
// 2j + 1; A C G T = 0 1 2 3 in either case; bases past the end are 0), so
// the 32 bases from any position are one load whatever its alignment. A
// byte that is no base takes code 0 too: the chunks feed upper bounds on
// scores only, which a match counted too many keeps valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bases.h"

namespace obel::vorn_before {

inline constexpr size_t kChunkBases = 32;
inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;  // the low bit of every 2-bit base

// Fills out[0, n) with the chunks of s[0, n).
inline void fill_chunks(const char* s, size_t n, uint64_t* out) {
    uint64_t c = 0;
    for (size_t i = n; i-- > 0;) {
        const int b = kBaseCode[static_cast<unsigned char>(s[i])];
        c = c << 2 | static_cast<uint64_t>(b < 0 ? 0 : b);
        out[i] = c;
    }
}

// One bit per differing base, at bit 2j for base j of the two chunks.
inline uint64_t mismatch_bits(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    return (x | x >> 1) & kEvenBits;
}

// Set bits of a word; plain shifts and adds, since the build targets
// processors without a popcount instruction.
inline int count_bits(uint64_t m) {
    m = m - ((m >> 1) & kEvenBits);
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

}  // namespace obel::vorn_before
