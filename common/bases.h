// Base codes, complement and the rolling k-mer scan shared by all three modules.
// Plain C++: no Python header, callable from tests and fuzzers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace obel {

namespace detail {
constexpr std::array<int8_t, 256> make_base_code() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;                      // every other byte is invalid, 'N' and 'U' included
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
constexpr std::array<char, 256> make_complement() {
    std::array<char, 256> t{};
    for (auto& v : t) v = 'N';                     // output is always upper case
    t['A'] = t['a'] = 'T';
    t['C'] = t['c'] = 'G';
    t['G'] = t['g'] = 'C';
    t['T'] = t['t'] = 'A';
    return t;
}
}  // namespace detail

inline constexpr std::array<int8_t, 256> kBaseCode = detail::make_base_code();
inline constexpr std::array<char, 256> kComplement = detail::make_complement();

inline int base_code(unsigned char c) { return kBaseCode[c]; }

// Writes the reverse complement of s[0, n) to out[0, n); out must not alias s.
inline void reverse_complement(const char* s, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) out[n - 1 - i] = kComplement[static_cast<unsigned char>(s[i])];
}

inline std::string reverse_complement(std::string_view s) {
    std::string out(s.size(), '\0');
    reverse_complement(s.data(), s.size(), out.data());
    return out;
}

// 2^(2k) - 1; k = 32 needs all 64 bits, which a 64-bit shift cannot give.
constexpr uint64_t kmer_mask(int k) { return k >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1; }

// Reverse complement of a k-mer code (1 <= k <= 32): complement every base
// (3 - b is ~b on two bits), reverse the order of the 2-bit pairs, drop the
// unused high bits.
inline uint64_t revcomp_code(uint64_t code, int k) {
    uint64_t x = ~code;
    x = (x >> 2 & 0x3333333333333333ULL) | (x & 0x3333333333333333ULL) << 2;  // pairs within nibbles
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0FULL) | (x & 0x0F0F0F0F0F0F0F0FULL) << 4;  // nibbles within bytes
    return __builtin_bswap64(x) >> (64 - 2 * k);
}

// Rolling k-mer scan: calls emit(code, first_base_pos) for every window of k
// valid bases, overlapping windows included; an invalid byte ends every window
// holding it. If emit returns bool, returning false stops the scan and
// scan_kmers returns false.
template <class Emit>
inline bool scan_kmers(const char* s, size_t n, int k, uint64_t mask, Emit&& emit) {
    uint64_t code = 0;
    int run = 0;                                   // saturates at k, so multi-GiB texts cannot overflow it
    for (size_t i = 0; i < n; ++i) {
        const int b = kBaseCode[static_cast<unsigned char>(s[i])];
        if (b < 0) {
            run = 0;
            code = 0;
            continue;
        }
        code = ((code << 2) | static_cast<uint64_t>(b)) & mask;
        if (run < k) ++run;
        if (run >= k) {
            if constexpr (std::is_same_v<decltype(emit(code, size_t{0})), bool>) {
                if (!emit(code, i + 1 - static_cast<size_t>(k))) return false;
            } else {
                emit(code, i + 1 - static_cast<size_t>(k));
            }
        }
    }
    return true;
}

}  // namespace obel
