// Fuzzes the nucleotide, codon and comparison kernels against plain
// byte-at-a-time models. Input: a header of five bytes (frame, max_mm, two
// offsets and a window length), then a split byte, then the two strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markup/markup.h"

namespace mk = obel::markup;

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Codes and the genetic code spelled out independently of the kernels' tables.
int model_base(unsigned char c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return -1;
    }
}

// The result is upper case whatever the input case, and a byte that is not a base becomes 'N'.
char model_complement(unsigned char c) {
    static const char kComp[] = "TGCA";
    const int b = model_base(c);
    return b < 0 ? 'N' : kComp[b];
}

// Reads p[0] to p[2] unchecked, so the caller must have three bytes left. Rebuilding the codon
// from codes folds lower case, so "tAg" is a stop, while one invalid byte rules it out.
bool model_is_stop(const char* p) {
    std::string codon;
    for (int i = 0; i < 3; ++i) {
        const int b = model_base(static_cast<unsigned char>(p[i]));
        if (b < 0) return false;
        codon += "ACGT"[b];
    }
    return codon == "TAA" || codon == "TAG" || codon == "TGA";
}

size_t naive_mismatches(std::string_view a, std::string_view b) {
    size_t mm = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) mm += a[i] != b[i];
    return mm;
}

void check_translation(std::string_view nt, int32_t frame) {
    const std::string aa = mk::translate(nt, frame);
    const size_t start = frame < 0 ? 0 : static_cast<size_t>(frame);
    // A negative frame starts at 0, and a start at or past the end yields nothing; without that
    // test the unsigned subtraction would wrap. Ten bytes in frame 2 give (10 - 2) / 3 = 2
    // residues, and the two spare bytes are dropped.
    check(aa.size() == (start >= nt.size() ? 0 : (nt.size() - start) / 3));
    for (size_t i = 0; i < aa.size(); ++i) {
        const char* p = nt.data() + start + 3 * i;
        const bool valid = model_base(static_cast<unsigned char>(p[0])) >= 0 &&
                           model_base(static_cast<unsigned char>(p[1])) >= 0 &&
                           model_base(static_cast<unsigned char>(p[2])) >= 0;
        check(valid ? aa[i] != 'X' : aa[i] == 'X');
        check((aa[i] == '*') == model_is_stop(p));
    }

    size_t stops[3] = {0, 0, 0};
    for (size_t f = 0; f < 3; ++f)
        for (size_t p = f; p + 3 <= nt.size(); p += 3) stops[f] += model_is_stop(nt.data() + p);
    int32_t best = 0;
    // The strict comparison lets the lowest frame win ties, so stop counts of 1, 0, 0 give frame 1
    // and an empty string gives frame 0.
    for (int32_t f = 1; f < 3; ++f)
        if (stops[f] < stops[best]) best = f;
    check(mk::detect_coding_frame(nt) == best);
}

void check_reverse_complement(std::string_view nt) {
    const std::string rc = mk::reverse_complement(nt);
    check(rc.size() == nt.size());
    bool acgt_only = true;
    for (size_t i = 0; i < nt.size(); ++i) {
        check(rc[nt.size() - 1 - i] == model_complement(static_cast<unsigned char>(nt[i])));
        acgt_only &= model_base(static_cast<unsigned char>(nt[i])) >= 0;
    }
    // Upper-case output makes it an involution up to case on ACGT strings.
    const std::string back = mk::reverse_complement(rc);
    // The round trip is checked on pure ACGT input alone: an 'R' becomes 'N' and stays 'N', so the
    // original byte cannot come back.
    for (size_t i = 0; i < nt.size(); ++i) {
        const char up = static_cast<char>(nt[i] >= 'a' && nt[i] <= 'z' ? nt[i] - 32 : nt[i]);
        if (acgt_only) check(back[i] == up);
    }
}

void check_back_translation(std::string_view aa, std::string_view unknown) {
    const std::string nt = mk::back_translate(aa, unknown);
    size_t pos = 0;
    for (const char ch : aa) {
        const bool amino = ch >= 'A' && ch <= 'Z' && std::string_view("BJOUXZ").find(ch) == std::string_view::npos;
        if (amino) {
            check(pos + 3 <= nt.size());
            // Translating back accepts whichever codon codes for the residue, so the choice among
            // synonymous codons is left open.
            check(mk::translate(nt.substr(pos, 3), 0) == std::string(1, ch));  // the codon codes the residue
            pos += 3;
        } else {
            // pos cannot exceed nt.size() here, because each earlier step matched the bytes it
            // advanced over; compare would throw otherwise. A cut-off placeholder compares
            // unequal, and an empty one adds nothing.
            check(nt.compare(pos, unknown.size(), unknown) == 0);
            pos += unknown.size();
        }
    }
    check(pos == nt.size());
}

