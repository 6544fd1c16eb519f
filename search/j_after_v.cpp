#include "search/j_after_v.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "markup/markup.h"

namespace obel::search {
namespace {

// How far after the V end a J is looked for: past the longest N-D-N
// stretches, and a bound on the work for long reads.
constexpr int64_t kSpan = 200;
// A J segment this strong (+2/-3) stands on its own; a weaker one must
// reach the stretch's or the allele's end, or from kShortScore the read's
// last kReadEndSlack + 1 bases (a read that ends just past the Trp/Phe
// codon holds only the J's first bases).
constexpr int32_t kStrongScore = 30;
constexpr int32_t kAtEndScore = 16;
constexpr int32_t kShortScore = 12;
constexpr int64_t kReadEndSlack = 5;
// A J this strong on a diagonal already followed spares the next, costlier
// way of finding diagonals.
constexpr int32_t kEnoughScore = 40;
// A placement (+1/-1) that no +2/-3 bar accepts is still taken from here on.
constexpr int32_t kPlacedScore = 12;

using Diagonals = std::vector<std::pair<int32_t, int64_t>>;   // (allele, diag), sorted, unique

struct Segment {
    int32_t score;
    int32_t allele;
    int64_t diag;      // stretch offset minus allele offset
    int32_t q0, q1;    // 0-based inclusive stretch offsets
};

bool add(Diagonals& set, int32_t allele, int64_t diag) {
    const std::pair<int32_t, int64_t> key{allele, diag};
    const auto at = std::lower_bound(set.begin(), set.end(), key);
    if (at != set.end() && *at == key) return false;
    set.insert(at, key);
    return true;
}

// Each allele's best ungapped segment over its diagonals, best first (then
// by allele). False when two diagonals of one allele tie for its best.
bool best_segments(std::string_view tail, const std::vector<std::string_view>& j, const Diagonals& cands,
                   std::vector<Segment>& segs) {
    segs.clear();
    if (cands.empty()) return true;
    std::vector<std::string_view> alleles;
    std::vector<int64_t> diags;
    alleles.reserve(cands.size());
    diags.reserve(cands.size());
    for (const auto& [a, d] : cands) {
        alleles.push_back(j[static_cast<size_t>(a)]);
        diags.push_back(d);
    }
    const std::vector<placement::Segment> found = placement::diagonal_segments(tail, alleles, diags, 2, -3);
    for (size_t i = 0; i < cands.size();) {
        size_t k = i;
        Segment best{0, cands[i].first, 0, -1, -1};
        bool tied = false;
        for (; k < cands.size() && cands[k].first == cands[i].first; ++k) {
            const placement::Segment& f = found[k];
            if (f.score <= 0) continue;
            if (f.score > best.score) {
                best = Segment{f.score, cands[k].first, cands[k].second, f.q_start, f.q_end};
                tied = false;
            } else if (f.score == best.score) {
                tied = true;
            }
        }
        if (best.score > 0) {
            if (tied) return false;
            segs.push_back(best);
        }
        i = k;
    }
    std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) {
        return a.score != b.score ? a.score > b.score : a.allele < b.allele;
    });
    return true;
}

int32_t top_score(const std::vector<Alignment>& alns) {
    int32_t top = 0;
    for (const Alignment& a : alns) top = std::max(top, a.score);
    return top;
}

}  // namespace

// An ungapped alignment of read[q0, q1] on diagonal `diag` (read offset
// minus allele offset), with its identity as matches over columns.
Alignment segment_alignment(std::string_view read, std::string_view germ, int32_t allele, int32_t score,
                            int64_t diag, int64_t q0, int64_t q1) {
    const int64_t n = q1 - q0 + 1;
    const int64_t t0 = q0 - diag;
    const int64_t mm = markup::count_mismatches(read, static_cast<uint64_t>(q0), germ, static_cast<uint64_t>(t0),
                                                static_cast<uint64_t>(n), static_cast<int32_t>(n));
    return Alignment{allele,
                     score,
                     static_cast<int32_t>(q0 + 1),
                     static_cast<int32_t>(t0 + 1),
                     static_cast<int32_t>(q1 + 1),
                     static_cast<int32_t>(t0 + n),
                     static_cast<double>(n - mm) / static_cast<double>(n),
                     false};
}

