// Every alignment kernel of the markup module on random rows, offsets and
// boundaries, including coordinates at the 32-bit limits. Spans stay small:
// scaffold starts of one input lie within a few dozen columns of each other.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "markup/markup.h"

namespace mk = obel::markup;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Aborts instead of using assert, so a failed property still ends the run as a crash when NDEBUG
// is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// Mostly bases and gaps, with the bytes that must never count as gaps.
std::string row(FuzzedDataProvider& in, size_t max_len) {
    // Four of the 18 entries are '-', so about two columns in nine are gaps. The braces add no
    // terminator: '\0' is an entry of its own, and sizeof - 1 is the last valid index, 17.
    static const char kAlphabet[] = {'A', 'C', 'G', 'T', 'a', 'c', 'g', 't', 'N',
                                     'n', '.', '*', '\0', '\xc3', '-', '-', '-', '-'};
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_len);
    std::string s;
    // An exhausted provider keeps returning the low end of a range, which would pad the row with
    // 'A'; the loop stops there instead.
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
        s += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 1)];
    return s;
}

// Mixes small values, both ends of the 32-bit range and arbitrary ones. The offsets are subtracted
// from kMax and added to kMin, so neither edge case can overflow.
int32_t coordinate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return in.ConsumeIntegralInRange<int32_t>(-8, 60);
        case 1: return kMax - in.ConsumeIntegralInRange<int32_t>(0, 60);
        case 2: return kMin + in.ConsumeIntegralInRange<int32_t>(0, 60);
        case 3: return in.ConsumeIntegral<int32_t>();
        default: return in.ConsumeIntegralInRange<int32_t>(0, 20);
    }
}

// Counts the characters other than '-' in s[0, n); n must not exceed s.size().
int64_t residues(const std::string& s, size_t n) {
    return static_cast<int64_t>(n - std::count(s.begin(), s.begin() + static_cast<long>(n), '-'));
}

bool fits(int64_t v) { return v >= kMin && v <= kMax; }

// Straightforward walk without early stop: the query positions of the first
// and last aligned columns whose reference counter lies in [lo, hi].
std::pair<int64_t, int64_t> covered_span(const std::string& q, const std::string& t, int64_t r, int64_t p,
                                         int64_t lo, int64_t hi) {
    // A separate flag marks the first hit, because -1 can also be a real query position when p
    // starts below zero. Example: q = "AC-G", t = "A-TG", r = 10, p = 5 and the range 11 to 12
    // give {7, 7}, as only the last column has residues in both rows and r in range.
    int64_t first = -1, last = -1;
    bool found = false;
    for (size_t i = 0; i < std::min(q.size(), t.size()); ++i) {
        if (q[i] != '-' && t[i] != '-' && lo <= r && r <= hi) {
            if (!found) first = p;
            found = true;
            last = p;
        }
        // The counters move after the test, so r and p name the residues of the column being
        // tested; a gap leaves its own row's counter where it is.
        r += t[i] != '-';
        p += q[i] != '-';
    }
    return {first, last};
}

