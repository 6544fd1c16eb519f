#include "vorn/families.h"

#include <algorithm>

#include "common/bases.h"
#include "vorn/packed_bases.h"

namespace obel::vorn {

namespace {

constexpr uint32_t kCounted = ~uint32_t{0};
constexpr int64_t kUncounted = -1;

inline uint32_t wrapped_of(int64_t d) { return static_cast<uint32_t>(static_cast<uint64_t>(d + 32768)); }

// A family's layers from column b on: mismatches(s, j) has a bit (as
// mismatch_bits) for each base of strand chunk s, facing the family's
// chunk j, that no member holds there.
struct Layers {
    const SegmentIndex& index;
    const SegmentIndex::Family& f;
    size_t b;
    PackedChunks l0, l1;  // the first two, read for every family (a family of one base a column repeats its one)
    Layers(const SegmentIndex& ix, const SegmentIndex::Family& fam, size_t from)
        : index(ix), f(fam), b(from), l0(ix.family_layer(fam, 0), from),
          l1(ix.family_layer(fam, fam.n_layers > 1 ? 1 : 0), from) {}
    uint64_t mismatches(uint64_t s, size_t j) const {
        uint64_t m = mismatch_bits(s, l0.at(j)) & mismatch_bits(s, l1.at(j));
        for (uint32_t i = 2; i < f.n_layers; ++i) m &= mismatch_bits(s, PackedChunks(index.family_layer(f, i), b).at(j));
        return m;
    }
};

// The family's bases facing a window counted as matches wherever the
// read's base is one that some member holds there: from `counted` bases
// with `mismatches`, on until all are counted or the bound 2 (n -
// mismatches) is at most `stop`, 64 bases a step. Built with the
// processor's popcount instruction where it has one, as score_bounds.cpp
// does.
struct Count {
    size_t counted, mismatches;
};
template <bool kPopcount>
inline Count layers_until(const uint64_t* s, const SegmentIndex& index, const SegmentIndex::Family& f, size_t b,
                          size_t n, size_t counted, size_t mismatches, int64_t stop) {
    auto count = [](uint64_t m) {
        return kPopcount ? static_cast<size_t>(__builtin_popcountll(m)) : static_cast<size_t>(count_bits(m));
    };
    const Layers layers(index, f, b);
    auto chunk = [&](size_t off, size_t j) { return layers.mismatches(s[off], j); };
    size_t off = counted, mm = mismatches;
    // Two chunks to a count, as score_bounds.cpp counts one target's.
    for (; off + 2 * kChunkBases <= n; off += 2 * kChunkBases) {
        if (static_cast<int64_t>(2 * (n - mm)) <= stop) return {off, mm};
        const size_t j = off / kChunkBases;
        mm += count(chunk(off, j) | chunk(off + kChunkBases, j + 1) << 1);
    }
    for (; off < n; off += kChunkBases) {
        uint64_t m = chunk(off, off / kChunkBases);
        const size_t rest = n - off;
        if (rest < kChunkBases) m &= (uint64_t{1} << (2 * rest)) - 1;
        mm += count(m);
    }
    return {n, mm};
}
using LayersUntil = Count (*)(const uint64_t*, const SegmentIndex&, const SegmentIndex::Family&, size_t, size_t,
                              size_t, size_t, int64_t);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) Count layers_until_popcnt(const uint64_t* s, const SegmentIndex& index,
                                                            const SegmentIndex::Family& f, size_t b, size_t n,
                                                            size_t counted, size_t mismatches, int64_t stop) {
    return layers_until<true>(s, index, f, b, n, counted, mismatches, stop);
}
Count layers_until_plain(const uint64_t* s, const SegmentIndex& index, const SegmentIndex::Family& f, size_t b,
                         size_t n, size_t counted, size_t mismatches, int64_t stop) {
    return layers_until<false>(s, index, f, b, n, counted, mismatches, stop);
}
const LayersUntil family_mismatches_until = cpu_has_popcnt() ? layers_until_popcnt : layers_until_plain;
#else
constexpr LayersUntil family_mismatches_until = layers_until<false>;
#endif

// Whether the family's block bound on a window reaches `need`: the best
// segment of each run of 8 positions, summed, with a position a match
// wherever some layer matches, as block_bound is for one target; stops as
// soon as the rest, all matches, could not make up the difference.
bool family_blocks_reach(const uint64_t* s, const SegmentIndex& index, const SegmentIndex::Family& f, size_t b,
                         size_t n, int64_t need) {
    const Layers layers(index, f, b);
    int64_t bound = 0;
    for (size_t off = 0, j = 0; off < n; off += kChunkBases, ++j) {
        uint32_t g = gather_even_bits(layers.mismatches(s[off], j));
        const size_t rest = n - off;
        if (rest < kChunkBases) g |= ~uint32_t{0} << rest;  // past the window: no match to count
        bound += kBlockBest[g & 0xFF] + kBlockBest[g >> 8 & 0xFF] + kBlockBest[g >> 16 & 0xFF] + kBlockBest[g >> 24];
        if (rest > kChunkBases && bound + 2 * static_cast<int64_t>(rest - kChunkBases) < need) return false;
    }
    return bound >= need;
}

// Seeds of target t on diagonal d of a strand, up to 3: the k-windows of
// the facing stretch whose bases are all valid and equal.
uint32_t count_seeds(const SegmentIndex& index, const StrandSeq& st, size_t len, bool all_bases, uint32_t t,
                     int64_t d) {
    const size_t k = static_cast<size_t>(index.k());
    const Window w = window_of(len, index.length(t), d);
    if (w.n < k) return 0;
    uint32_t windows = 0;
    size_t run = 0;
    auto end_run = [&] {
        if (run >= k) windows += static_cast<uint32_t>(std::min<size_t>(run - k + 1, 3));
        run = 0;
    };
    if (all_bases) {
        // Every strand byte a base: equal codes are equal bases either case.
        const uint64_t* s = st.chunks + (w.a - st.from);
        const PackedChunks c(index.packed(t), w.b);
        for (size_t off = 0, j = 0; off < w.n && windows < 3; off += kChunkBases, ++j) {
            uint64_t m = mismatch_bits(s[off], c.at(j));
            const size_t chunk = std::min(kChunkBases, w.n - off);
            if (chunk < kChunkBases) m &= (uint64_t{1} << (2 * chunk)) - 1;
            size_t at = 0;
            for (; m; m &= m - 1) {
                const size_t p = static_cast<size_t>(__builtin_ctzll(m) / 2);
                run += p - at;
                end_run();
                at = p + 1;
            }
            run += chunk - at;
        }
        end_run();
        return std::min<uint32_t>(windows, 3);
    }
    const std::string& target = index.seq(t);
    for (size_t i = 0; i < w.n && windows < 3; ++i) {
        const int a = kBaseCode[static_cast<unsigned char>(st.bytes[w.a + i])];
        const int b = kBaseCode[static_cast<unsigned char>(target[w.b + i])];
        if (a >= 0 && a == b) {
            ++run;
        } else {
            end_run();
        }
    }
    end_run();
    return std::min<uint32_t>(windows, 3);
}

}  // namespace

