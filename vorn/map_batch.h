// The worker loop of a mapping call: a static split of the reads over
// threads started for the call, each mapping its own contiguous block with
// its own scratch. Plain C++: the caller keeps the reads alive and unchanged
// for the whole call and touches no Python object meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "vorn/families.h"
#include "vorn/score_bounds.h"
#include "vorn/select_hits.h"
#include "vorn/segment_index.h"

namespace obel::vorn {

struct MappedHit {
    size_t query;  // 0-based position of the read in the batch
    Candidate hit;
};

// Scratch of one worker, reused from read to read so a read allocates
// nothing once the vectors have grown. One per thread: two concurrent
// map_read calls shall not share it.
struct MapScratch {
    SeedCounts fwd_seeds;
    SeedCounts rc_seeds;
    SeedStats seed_stats;                // of the last read
    bool linked = false;                 // how the next read is seeded (seed_read)
    std::string rc;                      // reverse strand, built only when it has seeds
    std::vector<uint64_t> chunks[2];     // each strand's chunk array, when it has seeds
    std::vector<Diagonal> diagonals;     // the forward strand's, then the reverse strand's
    std::vector<FamilyDiagonal> family_diagonals;  // the same, per family, with families
    std::vector<Candidate> candidates;
    std::vector<Candidate> hits;
    GroupBests bests;
    GroupTable groups;
};

// The hits of one read, in selection order, replacing scratch.hits.
void map_read(const SegmentIndex& index, const char* read, size_t len, const MapParams& params,
              MapScratch& scratch);

// Maps reads[0, n) with the worker split of `threads`. Returns one hit vector
// per block of the split; blocks are contiguous and in order, so reading them
// one after the other gives every hit in read order. Rethrows a worker's exception (std::bad_alloc) or a thread-start
// failure (std::runtime_error) only after every started thread has finished.
std::vector<std::vector<MappedHit>> map_batch(const SegmentIndex& index, const ByteView* reads, size_t n,
                                 const MapParams& params, long long threads);

}  // namespace obel::vorn
