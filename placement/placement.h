// Best ungapped placements of a set of short alleles (D, J) on one stretch
// of a read, in one call: the annotation places every D allele between V
// and J, and every J allele after a V that the mapper gave no J.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace obel::placement {

struct Placement {
    int32_t allele;    // index into the allele list
    int32_t score;     // +1 per identical byte (case folded), -1 otherwise
    int32_t i_start;   // 0-based inclusive offsets in the stretch
    int32_t i_end;
    int32_t d_start;   // 0-based inclusive offsets in the allele
    int32_t d_end;
};

struct PlaceParams {
    int32_t min_score = 1;         // below 1 counts as 1: a placement needs a match
    // End rule, off when negative: the placement must end within
    // `stretch_end_slack` bytes of the stretch's end or within
    // `allele_end_slack` bytes of the allele's end.
    int32_t stretch_end_slack = -1;
    int32_t allele_end_slack = -1;
};

// Every allele whose best placement scores the highest of all (at least
// min_score) and passes the end rule, in allele order. Each allele's
// placement is exactly the one a lone search of that allele finds: every
// diagonal from the allele's last byte over the stretch's first up to its
// first byte over the stretch's last, a running score that restarts after
// falling to 0 or below, and only a strictly higher score replacing the
// best, so the lowest diagonal and then the earliest end win ties.
std::vector<Placement> place_best(std::string_view stretch, const std::vector<std::string_view>& alleles,
                                  const PlaceParams& params);

// Best ungapped segment of each (allele, diagonal) pair on one read: the
// maximal-sum run of +match/mismatch columns over the whole overlap of the
// diagonal (read offset = allele offset + diag), with no drop-off, so a
// heavily mutated V is followed to its ends as long as its running score
// recovers. The earliest segment wins ties. Score 0 and offsets -1 when the
// diagonal has no overlap or no matching byte.
struct Segment {
    int32_t score;
    int32_t q_start;   // 0-based inclusive read offsets
    int32_t q_end;
};
std::vector<Segment> diagonal_segments(std::string_view read, const std::vector<std::string_view>& alleles,
                                       const std::vector<int64_t>& diags, int32_t match, int32_t mismatch);

}  // namespace obel::placement
