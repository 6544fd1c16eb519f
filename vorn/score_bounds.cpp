#include "vorn/score_bounds.h"

#include <algorithm>
#include <array>

#include "vorn/packed_bases.h"

namespace obel::vorn {

GroupBests::Entry* GroupBests::begin_read(size_t groups) {
    if (entries_.size() < groups) entries_.resize(groups);
    if (++stamp_ == 0) {  // after 2^32 reads: forget every old stamp once
        for (auto& en : entries_) en.stamp = 0;
        stamp_ = 1;
    }
    return entries_.data();
}

namespace {

// The mismatching bases of the windows from s and c, n of them. Built
// twice: with the processor's popcount instruction where it has one (see
// match_bound), and with shifts and adds for any x86-64 or other target.
template <bool kPopcount>
inline size_t window_mismatches(const uint64_t* s, PackedChunks c, size_t n) {
    auto count = [](uint64_t m) { return kPopcount ? static_cast<size_t>(__builtin_popcountll(m)) : static_cast<size_t>(count_bits(m)); };
    size_t mismatches = 0, off = 0, j = 0;
    // Two chunks to a count: the second's bits moved to the odd positions.
    for (; off + 2 * kChunkBases <= n; off += 2 * kChunkBases, j += 2)
        mismatches += count(mismatch_bits(s[off], c.at(j)) | mismatch_bits(s[off + kChunkBases], c.at(j + 1)) << 1);
    for (; off < n; off += kChunkBases, ++j) {
        uint64_t m = mismatch_bits(s[off], c.at(j));
        const size_t rest = n - off;
        if (rest < kChunkBases) m &= (uint64_t{1} << (2 * rest)) - 1;
        mismatches += count(m);
    }
    return mismatches;
}

// match_bound counted in steps, for a diagonal that may be dropped long
// before its whole window is compared: from `counted` window bases whose
// mismatches are `mismatches`, on until every base is counted or the bound
// 2 (n - mismatches) is at most `stop`; returns both where it stopped. Steps of 64 bases, as
// window_mismatches takes them, so a finished count is its count.
struct Count {
    size_t counted, mismatches;  // returned in two registers rather than through memory
};
template <bool kPopcount>
inline Count window_mismatches_until(const uint64_t* s, PackedChunks c, size_t n, size_t counted, size_t mismatches,
                                     int64_t stop) {
    auto count = [](uint64_t m) { return kPopcount ? static_cast<size_t>(__builtin_popcountll(m)) : static_cast<size_t>(count_bits(m)); };
    size_t off = counted, mm = mismatches;
    for (; off + 2 * kChunkBases <= n; off += 2 * kChunkBases) {
        if (static_cast<int64_t>(2 * (n - mm)) <= stop) return {off, mm};
        const size_t j = off / kChunkBases;
        mm += count(mismatch_bits(s[off], c.at(j)) | mismatch_bits(s[off + kChunkBases], c.at(j + 1)) << 1);
    }
    for (; off < n; off += kChunkBases) {
        uint64_t m = mismatch_bits(s[off], c.at(off / kChunkBases));
        const size_t rest = n - off;
        if (rest < kChunkBases) m &= (uint64_t{1} << (2 * rest)) - 1;
        mm += count(m);
    }
    return {n, mm};
}

size_t mismatches_plain(const uint64_t* s, PackedChunks c, size_t n) { return window_mismatches<false>(s, c, n); }
Count mismatches_until_plain(const uint64_t* s, PackedChunks c, size_t n, size_t counted, size_t mismatches,
                             int64_t stop) {
    return window_mismatches_until<false>(s, c, n, counted, mismatches, stop);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) size_t mismatches_popcnt(const uint64_t* s, PackedChunks c, size_t n) {
    return window_mismatches<true>(s, c, n);
}
__attribute__((target("popcnt"))) Count mismatches_until_popcnt(const uint64_t* s, PackedChunks c, size_t n,
                                                                size_t counted, size_t mismatches, int64_t stop) {
    return window_mismatches_until<true>(s, c, n, counted, mismatches, stop);
}
using MismatchCount = size_t (*)(const uint64_t*, PackedChunks, size_t);
using MismatchCountUntil = Count (*)(const uint64_t*, PackedChunks, size_t, size_t, size_t, int64_t);
const bool kHasPopcnt = cpu_has_popcnt();
const MismatchCount kMismatches = kHasPopcnt ? mismatches_popcnt : mismatches_plain;
const MismatchCountUntil kMismatchesUntil = kHasPopcnt ? mismatches_until_popcnt : mismatches_until_plain;
#else
constexpr auto kMismatches = mismatches_plain;
constexpr auto kMismatchesUntil = mismatches_until_plain;
#endif

}  // namespace

void extend_on_strand(const SegmentIndex& index, const StrandSeq& st, size_t len, int rc, bool all_bases,
                      Diagonal& dg) {
    if (st.plain && index.plain(dg.target))
        extend_plain_diagonal(index, st.chunks, len, rc, dg, st.from);
    else
        extend_seed_diagonal(index, st.bytes, len, rc, all_bases, dg);
}

int32_t match_bound(const SegmentIndex& index, const uint64_t* strand, size_t len, uint32_t t, int64_t d,
                    size_t from) {
    const Window w = window_of(len, index.length(t), d);
    if (w.n == 0) return 0;
    return static_cast<int32_t>(
        2 * (w.n - kMismatches(strand + (w.a - from), PackedChunks(index.packed(t), w.b), w.n)));
}

namespace {

// block_bound's sum; with kStop, only until it cannot reach `need` even if
// every base after the chunk counted were a match (2 apiece), and then
// the sum so far, which is below need.
template <bool kStop>
inline int32_t block_sum(const uint64_t* strand, size_t from, size_t len, const SegmentIndex& index, uint32_t t,
                         int64_t d, int64_t need) {
    const Window w = window_of(len, index.length(t), d);
    if (w.n == 0) return 0;
    const uint64_t* s = strand + (w.a - from);
    const PackedChunks c(index.packed(t), w.b);
    int32_t bound = 0;
    for (size_t off = 0, j = 0; off < w.n; off += kChunkBases, ++j) {
        uint32_t m = gather_even_bits(mismatch_bits(s[off], c.at(j)));
        const size_t rest = w.n - off;
        if (rest < kChunkBases) m |= ~uint32_t{0} << rest;  // past the window: no match to count
        bound += kBlockBest[m & 0xFF] + kBlockBest[m >> 8 & 0xFF] + kBlockBest[m >> 16 & 0xFF] + kBlockBest[m >> 24];
        if (kStop && rest > kChunkBases && bound + 2 * static_cast<int64_t>(rest - kChunkBases) < need) return bound;
    }
    return bound;
}

}  // namespace

int32_t block_bound(const SegmentIndex& index, const uint64_t* strand, size_t len, uint32_t t, int64_t d,
                    size_t from) {
    return block_sum<false>(strand, from, len, index, t, d, 0);
}

namespace {

struct Scorer {
    const SegmentIndex& index;
    const StrandSeq* strands;
    size_t len;
    bool all_bases;
    Diagonal* dg;
    size_t n_fwd;