bool j_after_v(const JAfterV& cx, std::string_view read, int64_t v_end, Diagonals hint,
               std::vector<Alignment>& out) {
    out.clear();
    const int64_t L = static_cast<int64_t>(read.size());
    const std::string_view tail = read.substr(static_cast<size_t>(v_end), static_cast<size_t>(std::min(kSpan, L - v_end)));
    const int64_t tail_len = static_cast<int64_t>(tail.size());
    if (tail.empty()) return true;
    for (auto& [a, d] : hint) d -= v_end;
    Diagonals& cands = hint;
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

    std::vector<Segment> segs;
    std::vector<Alignment> alns;
    const auto accepted = [&]() {
        alns.clear();
        if (!best_segments(tail, cx.j, cands, segs)) return false;
        for (const Segment& s : segs) {
            const int64_t germ_len = static_cast<int64_t>(cx.j[static_cast<size_t>(s.allele)].size());
            const bool at_allele_end = s.q1 >= tail_len - 3 || s.q1 - s.diag >= germ_len - 4;
            const bool at_read_end = v_end + s.q1 >= L - 1 - kReadEndSlack;
            if (s.score >= kStrongScore || (s.score >= kAtEndScore && at_allele_end) ||
                (s.score >= kShortScore && at_read_end))
                alns.push_back(segment_alignment(read, cx.j[static_cast<size_t>(s.allele)], s.allele, s.score,
                                                 s.diag + v_end, s.q0 + v_end, s.q1 + v_end));
        }
        return true;
    };

    if (!accepted()) return false;
    if (top_score(alns) < kEnoughScore) {
        // A single spaced seed on the stretch names a J diagonal that a
        // mutated J keeps no 16-mer on, at a fraction of placing every J.
        bool more = false;
        for (const placement::SeedHit& h : cx.seeds.diagonals(tail, 1))
            if (h.strand == 0 && h.allele >= cx.n_v) more |= add(cands, h.allele - cx.n_v, h.diag);
        if (more && !accepted()) return false;
    }
    if (top_score(alns) < kEnoughScore) {
        const std::vector<placement::Placement> placed =
            cx.j_place.place_best(tail, placement::PlaceParams{cx.min_place, -1, -1});
        for (const placement::Placement& p : placed) add(cands, p.allele, int64_t{p.i_start} - p.d_start);
        if (!accepted()) return false;
        if (alns.empty() && !placed.empty() && placed[0].score >= kPlacedScore) {
            // A J mutated at one base in four or five falls below every
            // +2/-3 bar over its diagonal, yet still stands out at +1/-1:
            // scored as +2/-3 would score its columns.
            for (const placement::Placement& p : placed) {
                Alignment a = segment_alignment(read, cx.j[static_cast<size_t>(p.allele)], p.allele, 0,
                                                int64_t{p.i_start} - p.d_start + v_end, p.i_start + v_end,
                                                p.i_end + v_end);
                const int64_t n = int64_t{p.i_end} - p.i_start + 1;
                // Half to even, as the interpreter rounds.
                const double wrong = std::nearbyint(static_cast<double>(n) * (1.0 - a.identity));
                a.score = static_cast<int32_t>(2 * n - 5 * static_cast<int64_t>(wrong));
                alns.push_back(a);
            }
        }
    }
    if (alns.empty()) return true;
    int32_t best_score = alns[0].score;
    double best_identity = alns[0].identity;
    for (const Alignment& a : alns)
        if (a.score > best_score || (a.score == best_score && a.identity > best_identity)) {
            best_score = a.score;
            best_identity = a.identity;
        }
    for (const Alignment& a : alns)
        if (a.score == best_score && a.identity == best_identity) out.push_back(a);
    std::stable_sort(out.begin(), out.end(), [](const Alignment& a, const Alignment& b) { return a.allele < b.allele; });
    return true;
}

}  // namespace obel::search
