// Public header of the markup kernels: plain C++, no Python.
// Alignment rows are byte strings; the only gap byte is '-'; columns run to
// the end of the shorter row. Kernels throw std::invalid_argument for bad
// argument values and std::length_error for strings too long for their
// 32-bit results (the binding turns both into ValueError), and
// std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obel::markup {

// ---- nucleotide and codon utilities ------------------------------------
std::string translate(std::string_view nt, int32_t frame);
int32_t detect_coding_frame(std::string_view nt);
std::string reverse_complement(std::string_view nt);
std::string back_translate(std::string_view aa, std::string_view unknown);

// ---- string comparison kernels ------------------------------------------
uint64_t common_prefix(std::string_view a, std::string_view b);
uint64_t common_suffix(std::string_view a, std::string_view b);
bool within_mismatches(std::string_view a, std::string_view b, uint64_t max_mm);
// Returns the true count up to max_mm, else max_mm + 1 (64-bit, so that
// max_mm = 2^31 - 1 gives 2^31 rather than a wrapped value).
int64_t count_mismatches(std::string_view a, uint64_t a_off, std::string_view b, uint64_t b_off,
                         uint64_t n, int32_t max_mm);

// ---- interval projection --------------------------------------------------
// 0-based inclusive in and out; (-1, -1) when nothing is covered.
std::pair<int64_t, int64_t> project_region(std::string_view qaln, std::string_view taln,
                                           int32_t ref_aln_offset, int32_t qry_aln_offset,
                                           int32_t ref_start, int32_t ref_end);
// 1-based closed in and out; throws std::invalid_argument when region_ends
// is shorter than region_starts.
std::vector<std::pair<int64_t, int64_t>> transfer_regions(std::string_view qaln, std::string_view taln,
                                                          int32_t q_start, int32_t t_start,
                                                          const std::vector<int32_t>& region_starts,
                                                          const std::vector<int32_t>& region_ends);

// ---- segment CIGARs --------------------------------------------------------
// Keys among c_cigar, j_cigar, j_mutations, v_cigar, v_mutations; std::map
// keeps them in ascending byte order.
std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  int32_t qstart, int32_t tstart, int32_t qlen,
                                                  int32_t t_vend, int32_t t_jstart, int32_t t_vjend);

// ---- identity and D local alignment --------------------------------------
double aln_identity(std::string_view qaln, std::string_view taln, int32_t tstart, int32_t t_lo,
                    int32_t t_hi);

struct DLocalHit {
    int32_t score = 0;        // best ungapped segment score, 0 when none is positive
    int32_t i_start = -1;     // first and last offsets in the interior
    int32_t i_end = -1;
    int32_t d_start = -1;     // first and last offsets in the D germline
    int32_t d_end = -1;
};
DLocalHit d_local_align(std::string_view interior, std::string_view d);

// ---- contig alignment stitching --------------------------------------------
// Throws std::invalid_argument "merge_alignment: ..." for no reads, a list
// shorter than qalns, an offset outside the contig or a coverage gap.
struct MergedAlignment {
    std::string qaln;         // contig row
    std::string taln;         // scaffold row
    int64_t qstart = -1;      // 1-based contig positions of the first/last aligned residue
    int64_t qend = -1;
    int64_t tstart = 0;       // scaffold span min_t .. max_t
    int64_t tend = 0;
};
MergedAlignment merge_alignment(const std::vector<std::string>& qalns, const std::vector<std::string>& talns,
                                const std::vector<int32_t>& qstarts, const std::vector<int32_t>& tstarts,
                                const std::vector<int32_t>& offsets, std::string_view contig);

}  // namespace obel::markup