void fuzz_projection(FuzzedDataProvider& in, const std::string& q, const std::string& t) {
    const int64_t nq = residues(q, std::min(q.size(), t.size()));
    const int32_t ref_off = coordinate(in), qry_off = coordinate(in);
    const int32_t nreg = in.ConsumeIntegralInRange<int32_t>(0, 6);
    std::vector<int32_t> starts, ends;
    for (int32_t k = 0; k < nreg; ++k) {
        starts.push_back(coordinate(in));
        ends.push_back(in.ConsumeBool() ? coordinate(in) : static_cast<int32_t>(std::min<int64_t>(
                                                                 kMax, int64_t{starts.back()} + in.ConsumeIntegralInRange<int>(-2, 20))));
    }
    // In about one of 16 inputs with regions, the ends list is one shorter than the starts, which
    // transfer_regions must refuse.
    const bool short_ends = nreg > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (short_ends) ends.pop_back();

    for (int32_t k = 0; k < nreg; ++k) {
        const auto [first, last] = mk::project_region(q, t, ref_off, qry_off, starts[k], ends[k]);
        // With nq query residues counted from qry_off, the last one sits at qry_off + nq - 1:
        // offset 5 and three residues allow 5 to 7.
        if (first != -1 || last != -1) check(qry_off <= first && first <= last && last <= qry_off + nq - 1);
        // Below offset 0 a real position can be -1, the same value that stands for no hit, so the
        // exact comparison is limited to offsets from 0 up.
        if (qry_off >= 0) check(std::make_pair(first, last) == covered_span(q, t, ref_off, qry_off, starts[k], ends[k]));
    }

    std::vector<std::pair<int64_t, int64_t>> regions;
    try {
        // The query offset comes before the reference offset here, the reverse of project_region;
        // both are int32_t, so the compiler would not notice a swap.
        regions = mk::transfer_regions(q, t, qry_off, ref_off, starts, ends);
        check(!short_ends);
    } catch (const std::invalid_argument&) {
        check(short_ends);
        return;
    }
    check(regions.size() == static_cast<size_t>(nreg));
    // The next call subtracts 1 from each of these four values, which would overflow at kMin.
    for (int32_t k = 0; k < nreg; ++k) {
        // 1-based in and out: the same walk as the 0-based projection.
        if (ref_off == kMin || qry_off == kMin || starts[k] == kMin || ends[k] == kMin) continue;
        const auto [first, last] = mk::project_region(q, t, ref_off - 1, qry_off - 1, starts[k] - 1, ends[k] - 1);
        // Any negative first position is expected as {-1, -1}, not just -1 itself. Otherwise both
        // ends move back up by one: a 0-based span of 2 to 6 must be reported as 3 to 7.
        check(regions[k] == (first < 0 ? std::make_pair(int64_t{-1}, int64_t{-1})
                                       : std::make_pair(first + 1, last + 1)));
    }
}

// Parses "<n><op>..." and returns the sum of the S, M and I counts; aborts on
// anything but positive decimal counts of S N M I D.
int64_t query_length(const std::string& cigar) {
    // Only operations that use up query bases are added: "2S3M1D4I" gives 2 + 3 + 4 = 9, the
    // deletion adding nothing.
    int64_t total = 0;
    size_t i = 0;
    check(!cigar.empty());
    while (i < cigar.size()) {
        // Requiring 1 to 9 as the first digit refuses zero counts, leading zeros and an operation
        // without a count.
        check(cigar[i] >= '1' && cigar[i] <= '9');
        int64_t n = 0;
        while (i < cigar.size() && cigar[i] >= '0' && cigar[i] <= '9') n = n * 10 + (cigar[i++] - '0');
        check(i < cigar.size() && std::strchr("SNMID", cigar[i]) != nullptr);
        if (std::strchr("SMI", cigar[i])) total += n;
        ++i;
    }
    return total;
}

// Checks the form of every returned value for arbitrary coordinates, but the query length of a
// CIGAR only when qstart and qlen were built to match the row.
void fuzz_segment_cigars(FuzzedDataProvider& in, const std::string& q, const std::string& t) {
    const int64_t nq = residues(q, std::min(q.size(), t.size()));
    const bool consistent = in.ConsumeBool();  // qstart and qlen describe the query of q
    int32_t qstart, qlen;
    if (consistent) {
        qstart = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(1, 6)
                                  : kMax - in.ConsumeIntegralInRange<int32_t>(0, 80);
        const int64_t extra = in.ConsumeIntegralInRange<int32_t>(0, 5);
        // qstart is 1-based, so qstart - 1 bases come before the row and `extra` after it: qstart
        // 4, nq 10 and extra 2 give qlen 15. Near kMax the sum may not fit; starting at 1 instead
        // keeps it to 85 at most.
        if (!fits(int64_t{qstart} - 1 + nq + extra)) qstart = 1;
        qlen = static_cast<int32_t>(int64_t{qstart} - 1 + nq + extra);
    } else {
        qstart = coordinate(in);
        qlen = coordinate(in);
    }
    const int32_t tstart = coordinate(in);
    int32_t bounds[3];  // t_vend, t_jstart, t_vjend: absent, anywhere, or inside the alignment
    for (int32_t& b : bounds) {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: b = 0; break;
            case 1: b = coordinate(in); break;
            // The sum is taken in 64 bits and capped, since tstart itself may lie at kMax.
            default: b = static_cast<int32_t>(std::min<int64_t>(kMax, int64_t{tstart} + in.ConsumeIntegralInRange<int32_t>(0, 40)));
        }
    }
    const auto out = mk::segment_cigars(q, t, qstart, tstart, qlen, bounds[0], bounds[1], bounds[2]);
    check(out.size() <= 5);
    for (const auto& [key, value] : out) {
        check(key == "v_cigar" || key == "j_cigar" || key == "c_cigar" || key == "v_mutations" ||
              key == "j_mutations");
        // The length tells the kinds apart: the three CIGAR keys have 7 characters, the two
        // mutation keys 11.
        if (key.size() == 7) {  // a CIGAR
            const int64_t total = query_length(value);
            if (consistent) check(total == qlen);
        } else {
            // A mutation key must not come with an empty list, nor with a comma at either end of
            // it.
            check(!value.empty() && value.front() != ',' && value.back() != ',');
        }
    }
}