void list_family_diagonals(SeedCounts& seeds, std::vector<FamilyDiagonal>& out) {
    size_t from = out.size();
    uint32_t current = UINT32_MAX;
    seeds.for_each([&](uint32_t f, uint32_t wrapped, uint32_t count, uint64_t mask) {
        if (f != current) {
            if (out.size() - from > 1) sort_by_wrapped(out.data() + from, out.data() + out.size());
            from = out.size();
            current = f;
        }
        FamilyDiagonal& x = out.emplace_back();
        x.family = f;
        x.wrapped = wrapped;
        x.d = seed_diagonal(wrapped);
        x.mask = mask;
        x.seeds = count;
    });
    if (out.size() - from > 1) sort_by_wrapped(out.data() + from, out.data() + out.size());
}

void expand_families(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                     const MapParams& params, FamilyDiagonal* fd, size_t n_ffwd, size_t n_f, GroupBests& table,
                     std::vector<Diagonal>& out, size_t& n_fwd) {
    auto family_of = [&](size_t i) -> const SegmentIndex::Family& { return index.family(fd[i].family); };
    auto rc_of = [&](size_t i) { return i >= n_ffwd ? 1 : 0; };
    auto count = [&](size_t i, int64_t stop) {
        FamilyDiagonal& x = fd[i];
        if (x.counted == kCounted) return;
        const SegmentIndex::Family& f = family_of(i);
        const Window w = window_of(len, f.width, x.d);
        if (w.n == 0) {
            x.counted = kCounted;
            x.bound = 0;
            return;
        }
        const StrandSeq& st = strands[rc_of(i)];
        const Count c = family_mismatches_until(st.chunks + (w.a - st.from), index, f, w.b, w.n, x.counted,
                                                w.n - static_cast<size_t>(x.bound / 2), stop);
        x.counted = c.counted >= w.n ? kCounted : static_cast<uint32_t>(c.counted);
        x.bound = static_cast<int32_t>(2 * (w.n - c.mismatches));
    };
    // Chain mode sums a target's two best diagonals, which one bound per
    // diagonal does not cover: every family is expanded.
    const bool chains = params.chain_offset != 0;
    for (size_t i = 0; i < n_f; ++i) {
        FamilyDiagonal& x = fd[i];
        x.counted = 0;
        x.bound = static_cast<int32_t>(2 * window_of(len, family_of(i).width, x.d).n);
        x.expand = chains || family_of(i).n_members == 1;
    }
    if (!chains) {
        GroupBests::Entry* groups = table.begin_read(index.distinct_groups());
        const uint32_t stamp = table.stamp();
        std::vector<size_t>& touched = table.touched;
        touched.clear();
        // Each group's best family bound, the others counted only until they
        // cannot top it, as score_diagonals counts its diagonals.
        for (size_t i = 0; i < n_f; ++i) {
            if (fd[i].expand) continue;
            GroupBests::Entry& g = groups[family_of(i).group_rank];
            if (g.stamp != stamp) {
                g.stamp = stamp;
                g.best = -1;
                g.top_bound = kUncounted;
                g.top = i;
                touched.push_back(family_of(i).group_rank);
                continue;
            }
            if (g.top_bound == kUncounted) {
                count(g.top, INT64_MIN);
                g.top_bound = fd[g.top].bound;
            }
            count(i, g.top_bound);
            if (fd[i].bound > g.top_bound) {
                g.top_bound = fd[i].bound;
                g.top = i;
            }
        }
        const int64_t floor = std::max<int64_t>(params.min_score, 1);
        // A score the group's hits reach at least: that of the member with
        // the best match bound on the family diagonal with the best bound.
        for (size_t r : touched) {
            GroupBests::Entry& g = groups[r];
            if (g.top_bound == kUncounted) {
                count(g.top, INT64_MIN);
                g.top_bound = fd[g.top].bound;
            }
            if (g.top_bound < floor) continue;
            const FamilyDiagonal& x = fd[g.top];
            const SegmentIndex::Family& f = index.family(x.family);
            const int rc = rc_of(g.top);
            const StrandSeq& st = strands[rc];
            Diagonal best{};
            int32_t best_bound = -1;
            for (uint64_t m = x.mask; m; m &= m - 1) {
                const size_t at = f.first_member + static_cast<size_t>(__builtin_ctzll(m));
                const uint32_t t = index.member_target(at);
                const int64_t d = x.d + index.member_offset(at);
                const int32_t b = match_bound(index, st.chunks, len, t, d, st.from);
                if (b > best_bound) {
                    best_bound = b;
                    best.target = t;
                    best.d = d;
                }
            }
            extend_on_strand(index, st, len, rc, all_bases, best);
            g.best = best.score;
        }
        for (size_t i = 0; i < n_f; ++i) {
            FamilyDiagonal& x = fd[i];
            if (x.expand) continue;
            const int64_t need = std::max(groups[family_of(i).group_rank].best, floor);
            if (x.bound >= need) count(i, need - 1);
            if (x.bound < need) continue;
            const SegmentIndex::Family& f = family_of(i);
            const Window w = window_of(len, f.width, x.d);
            const StrandSeq& st = strands[rc_of(i)];
            x.expand = family_blocks_reach(st.chunks + (w.a - st.from), index, f, w.b, w.n, need);
        }
    }
    out.clear();
    n_fwd = 0;
    for (int rc = 0; rc < 2; ++rc) {
        const size_t lo = rc ? n_ffwd : 0, hi = rc ? n_f : n_ffwd;
        if (rc) n_fwd = out.size();
        for (size_t b = lo; b < hi;) {
            size_t e = b + 1;
            bool expand = fd[b].expand;
            uint64_t members = fd[b].mask;
            for (; e < hi && fd[e].family == fd[b].family; ++e) {
                expand |= fd[e].expand;
                members |= fd[e].mask;
            }
            if (expand) {
                const SegmentIndex::Family& f = index.family(fd[b].family);
                const bool alone = f.n_members == 1;
                for (uint64_t m = members; m; m &= m - 1) {
                    const size_t bit = static_cast<size_t>(__builtin_ctzll(m));
                    const size_t at = f.first_member + bit;
                    const uint32_t t = index.member_target(at);
                    const int64_t off = index.member_offset(at);
                    const size_t from = out.size();
                    for (size_t i = b; i < e; ++i) {
                        if (!(fd[i].mask >> bit & 1)) continue;
                        Diagonal& dg = out.emplace_back();
                        dg.target = t;
                        dg.group = f.group_rank;
                        dg.d = fd[i].d + off;
                        dg.wrapped = wrapped_of(dg.d);
                        dg.seeds = alone ? fd[i].seeds : kSeedsUnknown;
                    }
                    if (off) sort_by_wrapped(out.data() + from, out.data() + out.size());
                }
            }
            b = e;
        }
    }
}

