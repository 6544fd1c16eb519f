// Exact k-mer seeds of a read on both strands, grouped by target and
// diagonal, and the ungapped extension of one diagonal. This is the hot
// path of mapping: it runs on worker threads without the interpreter lock
// and writes only to the scratch vectors it is given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/seed_counts.h"
#include "vorn/segment_index.h"

namespace obel::vorn {

// Seed key: target index in the high 32 bits, d + 32768 modulo 2^32 in the
// low 32 (d = strand position - target position of the k-mer). Unsigned key
// order is then target order and, within a target, diagonal order; a
// diagonal below -32768 wraps and comes after the others of its target.
inline uint64_t seed_key(uint32_t target, int64_t d) {
    return uint64_t{target} << 32 | static_cast<uint32_t>(static_cast<uint64_t>(d + 32768));
}
inline int64_t seed_diagonal(uint64_t key) {
    return int64_t{static_cast<int32_t>(static_cast<uint32_t>(key))} - 32768;
}

// One distinct diagonal of one target on one strand, in visiting order.
struct Diagonal {
    uint32_t target;
    uint32_t group;     // rank of the target's group (SegmentIndex::group_rank)
    uint32_t wrapped;   // low half of the seed key: the position diagonals are compared at
    uint32_t counted;   // working value of score_diagonals: window bases whose mismatches are in bound
    int64_t d;
    uint32_t seeds;     // k-mer positions of the strand matching the target on this diagonal, counted
                        // up to 3 at least (all of them are counted only when seed_read is asked to)
    int32_t score;      // best segment score; 0 when the scan found no positive segment or was
                        // skipped as unable to change the hits (see score_diagonals)
    int32_t qstart;     // 1-based on the forward read; on the reverse strand qstart >= qend
    int32_t qend;
    int32_t tstart;     // 1-based target position aligned with qstart
    int32_t bound;      // at least the score; working value of score_diagonals
};

// Orders one target's (or family's) diagonals by their wrapped position,
// the visiting order: a few of them, most often, which insertion sorts.
template <class T>
void sort_by_wrapped(T* b, T* e) {
    if (e - b > 24) {
        std::sort(b, e, [](const T& x, const T& y) { return x.wrapped < y.wrapped; });
        return;
    }
    for (T* x = b + 1; x < e; ++x)
        for (T* y = x; y > b && y->wrapped < (y - 1)->wrapped; --y) std::swap(*y, *(y - 1));
}

// Best-scoring segment of one ungapped scan along diagonal d: +2 per match of
// equal valid bases, -3 otherwise, restart after a negative running sum,
// stop once the sum is more than 20 below the best. Fills the 0-based
// inclusive segment [best_f, best_g] and returns its score, or 0 for none.
// `all_bases` promises that every strand byte is a valid base, which lets
// equal bytes be taken eight at a time.
int32_t extend_diagonal(const char* strand, size_t strand_len, const char* target, size_t target_len, int64_t d,
                        bool all_bases, int64_t& best_f, int64_t& best_g);

// extend_diagonal's scan, its result and its segment for a strand and a
// target that are both plain upper-case A C G T, given as the strand's
// chunk array and the target's packed bases (see packed_bases.h): 32
// positions a step, and work only at the mismatches, where the byte scan
// compares eight at a time and stops at each.
int32_t extend_packed(const uint64_t* strand, size_t strand_len, const uint64_t* target, size_t target_len, int64_t d,
                      int64_t& best_f, int64_t& best_g);

// The windows of a read, and those found in the index on either strand:
// about half for a receptor read, next to none for background.
struct SeedStats {
    size_t windows = 0;
    size_t found = 0;
};

// Seeds of both strands from one scan of the read: forward-strand keys are
// counted in `fwd`, reverse-complement-strand keys in `rc` (both cleared
// first). Every distinct key is found. Each run of consecutive seeds on one
// diagonal is met once, at its first seed; with `count_runs` its length is
// added to the key's count up to 3, without it only 1, so a count reaches 3
// exactly when the key has 3 seeds only with `count_runs`. `linked` picks
// how the windows' keys are found, which changes the speed only: through
// the links between keys, faster where most windows are indexed, or in
// batched lookups, faster where few are. Fills `stats`. The read must be
// at least k long. Returns whether every read byte is a base.
bool seed_read(const SegmentIndex& index, const char* read, size_t len, bool count_runs, bool linked,
               SeedCounts& fwd, SeedCounts& rc, SeedStats& stats);

// Appends one unscored Diagonal per distinct seed key to `out` (not
// cleared): each target's together and in key order, the targets in the
// order their first keys came. Mapping needs no more order than that:
// candidates of different targets never tie on order (see select_hits).
void list_diagonals(const SegmentIndex& index, SeedCounts& seeds, std::vector<Diagonal>& out);

// Extends `dg` on `strand`, the forward read (rc = 0) or its reverse
// complement (rc = 1), filling score and the coordinates, which are given on
// the forward read either way.
void extend_seed_diagonal(const SegmentIndex& index, const char* strand, size_t len, int rc, bool all_bases,
                          Diagonal& dg);
// The same for a strand of plain upper-case A C G T given as its chunk
// array (chunks[i] is position from + i's, for every position the diagonal
// faces), against a target with SegmentIndex::plain.
void extend_plain_diagonal(const SegmentIndex& index, const uint64_t* chunks, size_t len, int rc, Diagonal& dg,
                           size_t from = 0);

}  // namespace obel::vorn
