// Reference intervals carried onto the query through a gapped alignment.
// Counters are 64-bit: an interval end of 2^31 - 1 plus one, or a start
// offset near the 32-bit limit plus a long row, must not wrap.
#include <stdexcept>

#include "markup/alignment_walk.h"
#include "markup/markup.h"

namespace obel::markup {

std::pair<int64_t, int64_t> project_region(std::string_view qaln, std::string_view taln,
                                           int32_t ref_aln_offset, int32_t qry_aln_offset,
                                           int32_t ref_start, int32_t ref_end) {
    const size_t n = column_count(qaln, taln);
    const int64_t lo = ref_start, hi = ref_end;
    int64_t r = ref_aln_offset, q = qry_aln_offset;
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < n; ++i) {
        const bool qr = is_residue(qaln[i]), tr = is_residue(taln[i]);
        if (qr && tr && lo <= r && r <= hi) {  // only aligned columns cover a reference position
            last = q;
            if (first < 0) first = q;
        }
        r += tr;
        q += qr;
        if (r > hi + 1) break;  // past the interval: later columns cannot cover it
    }
    return {first, last};
}

std::vector<std::pair<int64_t, int64_t>> transfer_regions(std::string_view qaln, std::string_view taln,
                                                          int32_t q_start, int32_t t_start,
                                                          const std::vector<int32_t>& region_starts,
                                                          const std::vector<int32_t>& region_ends) {
    const size_t nreg = region_starts.size();
    if (region_ends.size() < nreg)
        throw std::invalid_argument("transfer_regions: region_ends has fewer entries than region_starts");

    // 0-based closed target intervals and their query answers.
    struct Region {
        int64_t s, e, qs = -1, qe = -1;
    };
    std::vector<Region> regions(nreg);
    int64_t max_e = -1;
    for (size_t k = 0; k < nreg; ++k) {
        regions[k].s = int64_t{region_starts[k]} - 1;
        regions[k].e = int64_t{region_ends[k]} - 1;
        max_e = std::max(max_e, regions[k].e);
    }

    const size_t n = column_count(qaln, taln);
    int64_t t = int64_t{t_start} - 1, q = int64_t{q_start} - 1;
    for (size_t i = 0; i < n; ++i) {
        const bool qr = is_residue(qaln[i]), tr = is_residue(taln[i]);
        if (tr) {
            if (qr) {
                for (Region& g : regions) {
                    if (g.s <= t && t <= g.e) {
                        g.qe = q;
                        if (g.qs < 0) g.qs = q;
                    }
                }
            }
            ++t;
        }
        q += qr;
        if (t > max_e + 1) break;
    }

    std::vector<std::pair<int64_t, int64_t>> out;
    out.reserve(nreg);
    for (const Region& g : regions) {
        if (g.qs < 0)
            out.emplace_back(-1, -1);
        else
            out.emplace_back(g.qs + 1, g.qe + 1);
    }
    return out;
}

}  // namespace obel::markup
