// The best local alignment with affine gaps, traced, under the scoring of
// gapped_score (+2 / -3 among A, C, G, T, N of either case, 0 against any
// other byte, a gap of k columns costing open + (k - 1) * extend).
//
// Any exact Smith-Waterman traceback returns some optimal alignment; which
// one, where several tie, is the aligner's own choice. This one makes
// parasail's choices (sw_trace_striped_16 and its CIGAR, skipped ends taken
// off), so a caller may swap one for the other without its output
// changing; the rules are set out in gapped_trace.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obel::search {

struct TracedAlignment {
    int32_t score;
    int32_t q1, t1, q2, t2;  // 1-based, closed: first and last read / allele base aligned
    std::string qaln, taln;  // the read's and the allele's rows, '-' in the gaps
};

// Cells a call may fill (a byte each, in a thread-local buffer reused from
// call to call); larger pairs are declined.
constexpr int64_t kTraceMaxCells = int64_t{1} << 22;

// nullopt when declined: no positive score, gap costs outside
// 1 <= extend <= open, a pair too large (kTraceMaxCells, or a score that
// could leave 16-bit lanes), or a walk back the rules above cannot resolve
// (not expected on any input; the caller's own aligner then takes it).
//
// Thread-safe: the work buffer is per thread.
std::optional<TracedAlignment> gapped_trace(std::string_view read, std::string_view germ, int32_t gap_open,
                                            int32_t gap_extend);

// For testing: the same kernel built for the baseline instruction set,
// whatever the processor has (gapped_trace takes AVX2 where it can).
std::optional<TracedAlignment> gapped_trace_baseline(std::string_view read, std::string_view germ,
                                                     int32_t gap_open, int32_t gap_extend);

// The plain cell-by-cell recurrence with full matrices and the same rules,
// for testing the fast one.
std::optional<TracedAlignment> gapped_trace_reference(std::string_view read, std::string_view germ,
                                                      int32_t gap_open, int32_t gap_extend);

}  // namespace obel::search
