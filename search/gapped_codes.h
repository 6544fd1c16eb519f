// The gapped kernels' one alphabet: A, C, G, T and N of either case score
// +2 against themselves and -3 against each other; any other byte scores 0
// against everything, itself included.
#pragma once

#include <array>
#include <cstdint>

namespace obel::search {

constexpr int kGappedOther = 5;

constexpr std::array<int8_t, 256> make_gapped_codes() {
    std::array<int8_t, 256> c{};
    for (auto& x : c) x = kGappedOther;
    c['A'] = 0;
    c['C'] = 1;
    c['G'] = 2;
    c['T'] = 3;
    c['N'] = 4;
    c['a'] = 0;
    c['c'] = 1;
    c['g'] = 2;
    c['t'] = 3;
    c['n'] = 4;
    return c;
}
inline constexpr std::array<int8_t, 256> kGappedCodes = make_gapped_codes();

inline int gapped_code(char ch) { return kGappedCodes[static_cast<unsigned char>(ch)]; }

inline int gapped_substitution(int a, int b) {
    if (a == kGappedOther || b == kGappedOther) return 0;
    return a == b ? 2 : -3;
}

}  // namespace obel::search
