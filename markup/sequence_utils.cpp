// Translation, frame detection, reverse complement and back-translation.
// Positions are size_t throughout: a nucleotide string of 2^31 bytes or more
// is translated like any other instead of overflowing a 32-bit counter.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "common/bases.h"
#include "markup/codon_tables.h"
#include "markup/markup.h"

namespace obel::markup {

namespace {

// Codon-table index of the codon at p, or -1 when any of its bytes is not ACGT.
inline int codon_index(const char* p) {
    const int a = kBaseCode[static_cast<unsigned char>(p[0])];
    const int b = kBaseCode[static_cast<unsigned char>(p[1])];
    const int c = kBaseCode[static_cast<unsigned char>(p[2])];
    if ((a | b | c) < 0) return -1;                // invalid codes are -1, so one OR tests all three
    return (a << 4) | (b << 2) | c;
}

// Stops among the complete codons from `start`; stops counting once `enough`
// is reached, because the caller only needs to know the count is not smaller.
size_t count_stops(std::string_view nt, size_t start, size_t enough) {
    size_t stops = 0;
    for (size_t p = start; p + 3 <= nt.size(); p += 3) {
        const int idx = codon_index(nt.data() + p);
        if (idx >= 0 && kCodonTable[idx] == '*' && ++stops >= enough) break;
    }
    return stops;
}

}  // namespace

std::string translate(std::string_view nt, int32_t frame) {
    const size_t start = frame < 0 ? 0 : static_cast<size_t>(frame);  // frames above 2 are not folded
    if (start >= nt.size()) return std::string();
    std::string out((nt.size() - start) / 3, '\0');  // the trailing partial codon is dropped
    const char* p = nt.data() + start;
    for (char& aa : out) {
        const int idx = codon_index(p);
        aa = idx < 0 ? 'X' : kCodonTable[idx];
        p += 3;
    }
    return out;
}

int32_t detect_coding_frame(std::string_view nt) {
    size_t best = count_stops(nt, 0, SIZE_MAX);
    if (best == 0) return 0;
    int32_t best_frame = 0;
    for (int32_t f = 1; f <= 2; ++f) {
        // Only a strictly smaller count replaces the best, so ties keep the lower frame.
        const size_t stops = count_stops(nt, static_cast<size_t>(f), best);
        if (stops == 0) return f;
        if (stops < best) {
            best = stops;
            best_frame = f;
        }
    }
    return best_frame;
}

std::string reverse_complement(std::string_view nt) { return obel::reverse_complement(nt); }

std::string back_translate(std::string_view aa, std::string_view unknown) {
    std::string out;
    if (aa.size() > out.max_size() / 3) throw std::bad_alloc();
    out.reserve(3 * aa.size());                    // exact when every residue is known and `unknown` is 3 bytes
    for (const char ch : aa) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 128 && kBackTranslation[c].known) {
            out.append(kBackTranslation[c].codon, 3);
        } else {
            out.append(unknown);
        }
    }
    return out;
}

}  // namespace obel::markup
