// Scores only the diagonals that can change a read's hits. A receptor read
// seeds every allele of its gene and of the genes like it, often a hundred
// diagonals or more, yet only those that can reach the top score of their
// group are ever reported. Each diagonal first gets an upper bound on its
// score from two-bit chunks (32 bases a step, no branch per base); the one
// with the highest bound in each group is extended first, and after it
// only the diagonals whose bound reaches the group's best score so far, or
// min_score, are extended. The rest keep score 0, which reports them exactly
// as it would their true, lower, scores: not at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/select_hits.h"
#include "vorn/seed_extend.h"
#include "vorn/segment_index.h"

namespace obel::vorn {

// Per-group bests of one read, kept by a worker across reads and stamped
// per read rather than cleared.
class GroupBests {
public:
    struct Entry {
        uint32_t stamp = 0;
        int64_t best = -1;       // best score (chain score in chain mode) extended so far
        int64_t top_bound = 0;   // highest bound met, and where
        size_t top = 0;
    };
    Entry* begin_read(size_t groups);
    uint32_t stamp() const { return stamp_; }

    std::vector<size_t> touched;  // group ranks met in the read
    std::vector<size_t> blocks;   // chain mode: where each target's run of diagonals starts

private:
    std::vector<Entry> entries_;
    uint32_t stamp_ = 0;
};

// One strand of the read: its bytes (the forward read or its reverse
// complement), its chunk array (see packed_bases.h) over the positions its
// diagonals face (chunks[i] is position from + i's: a read of gigabases
// with a few hits needs the chunks of those alone, not eight bytes a base),
// and whether the bytes behind those chunks are all plain upper-case
// A C G T (what fill_chunks returns).
struct StrandSeq {
    const char* bytes;
    const uint64_t* chunks;
    bool plain;
    size_t from = 0;
};

// The facing stretch of diagonal d, as extend_diagonal scans it: strand
// positions [a, a + n), target positions from b; all 0 when none face.
struct Window {
    size_t a, b, n;
};
inline Window window_of(size_t len, size_t tlen, int64_t d) {
    const int64_t f0 = d > 0 ? d : 0;
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(tlen) + d, static_cast<int64_t>(len));
    if (end <= f0) return {0, 0, 0};
    return {static_cast<size_t>(f0), static_cast<size_t>(f0 - d), static_cast<size_t>(end - f0)};
}

// Extends dg on the strand, on its chunks where strand and target are
// plain bases, else on the bytes (extend_plain_diagonal or
// extend_seed_diagonal).
void extend_on_strand(const SegmentIndex& index, const StrandSeq& st, size_t len, int rc, bool all_bases,
                      Diagonal& dg);

// Upper bound on extend_diagonal's score of target `t` on diagonal d of a
// strand of `len` bases given by its chunks (strand[i] is position
// from + i's, for every position the diagonal faces): twice the facing
// bases with equal codes.
int32_t match_bound(const SegmentIndex& index, const uint64_t* strand, size_t len, uint32_t t, int64_t d,
                    size_t from = 0);
// A tighter bound: the best segment score within each run of 8 positions,
// summed.
int32_t block_bound(const SegmentIndex& index, const uint64_t* strand, size_t len, uint32_t t, int64_t d,
                    size_t from = 0);

// Scores dg[0, n): the forward strand's diagonals are dg[0, n_fwd), in
// list_diagonals order, the reverse strand's follow. Every diagonal ends
// with either its extension (score and coordinates, as extend_seed_diagonal
// gives) or score 0 when it cannot be among the hits that select_hits keeps
// for `params`, in default or chain mode.
void score_diagonals(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                     const MapParams& params, Diagonal* dg, size_t n_fwd, size_t n, GroupBests& table);

}  // namespace obel::vorn