void fill_member_seeds(const SegmentIndex& index, const StrandSeq strands[2], size_t len, bool all_bases,
                       const MapParams& params, Diagonal* dg, size_t n_fwd, size_t n, GroupBests& table) {
    if (params.max_indel < 1) return;  // no split flag asks
    // Without chains, only candidates at their group's top score are kept,
    // and a flag elsewhere is never reported: only their targets' seeds
    // are counted.
    const bool chains = params.chain_offset != 0;
    GroupBests::Entry* groups = table.begin_read(index.distinct_groups());
    const uint32_t stamp = table.stamp();
    if (!chains) {
        for (size_t i = 0; i < n; ++i) {
            if (dg[i].score <= 0 || dg[i].score < params.min_score) continue;
            GroupBests::Entry& g = groups[dg[i].group];
            if (g.stamp != stamp) {
                g.stamp = stamp;
                g.best = dg[i].score;
            } else {
                g.best = std::max<int64_t>(g.best, dg[i].score);
            }
        }
    }
    for (size_t b = 0; b < n;) {
        const int rc = b >= n_fwd ? 1 : 0;
        const size_t hi = rc ? n : n_fwd;
        size_t e = b + 1;
        bool wanted = false;
        for (size_t i = b; i < hi && dg[i].target == dg[b].target; e = ++i) {
            if (dg[i].score <= 0) continue;
            const GroupBests::Entry& g = groups[dg[i].group];
            wanted |= chains || (g.stamp == stamp && dg[i].score == g.best);
        }
        if (wanted)
            for (size_t i = b; i < e; ++i)
                if (dg[i].seeds == kSeedsUnknown)
                    dg[i].seeds = count_seeds(index, strands[rc], len, all_bases, dg[i].target, dg[i].d);
        b = e;
    }
}

}  // namespace obel::vorn
