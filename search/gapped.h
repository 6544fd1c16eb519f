// The best local alignment score with affine gaps (+2 / -3 per column, a
// gap of k columns costing open + (k - 1) * extend) of an allele against a
// read window: the score alone, so no traceback and no matrix in memory.
//
// The score of the best local alignment does not depend on which of the
// tied alignments an aligner would trace, so this agrees with any exact
// Smith-Waterman under the same scoring: A, C, G, T and N (either case)
// score +2 against themselves and -3 against each other; any other byte
// scores 0 against everything, itself included.
#pragma once

#include <cstdint>
#include <string_view>

namespace obel::search {

// Scores must stay below this (16-bit lanes); gapped_score refuses pairs
// whose shorter side could reach it.
constexpr int64_t kGappedMaxScore = 32767;

// -1 when the shorter sequence is long enough that a score could reach
// kGappedMaxScore: the caller aligns such pairs some other way.
int32_t gapped_score(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend);

// For testing: the 8-lane kernel whatever the processor has (gapped_score
// takes 16 lanes where it can).
int32_t gapped_score_8_lanes(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend);

// The plain cell-by-cell recurrence, for testing the fast one.
int32_t gapped_score_reference(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend);

}  // namespace obel::search