void fuzz_identity(FuzzedDataProvider& in, const std::string& q, const std::string& t) {
    const double id = mk::aln_identity(q, t, coordinate(in), coordinate(in), coordinate(in));
    // A NaN fails as well, since every comparison with it is false.
    check(id == -1.0 || (id >= 0.0 && id <= 1.0));
}

// Folds ASCII lower case only. Other bytes keep their unsigned value, so in the d_local checks two
// gaps or two N count as a match.
int fold(char c) { return (c >= 'a' && c <= 'z') ? c - 32 : static_cast<unsigned char>(c); }

// Compares the kernel with an exhaustive search. Its cost grows with the square of the diagonal
// length, hence the short rows: at most 99 diagonals of up to 30 cells.
void fuzz_d_local(FuzzedDataProvider& in) {
    const std::string interior = row(in, 70), d = row(in, 30);
    const mk::DLocalHit h = mk::d_local_align(interior, d);
    const int64_t L = static_cast<int64_t>(interior.size()), m = static_cast<int64_t>(d.size());
    int64_t best = 0;  // every segment of every diagonal
    // Diagonal k pairs interior[j] with d[j - k]. For L = 5 and m = 3, k runs from -2, where
    // interior[0] meets d[2], to 4, where interior[4] meets d[0]. An empty row leaves nothing to
    // score and best at 0.
    for (int64_t k = 1 - m; k < L; ++k)
        for (int64_t a = std::max<int64_t>(k, 0); a < std::min(k + m, L); ++a) {
            int64_t r = 0;
            for (int64_t j = a; j < std::min(k + m, L); ++j) {
                r += fold(interior[j]) == fold(d[j - k]) ? 1 : -1;
                // Taking the maximum after each column tries every end for the start a.
                best = std::max(best, r);
            }
        }
    // Only the score must agree. Several segments can tie for it, so the reported one is checked
    // by bounds and by a recount below, not against a particular position.
    check(h.score == best);
    if (h.score == 0) {
        check(h.i_start == -1 && h.i_end == -1 && h.d_start == -1 && h.d_end == -1);
        return;
    }
    check(0 <= h.i_start && h.i_start <= h.i_end && h.i_end < L);
    check(0 <= h.d_start && h.d_start <= h.d_end && h.d_end < m);
    // Both ends are inclusive and the alignment has no gaps, so the two spans must be equally
    // long.
    check(h.i_end - h.i_start == h.d_end - h.d_start);
    int64_t recount = 0;
    for (int32_t x = 0; x <= h.i_end - h.i_start; ++x)
        recount += fold(interior[h.i_start + x]) == fold(d[h.d_start + x]) ? 1 : -1;
    check(recount == h.score);
}

