// From extended diagonals to the hits reported for one read: the split
// flag, candidate emission (one per diagonal, or one per target in chain
// mode) with min_score, and the per-group selection of the best candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/seed_extend.h"
#include "vorn/segment_index.h"

namespace obel::vorn {

struct MapParams {
    int32_t max_tied = 8;      // hits kept per read and group; below 1 acts as 1
    int32_t min_score = 40;    // least candidate score
    int32_t max_indel = 0;     // split-flag distance; below 1 turns the flag off
    int32_t chain_offset = 0;  // 0: one candidate per diagonal; else one per target, maybe summed
};

struct Candidate {
    int32_t target;
    int32_t score;
    int32_t qstart;
    int32_t qend;
    int32_t tstart;
    int32_t rc;
    int32_t split;
    uint32_t order;  // generation order: equal score and target keep it
};

// Chain mode's score of one target's diagonals on one strand (in visiting
// order): the best diagonal's score, plus the second best's when the two lie
// within chain_offset and cover disjoint read intervals; -1 when no diagonal
// scored above 0. `best` gets the diagonal whose coordinates are reported.
int64_t chain_score(const Diagonal* b, const Diagonal* e, int32_t chain_offset, const Diagonal*& best);

// Appends the candidates of one strand's diagonals (as list_diagonals lists
// them: each target's together, in visiting order). Candidates of different
// targets never tie on order (see select_hits), so the order of the targets
// does not matter.
void emit_candidates(const Diagonal* begin, const Diagonal* end, int rc, const MapParams& params,
                     std::vector<Candidate>& out);

// Per-group state of one read's selection, kept by a worker across reads.
// Indexed by group rank (see SegmentIndex::group_rank), and stamped per read
// rather than cleared, so a read costs nothing for the groups it never sees.
class GroupTable {
public:
    struct Entry {
        uint32_t stamp = 0;
        int32_t best = 0;
        int64_t count = 0;
    };
    // Starts a read; returns the table, sized for `groups` ranks.
    Entry* begin_read(size_t groups);
    uint32_t stamp() const { return stamp_; }

    std::vector<uint64_t> keys;      // sort_candidates' scratch
    std::vector<Candidate> sorted;

private:
    std::vector<Entry> entries_;
    uint32_t stamp_ = 0;
};

// Orders `candidates` by descending score, then ascending target, then
// generation order, with `table`'s scratch.
void sort_candidates(std::vector<Candidate>& candidates, GroupTable& table);

// Orders `candidates` by descending score, then ascending target, then
// generation order, and appends to `hits` those kept: per group, up to
// max_tied candidates carrying the group's top score.
void select_hits(const SegmentIndex& index, std::vector<Candidate>& candidates, int32_t max_tied,
                 GroupTable& table, std::vector<Candidate>& hits);

}  // namespace obel::vorn
