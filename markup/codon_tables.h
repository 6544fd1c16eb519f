// Constant codon and back-translation tables, complete at compile time so
// that nothing is filled at load and every lookup is a plain array read.
#pragma once

#include <array>
#include <cstdint>

namespace obel::markup {

// Standard genetic code (NCBI table 1), stops as '*', indexed by the three
// base codes as 16 * first + 4 * second + third (A, C, G, T at each place).
inline constexpr char kCodonTable[65] =
    "KNKNTTTTRSRSIIMIQHQHPPPPRRRRLLLLEDEDAAAAGGGGVVVV*Y*YSSSS*CWCLFLF";

struct BackCodon {
    char codon[3] = {0, 0, 0};
    bool known = false;                            // false: not one of the twenty amino acids
};

namespace detail {
constexpr std::array<BackCodon, 128> make_back_translation() {
    // The most frequent human codon per amino acid (Kazusa usage tables);
    // only upper-case letters are amino acids, '*' and lower case are not.
    constexpr char kLetters[] = "ARNDCQEGHILKMFPSTWYV";
    constexpr char kCodons[] = "GCCAGGAACGACTGCCAGGAGGGCCACATCCTGAAGATGTTCCCCAGCACCTGGTACGTG";
    std::array<BackCodon, 128> t{};
    for (int i = 0; i < 20; ++i) {
        BackCodon& e = t[static_cast<unsigned char>(kLetters[i])];
        e.codon[0] = kCodons[3 * i];
        e.codon[1] = kCodons[3 * i + 1];
        e.codon[2] = kCodons[3 * i + 2];
        e.known = true;
    }
    return t;
}
}  // namespace detail

// One entry per 7-bit byte; bytes from 0x80 up are never amino acids.
inline constexpr std::array<BackCodon, 128> kBackTranslation = detail::make_back_translation();

}  // namespace obel::markup
