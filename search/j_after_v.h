// Private to the search kernel: the J of a read whose mapper hits hold no J
// strong enough, looked for on the stretch after the V.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "placement/placement.h"
#include "search/first_pass.h"

namespace obel::search {

struct JAfterV {
    const std::vector<std::string_view>& j;   // J allele sequences
    const placement::PlaceIndex& j_place;      // the same, prepared for placing
    const placement::SeedIndex& seeds;        // V alleles, then J
    int32_t n_v;
    int32_t min_place;                        // +1 / -1 floor of placing every J
};

// An ungapped alignment of read[q0, q1] (0-based inclusive) on diagonal
// `diag` (read offset minus allele offset), its identity matches over
// columns.
Alignment segment_alignment(std::string_view read, std::string_view germ, int32_t allele, int32_t score,
                            int64_t diag, int64_t q0, int64_t q1);

// The tied best J alignments (allele order) on read[v_end, v_end + 200),
// each allele's best ungapped segment over its diagonals: first those of
// the mapper's weak J hits (`hint`: allele, read offset minus allele
// offset), then those of the spaced seeds on the stretch, then every J's
// best placement; each step only when the last found no J scoring 40.
// Empty when none is accepted. False when an allele's best segment is tied
// between two diagonals: which one wins is not this search's to decide.
bool j_after_v(const JAfterV& cx, std::string_view read, int64_t v_end,
               std::vector<std::pair<int32_t, int64_t>> hint, std::vector<Alignment>& out);

}  // namespace obel::search