void check_comparisons(std::string_view a, std::string_view b, uint64_t a_off, uint64_t b_off, uint64_t n,
                       int32_t max_mm) {
    const size_t m = a.size() < b.size() ? a.size() : b.size();
    size_t pre = 0;
    while (pre < m && a[pre] == b[pre]) ++pre;
    size_t suf = 0;
    while (suf < m && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
    check(mk::common_prefix(a, b) == pre && mk::common_prefix(b, a) == pre);
    check(mk::common_suffix(a, b) == suf && mk::common_suffix(b, a) == suf);

    const size_t mm = naive_mismatches(a, b);
    const uint64_t cap = max_mm < 0 ? 0 : static_cast<uint64_t>(max_mm);
    check(mk::within_mismatches(a, b, cap) == (mm <= cap));
    // The threshold must be exact: mm passes and mm - 1 fails. At mm == 0 the second half is
    // skipped, since mm - 1 would wrap to the largest value.
    check(mk::within_mismatches(a, b, mm) && (mm == 0 || !mk::within_mismatches(a, b, mm - 1)));

    const int64_t got = mk::count_mismatches(a, a_off, b, b_off, n, max_mm);
    const int64_t over = static_cast<int64_t>(max_mm) + 1;
    // An offset equal to the size is still valid and gives an empty window. Returning here also
    // keeps the subtractions below from wrapping and substr from throwing.
    if (a_off > a.size() || b_off > b.size()) {
        check(got == over);
        return;
    }
    uint64_t len = n;
    if (len > a.size() - a_off) len = a.size() - a_off;
    if (len > b.size() - b_off) len = b.size() - b_off;
    const int64_t window = static_cast<int64_t>(naive_mismatches(a.substr(a_off, len), b.substr(b_off, len)));
    // With max_mm 4, a window of 3 mismatches returns 3 and one of 9 returns 5. Zero is tested
    // first because max_mm may be negative: at -3, over is -2, yet an identical window must still
    // return 0.
    check(got == (window == 0 || window <= max_mm ? window : over));
    check(got <= over || window == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const int32_t frame = static_cast<int8_t>(data[0]);           // negative frames included
    const int32_t max_mm = static_cast<int8_t>(data[1]) / 8;       // -16 .. 15
    const uint64_t a_off = data[2] % 64;
    const uint64_t b_off = data[3] % 64;
    const uint64_t n = data[4] == 255 ? UINT64_MAX : data[4];      // an unbounded window now and then
    const size_t split = data[5];
    const std::string_view rest(reinterpret_cast<const char*>(data + 6), size - 6);
    const std::string_view a = rest.substr(0, split < rest.size() ? split : rest.size());
    const std::string_view b = rest.substr(a.size());

    check_translation(rest, frame);
    check_translation(a, frame % 4);
    check_reverse_complement(rest);
    check_back_translation(a, b.substr(0, 5));
    check_comparisons(a, b, a_off, b_off, n, max_mm);

    // Random strings rarely agree for long; a copy of `a` with a few bytes
    // changed keeps the word-at-a-time paths busy over long equal runs.
    std::string edited(a);
    // The emptiness test prevents a modulo by zero. The masks 1 to 4 are nonzero, so a single edit
    // changes its byte, though several edits can land on the same position.
    for (size_t i = 0; i < b.size() && i < 4 && !edited.empty(); ++i)
        edited[static_cast<unsigned char>(b[i]) * 7 % edited.size()] ^= static_cast<char>(1 + i);
    check_comparisons(a, edited, a_off, a_off, n, max_mm);
    // Dropping the first byte puts the copy one position out of step with a. An empty copy keeps
    // offset 0, because substr(1) would throw on it.
    check_comparisons(a, std::string_view(edited).substr(edited.empty() ? 0 : 1), b_off, a_off, n, max_mm);

    // The widest cap: max_mm + 1 must not wrap to a negative value.
    const int64_t wide = mk::count_mismatches(a, a.size() + 1, b, 0, n, INT32_MAX);
    // The offset a.size() + 1 takes the out-of-range path, so the result is 2147483648 whatever
    // the strings hold.
    check(wide == int64_t{INT32_MAX} + 1);
    return 0;
}
