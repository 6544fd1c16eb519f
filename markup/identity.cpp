// Two per-query scoring kernels: identity over a germline range of an
// existing alignment, and the ungapped local placement of a D segment.
#include <limits>
#include <stdexcept>

#include "markup/alignment_walk.h"
#include "markup/markup.h"

namespace obel::markup {

double aln_identity(std::string_view qaln, std::string_view taln, int32_t tstart, int32_t t_lo,
                    int32_t t_hi) {
    const size_t n = column_count(qaln, taln);
    int64_t t = tstart;  // 64-bit: tstart near 2^31 - 1 plus a long row must not wrap
    int64_t covered = 0, matches = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_residue(taln[i])) continue;  // insertions and empty columns are not germline positions
        if (t_lo <= t && t <= t_hi) {
            ++covered;
            // A deletion inside the range is covered and never identical.
            if (is_residue(qaln[i]) && fold_case(qaln[i]) == fold_case(taln[i])) ++matches;
        }
        ++t;
    }
    return covered > 0 ? static_cast<double>(matches) / static_cast<double>(covered) : -1.0;
}

DLocalHit d_local_align(std::string_view interior, std::string_view d) {
    // Offsets come back as 32-bit ints; a longer string could not report them.
    constexpr size_t kMaxLen = std::numeric_limits<int32_t>::max();
    if (interior.size() > kMaxLen || d.size() > kMaxLen)
        throw std::length_error("d_local_align: interior and d must be shorter than 2^31 bytes");

    const int64_t L = static_cast<int64_t>(interior.size()), m = static_cast<int64_t>(d.size());
    int64_t best = 0, best_start = -1, best_end = -1, best_k = 0;
    // Diagonal k = offset in interior - offset in d, lowest first: with the
    // strict '>' below, that order (then the earliest end) breaks ties.
    for (int64_t k = 1 - m; k <= L - 1; ++k) {
        const int64_t j_lo = std::max<int64_t>(k, 0), j_hi = std::min(k + m - 1, L - 1);
        int64_t r = 0, s = -1;
        for (int64_t j = j_lo; j <= j_hi; ++j) {
            const int64_t col = fold_case(interior[j]) == fold_case(d[j - k]) ? 1 : -1;
            // A run that has fallen to 0 restarts here, so a best segment
            // never opens with a stretch that sums to 0.
            if (r <= 0) s = j;
            r = (r > 0 ? r : 0) + col;
            if (r > best) {
                best = r;
                best_start = s;
                best_end = j;
                best_k = k;
            }
        }
    }

    DLocalHit hit;
    if (best > 0) {
        hit.score = static_cast<int32_t>(best);
        hit.i_start = static_cast<int32_t>(best_start);
        hit.i_end = static_cast<int32_t>(best_end);
        hit.d_start = static_cast<int32_t>(best_start - best_k);
        hit.d_end = static_cast<int32_t>(best_end - best_k);
    }
    return hit;
}

}  // namespace obel::markup
