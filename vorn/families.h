// A read's seeds met once per allele family (see SegmentIndex::Family),
// and the families' members brought back as diagonals of their own where
// they may matter. A full-length receptor read seeds a couple of hundred
// alleles in a few dozen families; the consensus of a family bounds all of
// its members on a diagonal in one count, and most families are far from
// the read's best. A family any of whose diagonals reaches it is expanded
// whole (every member on every one of its diagonals of that strand), so
// each expanded target carries all of its diagonals, as the split flag and
// chain mode need; the targets of the other families would score below
// their group's hits, or below the floor, on every diagonal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/score_bounds.h"
#include "vorn/seed_counts.h"
#include "vorn/seed_extend.h"
#include "vorn/segment_index.h"
#include "vorn/select_hits.h"

namespace obel::vorn {

// One distinct diagonal of one family on one strand: d counted in the
// family's columns (strand position - column), with the members seeded on it.
struct FamilyDiagonal {
    uint32_t family;
    uint32_t wrapped;
    int64_t d;
    uint64_t mask;
    uint32_t seeds;    // for a family of one: as Diagonal::seeds
    uint32_t counted;  // working values of the bounds, as in Diagonal
    int32_t bound;
    bool expand;
};

// Seed count of a member's diagonal not yet counted: worked out once its
// target may give a candidate (fill_member_seeds).
inline constexpr uint32_t kSeedsUnknown = UINT32_MAX;

// As list_diagonals, for the seeds of an index with families.
void list_family_diagonals(SeedCounts& seeds, std::vector<FamilyDiagonal>& out);

// The diagonals of the members of the families that may hold a read's hits,
// as list_diagonals would list them for those targets: fd[0, n_ffwd) the
// forward strand's family diagonals, fd[n_ffwd, n_f) the reverse strand's;
// out gets the forward strand's member diagonals, then (from n_fwd) the
// reverse strand's.
void expand_families(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                     const MapParams& params, FamilyDiagonal* fd, size_t n_ffwd, size_t n_f, GroupBests& table,
                     std::vector<Diagonal>& out, size_t& n_fwd);

// Counts the seeds (up to 3) of the diagonals left kSeedsUnknown by
// expand_families whose target may give a hit the read reports, for the
// split flag; the others' flags are never reported.
void fill_member_seeds(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                       const MapParams& params, Diagonal* dg, size_t n_fwd, size_t n, GroupBests& table);

}  // namespace obel::vorn