void fuzz_merge(FuzzedDataProvider& in) {
    const size_t nreads = in.ConsumeIntegralInRange<size_t>(0, 6);
    // All reads of one input share this base and start within 60 columns of it; kMax - 200 leaves
    // room for that without overflow.
    const int32_t base = in.PickValueInArray({int32_t{-5}, int32_t{1}, kMax - 200, kMin});
    std::vector<std::string> qalns, talns;
    std::vector<int32_t> qstarts, tstarts, offsets;
    for (size_t r = 0; r < nreads; ++r) {
        qalns.push_back(row(in, 40));
        talns.push_back(in.ConsumeIntegralInRange<int>(0, 3) == 0 ? row(in, 40) : qalns.back());
        if (talns.back() == qalns.back())  // same length, with some gaps moved into the scaffold row
            for (char& c : talns.back())
                if (in.ConsumeIntegralInRange<int>(0, 5) == 0) c = '-';
        tstarts.push_back(base + in.ConsumeIntegralInRange<int32_t>(0, 60));
        if (in.ConsumeBool()) {
            qstarts.push_back(in.ConsumeIntegralInRange<int32_t>(-2, 6));
            offsets.push_back(in.ConsumeIntegralInRange<int32_t>(-4, 50));
        } else {  // read positions near 2^31 - 1, pulled back into the contig by the offset
            const int32_t big = kMax - in.ConsumeIntegralInRange<int32_t>(0, 30);
            qstarts.push_back(big);
            // The two large values cancel, leaving a sum of 0 to 40; either one alone is far
            // outside the contig.
            offsets.push_back(-big + in.ConsumeIntegralInRange<int32_t>(0, 40));
        }
    }
    std::string contig = in.ConsumeRandomLengthString(64);
    // Values 1 to 4 each shorten one list; 0 and 5 to 12 leave all of them whole.
    const int cut = in.ConsumeIntegralInRange<int>(0, 12);  // sometimes a list falls short
    if (cut == 1 && !talns.empty()) talns.pop_back();
    if (cut == 2 && !qstarts.empty()) qstarts.pop_back();
    if (cut == 3 && !tstarts.empty()) tstarts.pop_back();
    if (cut == 4 && !offsets.empty()) offsets.pop_back();

    mk::MergedAlignment out;
    try {
        out = mk::merge_alignment(qalns, talns, qstarts, tstarts, offsets, contig);
    } catch (const std::invalid_argument& e) {
        // A refusal must name its function: the prefix is 17 characters long. Any other exception
        // type escapes and ends the run.
        check(std::strncmp(e.what(), "merge_alignment: ", 17) == 0);
        return;
    }
    // Success is allowed only with at least one read and no shortened list. This has to come
    // before min_element below, whose result is dereferenced and needs a non-empty tstarts.
    check(nreads > 0 && (cut == 0 || cut > 4));
    check(out.qaln.size() == out.taln.size());
    check(out.tstart == *std::min_element(tstarts.begin(), tstarts.end()));
    const int64_t span = out.tend - out.tstart + 1;
    // Each reference position from tstart to tend must appear once as a residue: 10 to 14 means
    // five. A span of 0, with tend one below tstart, goes with a row without residues.
    check(span >= 0 && residues(out.taln, out.taln.size()) == span);
    // Reads with inconsistent offsets may put qend before qstart; both still
    // lie in the contig.
    const int64_t clen = static_cast<int64_t>(contig.size());
    if (out.qstart != -1)
        check(1 <= out.qstart && out.qstart <= clen && 1 <= out.qend && out.qend <= clen);
    else
        check(out.qend == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // This choice decides how the remaining bytes are read, so changing the range or the case
    // order changes what saved inputs test.
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
            const std::string q = row(in, 80), t = in.ConsumeBool() ? row(in, 80) : q;
            // Using q itself puts the gaps of both rows in the same columns; reversing it keeps
            // the length but moves them. Independent rows may also differ in length.
            fuzz_projection(in, q, in.ConsumeBool() ? t : std::string(t.rbegin(), t.rend()));
            break;
        }
        case 1: {
            const std::string q = row(in, 80), t = row(in, 80);
            fuzz_segment_cigars(in, q, t);
            break;
        }
        case 2: {
            const std::string q = row(in, 80), t = row(in, 80);
            fuzz_identity(in, q, t);
            break;
        }
        case 3: fuzz_d_local(in); break;
        default: fuzz_merge(in); break;
    }
    return 0;
}
