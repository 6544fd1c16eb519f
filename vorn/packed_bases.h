// Bases two bits apiece for comparing a read window with a target window 32
// positions at a time. A chunk array (for a read's strands) holds, for every position i of a
// sequence, the codes of the 32 bases from i (base i + j at bits 2j and
// 2j + 1; A C G T = 0 1 2 3 in either case; bases past the end are 0), so
// the 32 bases from any position are one load whatever its alignment. A
// byte that is no base takes code 0 too: the chunks feed upper bounds on
// scores only, which a match counted too many keeps valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bases.h"

namespace obel::vorn {

inline constexpr size_t kChunkBases = 32;
inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;  // the low bit of every 2-bit base

// Fills out[0, n) with the chunks of s[0, n). Returns whether every byte
// is one of A C G T in upper case: then equal codes are exactly equal
// bytes, and chunks can stand in for the bytes themselves (see
// extend_packed).
inline bool fill_chunks(const char* s, size_t n, uint64_t* out) {
    uint64_t c = 0;
    bool plain = true;
    for (size_t i = n; i-- > 0;) {
        const unsigned char x = static_cast<unsigned char>(s[i]);
        const int b = kBaseCode[x];
        plain &= b >= 0 && x < 'a';
        c = c << 2 | static_cast<uint64_t>(b < 0 ? 0 : b);
        out[i] = c;
    }
    return plain;
}

// Whether every byte of s[0, n) is one of A C G T in upper case.
inline bool plain_bases(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(s[i]);
        if (kBaseCode[x] < 0 || x >= 'a') return false;
    }
    return true;
}

// Bases packed 32 to a word (base i at bits 2(i % 32) of word i / 32, the
// last word padded with zeros, then one word of zeros), a quarter of a
// chunk array's 8 bytes a base: the targets of an index are read for every
// diagonal of every read, and a whole germline set fits a core's cache this
// way. packed_words(n) words hold n bases.
inline size_t packed_words(size_t n) { return (n + kChunkBases - 1) / kChunkBases + 1; }
inline void fill_packed(const char* s, size_t n, uint64_t* out) {
    for (size_t w = 0; w < packed_words(n); ++w) out[w] = 0;
    for (size_t i = 0; i < n; ++i) {
        const int b = kBaseCode[static_cast<unsigned char>(s[i])];
        out[i / kChunkBases] |= static_cast<uint64_t>(b < 0 ? 0 : b) << (2 * (i % kChunkBases));
    }
}

// The chunks of a packed sequence from base `from`: at(j) is the chunk at
// from + 32 j, as a chunk array would hold it, for every j whose chunk
// starts inside the sequence.
struct PackedChunks {
    const uint64_t* w;
    unsigned s;  // 2 (from % 32)
    PackedChunks(const uint64_t* packed, size_t from)
        : w(packed + from / kChunkBases), s(static_cast<unsigned>(2 * (from % kChunkBases))) {}
    // The high part shifted twice so that s = 0 adds nothing, without a
    // shift by 64.
    uint64_t at(size_t j) const { return w[j] >> s | (w[j + 1] << 1) << (63 - s); }
};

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Whether the processor has the popcount instruction, for the counts built
// twice (with it, and with count_bits for any x86-64).
inline bool cpu_has_popcnt() {
    __builtin_cpu_init();  // may run among the static constructors, before the runtime's own
    return __builtin_cpu_supports("popcnt");
}
#endif

// Best score of a segment (empty allowed) within 8 positions, +2 for a
// match and -3 for a mismatch, indexed by the mismatch bits. Summed over
// the runs of 8 positions of any cut of a window, it bounds the window's
// best segment, whose parts in the runs score no more than their bests.
constexpr std::array<uint8_t, 256> make_block_best() {
    std::array<uint8_t, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int best = 0, sum = 0;
        for (int i = 0; i < 8; ++i) {
            sum += (m >> i & 1) ? -3 : 2;
            if (sum < 0) sum = 0;
            if (sum > best) best = sum;
        }
        t[static_cast<size_t>(m)] = static_cast<uint8_t>(best);
    }
    return t;
}
inline constexpr std::array<uint8_t, 256> kBlockBest = make_block_best();

}  // namespace obel::vorn
