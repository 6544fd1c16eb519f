// The hits of the reads the first pass leaves without a sure V or J: the
// second mapper's (every allele's best diagonal, shorter k-mers) and, where
// those show no strong V, each allele's spaced-seed diagonals scored by
// their best ungapped segment. A read mutated so densely that it keeps no
// 12-mer on its allele still shows its diagonal this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "search/first_pass.h"

namespace obel::vorn {
class SegmentIndex;
struct MappedHit;
}

namespace obel::search {

struct HardParams {
    int32_t rescue_min_score = 28;      // the second mapper's least score
    int32_t max_indel = 6;              // as the first mapper's
    int32_t seeds_unless_v_score = 150; // a V hit this strong spares the seeds
    int32_t min_seeds = 2;              // spaced-seed matches on a diagonal
    int32_t max_v_per_strand = 64;      // V diagonals followed per strand, most seeds first
};

// A hit of the segment mapper as the search takes it (the split flag 0 or 1).
MapperHit mapper_hit(const vorn::MappedHit& m);

// The seed diagonals of one ASCII read as mapper hits: query -1, target an
// index into V then J, coordinates 1-based on the read as given (qstart >
// qend on the reverse strand), tstart 1-based on the allele; most score
// first, ties in the seed index's order.
std::vector<MapperHit> seed_hits(const FirstPass& pass, std::string_view read, int32_t min_seeds,
                                 int32_t max_v_per_strand);

// For reads[0, n), each with its first mapper's hits and, for a read the
// prefilter dropped, the seed hits found for it then (`seeded`, null when
// none): the second mapper's hits (query = the read's place) followed by the
// seeded ones, or by fresh seed hits where no V hit reaches
// seeds_unless_v_score. rescue[i] gets read i's.
void rescue_hits(const FirstPass& pass, const vorn::SegmentIndex& rescue_mapper, const std::string_view* reads,
                 size_t n, const std::vector<MapperHit>* const* seeded, const HardParams& params, int threads,
                 std::vector<std::vector<MapperHit>>& rescue);

}  // namespace obel::search
