// What the rows need of a germline set, worked out once: per IMGT-gapped
// allele the gapped index of each base, its gap runs, its region bounds and
// its translation with the whole-gap codons marked; per J its last coding
// base.
#include <algorithm>
#include <string>

#include "markup/markup.h"
#include "rows/row_math.h"
#include "rows/rows.h"

namespace obel::rows {

namespace {

// IMGT's unique numbering of the V domain (gapped, 1-based, closed).
constexpr int64_t kImgtRegions[5][2] = {{1, 78}, {79, 114}, {115, 165}, {166, 195}, {196, 312}};

// Alternating runs of dots and of bases are consumed whole. "AC..G" gives columns {0, 1, 4}, the
// single run (2, 2) for two bases before two dots, and a base count of 3, which must equal
// `length`.
GappedFacts gapped_facts(const std::string& gapped, int64_t length, const std::string& name) {
    GappedFacts f;
    f.gapped = gapped;
    int64_t bases = 0;
    for (size_t i = 0; i < gapped.size();) {
        size_t end = i;
        const bool dots = gapped[i] == '.';
        while (end < gapped.size() && (gapped[end] == '.') == dots) ++end;
        if (dots) {
            f.runs.emplace_back(bases, static_cast<int64_t>(end - i));
        } else {
            for (size_t k = i; k < end; ++k) f.columns.push_back(static_cast<int32_t>(k));
            bases += static_cast<int64_t>(end - i);
        }
        i = end;
    }
    if (bases != length)
        throw std::invalid_argument("allele " + name + ": the gapped form holds " + std::to_string(bases) +
                                    " bases, the sequence " + std::to_string(length));
    // Ungapped bases before each gapped index, and one past the end.
    std::vector<int64_t> ungapped_at(gapped.size() + 1);
    // A dot takes the count of the bases before it, so a region may begin or end on a gap and
    // still get ungapped bounds.
    int64_t n = 0;
    for (size_t i = 0; i < gapped.size(); ++i) {
        ungapped_at[i] = n;
        if (gapped[i] != '.') ++n;
    }
    ungapped_at[gapped.size()] = n;
    const int64_t len = static_cast<int64_t>(gapped.size());
    for (int r = 0; r < 5; ++r) {
        // Bounds are clamped to the gapped length, so a short allele is cut or loses regions. With
        // 100 columns and no dots, region 79-114 becomes (79, 100), while 115-165 gets start 101
        // and end 100, hence (0, -1). A region of dots alone ends up the same way.
        const int64_t hi = std::min(kImgtRegions[r][1], len);
        const int64_t start = ungapped_at[static_cast<size_t>(std::min(kImgtRegions[r][0] - 1, len))] + 1;
        const int64_t end = ungapped_at[static_cast<size_t>(hi)];
        f.regions[r] = start <= end ? std::make_pair(start, end) : std::make_pair(int64_t{0}, int64_t{-1});
    }
    f.germ_aa = translate_aligned(gapped, 0);
    for (size_t i = 0; i < f.germ_aa.size();) {
        if (f.germ_aa[i] != '.') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < f.germ_aa.size() && f.germ_aa[end] == '.') ++end;
        f.dot_codons.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(end));
        i = end;
    }
    return f;
}

// Order is kept: the facts at index i belong to specs[i], which is how allele numbers find them.
std::vector<AlleleFacts> allele_facts(const std::vector<AlleleSpec>& specs) {
    std::vector<AlleleFacts> out;
    out.reserve(specs.size());
    for (const AlleleSpec& spec : specs) {
        AlleleFacts a;
        a.spec = spec;
        // For length 48 and frame 1: 1 + 3 * 15 = 46. It is worked out for every segment kind.
        a.coding_end = spec.frame + 3 * floordiv3(spec.length - spec.frame);
        // Without a gapped form the regions stay (0, 0), not the absent mark (0, -1), so readers
        // must test has_gapped first.
        if (!spec.gapped.empty()) {
            a.has_gapped = true;
            a.gapped = gapped_facts(spec.gapped, spec.length, spec.name);
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

std::string translate_aligned(std::string_view nt, int64_t frame) {
    const std::string aa = markup::translate(nt, static_cast<int32_t>(frame));
    size_t start = nt.find("...");
    if (start == std::string_view::npos) return aa;
    std::string out;
    out.reserve(aa.size());
    // Amino acids before `last` are already in `out`.
    int64_t last = 0;
    const int64_t n_aa = static_cast<int64_t>(aa.size());
    while (start != std::string_view::npos) {
        size_t stop = start;
        while (stop < nt.size() && nt[stop] == '.') ++stop;
        // Codons wholly inside the run of dots.
        const int64_t first = std::max(floordiv3(static_cast<int64_t>(start) - frame + 2), last);
        // The start rounds up and the end down, leaving partly dotted codons as translated. In
        // "CAG....GTG" at frame 0 the dots span 3 to 7, so only codon 1 becomes '.'.
        const int64_t end = std::min(floordiv3(static_cast<int64_t>(stop) - frame), n_aa);
        // Three dots off the codon grid hold no whole codon: from index 1 at frame 0, first and
        // end are both 1.
        if (first < end) {
            out += py_slice(aa, last, first);
            out.append(static_cast<size_t>(end - first), '.');
            last = end;
        }
        start = nt.find("...", stop);
    }
    out += py_slice(aa, last, n_aa);
    return out;
}

SetFacts::SetFacts(const std::vector<AlleleSpec>& v, const std::vector<AlleleSpec>& d,
                   const std::vector<AlleleSpec>& j, const std::vector<AlleleSpec>& c) {
    alleles_[kV] = allele_facts(v);
    alleles_[kD] = allele_facts(d);
    alleles_[kJ] = allele_facts(j);
    alleles_[kC] = allele_facts(c);
}

}  // namespace obel::rows