    int rc_of(size_t i) const { return i >= n_fwd ? 1 : 0; }
    int32_t bound1(size_t i) const {
        const StrandSeq& st = strands[rc_of(i)];
        return match_bound(index, st.chunks, len, dg[i].target, dg[i].d, st.from);
    }
    // match_bound counted on from where the diagonal's count stopped, until
    // it is complete or at most `stop`: dg[i].bound is then the bound so
    // far (at least the final one), dg[i].counted how far it got.
    // A count complete is marked kCounted rather than by the window's
    // length, which would have to be worked out again to be compared.
    static constexpr uint32_t kCounted = ~uint32_t{0};
    void bound1_until(size_t i, const Window& w, int64_t stop) const {
        Diagonal& x = dg[i];
        if (w.n == 0) {
            x.counted = kCounted;
            x.bound = 0;
            return;
        }
        const StrandSeq& st = strands[rc_of(i)];
        const Count c = kMismatchesUntil(st.chunks + (w.a - st.from), PackedChunks(index.packed(x.target), w.b),
                                         w.n, x.counted, w.n - static_cast<size_t>(x.bound / 2), stop);
        x.counted = c.counted >= w.n ? kCounted : static_cast<uint32_t>(c.counted);
        x.bound = static_cast<int32_t>(2 * (w.n - c.mismatches));
    }
    void bound1_until(size_t i, int64_t stop) const {
        bound1_until(i, window_of(len, index.length(dg[i].target), dg[i].d), stop);
    }
    bool bound1_done(size_t i) const { return dg[i].counted == kCounted; }
    int32_t bound2(size_t i) const {
        const StrandSeq& st = strands[rc_of(i)];
        return block_bound(index, st.chunks, len, dg[i].target, dg[i].d, st.from);
    }
    // Whether block_bound reaches `need`, found out without its whole sum
    // where it falls short early.
    bool bound2_reaches(size_t i, int64_t need) const {
        const StrandSeq& st = strands[rc_of(i)];
        return block_sum<true>(st.chunks, st.from, len, index, dg[i].target, dg[i].d, need) >= need;
    }
    void extend(size_t i) const { extend_on_strand(index, strands[rc_of(i)], len, rc_of(i), all_bases, dg[i]); }
    void skip(size_t i) const { dg[i].score = dg[i].qstart = dg[i].qend = dg[i].tstart = 0; }
    size_t group(size_t i) const { return dg[i].group; }
};

constexpr int32_t kUnscored = -1;

// Default mode: a diagonal is a candidate of its own.
void score_each(const Scorer& s, size_t n, const MapParams& p, GroupBests::Entry* groups, uint32_t stamp,
                std::vector<size_t>& touched) {
    touched.clear();
    // A diagonal's bound is counted only until it cannot top its group's:
    // most of a read's diagonals are far from it after a few dozen bases.
    // The top chosen is the same as with every bound complete. A group's
    // first diagonal is counted once a second one comes: with one group
    // per allele (the second pass) most groups have one diagonal, extended
    // whatever its count, unless its window alone is below the floor.
    constexpr int64_t kUncounted = -1;
    for (size_t i = 0; i < n; ++i) {
        Diagonal& x = s.dg[i];
        x.score = kUnscored;
        x.counted = 0;
        const Window w = window_of(s.len, s.index.length(x.target), x.d);
        x.bound = static_cast<int32_t>(2 * w.n);
        GroupBests::Entry& g = groups[s.group(i)];
        if (g.stamp != stamp) {
            g.stamp = stamp;
            g.best = -1;
            g.top_bound = kUncounted;
            g.top = i;
            touched.push_back(s.group(i));
            continue;
        }
        if (g.top_bound == kUncounted) {
            s.bound1_until(g.top, INT64_MIN);
            g.top_bound = s.dg[g.top].bound;
        }
        s.bound1_until(i, w, g.top_bound);
        if (x.bound > g.top_bound) {  // only a complete count gets here
            g.top_bound = x.bound;
            g.top = i;
        }
    }
    const int64_t floor = std::max<int64_t>(p.min_score, 1);  // a candidate needs both
    // The highest bound first: usually the read's own allele, whose score
    // then rules out most of the others. A group whose highest bound is
    // below the floor has no candidate at all; with one group per allele
    // (the second pass) that is most groups, and their diagonals are not
    // worth extending.
    // No block bound for the top: it is nearly always extended, and one
    // below the floor extended all the same is no candidate, as it would
    // not be skipped, and leaves the group's need at the floor.
    for (size_t r : touched) {
        GroupBests::Entry& g = groups[r];
        if (g.top_bound == kUncounted) g.top_bound = s.dg[g.top].bound;
        if (g.top_bound < floor) {
            s.skip(g.top);
            continue;
        }
        s.extend(g.top);
        g.best = s.dg[g.top].score;
    }
    for (size_t i = 0; i < n; ++i) {
        if (s.dg[i].score != kUnscored) continue;
        GroupBests::Entry& g = groups[s.group(i)];
        // Strictly below: a score equal to the group's best still ties.
        const int64_t need = std::max(g.best, floor);
        if (s.dg[i].bound >= need && !s.bound1_done(i)) s.bound1_until(i, need - 1);
        if (s.dg[i].bound < need || !s.bound2_reaches(i, need)) {
            s.skip(i);
            continue;
        }
        s.extend(i);
        g.best = std::max<int64_t>(g.best, s.dg[i].score);
    }
}

// Two largest of a block's bounds, summed: at least its chain score.
template <class Bound>
int64_t top_two(size_t b, size_t e, Bound&& bound) {
    int64_t first = 0, second = 0;
    for (size_t i = b; i < e; ++i) {
        const int64_t x = bound(i);
        if (x > first) {
            second = first;
            first = x;
        } else if (x > second) {
            second = x;
        }
    }
    return first + second;
}

// Chain mode: one candidate per target and strand, scored from all of the
// block's diagonals, so a block is extended whole or not at all.
void score_chains(const Scorer& s, size_t n, const MapParams& p, GroupBests::Entry* groups, uint32_t stamp,
                  std::vector<size_t>& touched, std::vector<size_t>& blocks) {
    blocks.clear();
    for (size_t i = 0; i < n;) {
        size_t e = i + 1;
        while (e < n && s.dg[e].target == s.dg[i].target && (e < s.n_fwd) == (i < s.n_fwd)) ++e;
        blocks.push_back(i);
        i = e;
    }
    blocks.push_back(n);
    touched.clear();
    auto extend_block = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) s.extend(i);
        const Diagonal* best = nullptr;
        return chain_score(s.dg + b, s.dg + e, p.chain_offset, best);
    };
    const size_t n_blocks = blocks.size() - 1;
    for (size_t k = 0; k < n_blocks; ++k) {
        const size_t b = blocks[k], e = blocks[k + 1];
        for (size_t i = b; i < e; ++i) {
            s.dg[i].score = kUnscored;
            s.dg[i].bound = s.bound1(i);
        }
        // The block to extend first is the one with the best single
        // diagonal: a second one adds to the chain score only when it lies
        // close and apart, which the bounds cannot tell.
        int64_t bound = 0;
        for (size_t i = b; i < e; ++i) bound = std::max<int64_t>(bound, s.dg[i].bound);
        GroupBests::Entry& g = groups[s.group(b)];
        if (g.stamp != stamp) {
            g.stamp = stamp;
            g.best = -1;
            g.top_bound = bound;
            g.top = k;
            touched.push_back(s.group(b));
        } else if (bound > g.top_bound) {
            g.top_bound = bound;
            g.top = k;
        }
    }
    for (size_t r : touched) {
        GroupBests::Entry& g = groups[r];
        if (g.top_bound <= 0) continue;
        g.best = extend_block(blocks[g.top], blocks[g.top + 1]);
    }
    const int64_t floor = std::max<int64_t>(p.min_score, 1);
    for (size_t k = 0; k < n_blocks; ++k) {
        const size_t b = blocks[k], e = blocks[k + 1];
        if (s.dg[b].score != kUnscored) continue;
        GroupBests::Entry& g = groups[s.group(b)];
        const int64_t need = std::max(g.best, floor);
        if (top_two(b, e, [&](size_t i) { return int64_t{s.dg[i].bound}; }) < need ||
            top_two(b, e, [&](size_t i) { return int64_t{s.bound2(i)}; }) < need) {
            for (size_t i = b; i < e; ++i) s.skip(i);
            continue;
        }
        g.best = std::max(g.best, extend_block(b, e));
    }
}

}  // namespace

void score_diagonals(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                     const MapParams& params, Diagonal* dg, size_t n_fwd, size_t n, GroupBests& table) {
    GroupBests::Entry* groups = table.begin_read(index.distinct_groups());
    const Scorer s{index, strands, len, all_bases, dg, n_fwd};
    if (params.chain_offset != 0)
        score_chains(s, n, params, groups, table.stamp(), table.touched, table.blocks);
    else
        score_each(s, n, params, groups, table.stamp(), table.touched);
}

}  // namespace obel::vorn
