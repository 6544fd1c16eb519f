#include "search/gapped_trace.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "search/gapped.h"
#include "search/gapped_codes.h"

namespace obel::search {
namespace {

// Which optimal alignment is traced where several tie.
//
// Every optimal local alignment ends in a cell holding the best score S in
// the match state (ending on a gap column would lose the gap's cost), and
// every prefix of an optimal alignment is itself optimal for the cell and
// state it ends in (else swapping in the better prefix would beat S). So a
// walk back from a best cell that, at each step, takes a predecessor whose
// value plus the step equals the current value, and stops where the value
// is 0, traces an optimal alignment; where more than one predecessor
// qualifies, or more than one cell holds S, the choice decides which of the
// tied alignments comes out. The choices made here are parasail's (its
// striped Smith-Waterman with traceback, 16-bit lanes, and its CIGAR), so
// the alignment is the one parasail returns, ties included:
//
// - the end: among the cells holding S, the one with the first allele
//   position, and on that allele position the first read position (its
//   fill goes allele position after allele position, and a later one that
//   only equals the best score does not replace the first);
// - a match-state cell whose value is 0 ends the walk, even where the
//   diagonal, a gap or both would reach 0 there too;
// - otherwise the diagonal first, then the insertion state (a read base
//   against a gap), then the deletion state (an allele base against a gap);
// - in a gap state, extending the gap before opening it.
//
// These were checked against parasail's own results on random, repetitive
// and real-germline pairs; anything the walk cannot resolve by them (no
// predecessor, a boundary reached off the zero floor) declines, and the
// caller's own aligner takes the pair.
//
// The pass stores per cell which options equal the cell's value, so the walk
// reads its ties instead of recomputing them.
constexpr int16_t kFromDiagonal = 1;   // H == H(i-1, j-1) + s(i, j)
constexpr int16_t kFromInsertion = 2;  // H == E: the read base against a gap
constexpr int16_t kFromDeletion = 4;   // H == F: the allele base against a gap
constexpr int16_t kInsExtends = 8;     // E == E(i-1, j) - extend
constexpr int16_t kInsOpens = 16;      // E == H(i-1, j) - open
constexpr int16_t kDelExtends = 32;    // F == F(i, j-1) - extend
constexpr int16_t kDelOpens = 64;      // F == H(i, j-1) - open

#if defined(__GNUC__)
// The helpers below are always inlined: no vector crosses a call, so the
// calling convention GCC and clang warn about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

constexpr int kLanes = 16;
typedef int16_t Lanes __attribute__((vector_size(2 * kLanes)));
typedef uint8_t LaneBytes __attribute__((vector_size(kLanes)));

// Below anything a real cell reaches (scores stay under 32767 and every
// real E or F is at least -open), and far enough above the type's floor
// that a few gap costs subtracted from it cannot wrap before a real value
// replaces it: E and F of a cell with a real neighbour are at least -open.
constexpr int16_t kNone = -16384;

__attribute__((always_inline)) inline Lanes load(const int16_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store(int16_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

__attribute__((always_inline)) inline Lanes lanes_max(Lanes a, Lanes b) {
#if defined(__clang__)
    return __builtin_elementwise_max(a, b);
#else
    return a > b ? a : b;
#endif
}

__attribute__((always_inline)) inline bool any_lane(Lanes mask) {
    uint64_t w[4];
    std::memcpy(w, &mask, sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) != 0;
}

// One thread's buffers, kept from call to call so that a call allocates
// nothing once the thread has seen its largest pair.
struct Workspace {
    std::vector<int16_t> read_codes, germ_codes;  // padded for whole-vector loads
    std::vector<int16_t> read_scored, germ_scored;  // -1 for bytes that score, 0 for the others
    std::vector<int16_t> cells;                   // 4 H, 2 E and 2 F anti-diagonals
    std::vector<uint8_t> trace;                   // the option bits, anti-diagonal after anti-diagonal
    std::vector<int32_t> diag_start, diag_first;  // per anti-diagonal: offset into trace, first read row
};

struct Best {
    int32_t score = 0;
    bool found = false;
    int32_t i = 0, j = 0;
};

// On anti-diagonal d, the cell holding `top` with the first allele position
// (the last read row), if any.
inline bool first_on_diagonal(const int16_t* h, size_t d, size_t lo, size_t hi, int16_t top, int32_t& i,
                              int32_t& j) {
    for (size_t r = hi + 1; r-- > lo;) {
        if (h[r] == top) {
            i = static_cast<int32_t>(r);
            j = static_cast<int32_t>(d - r);
            return true;
        }
    }
    return false;
}

// One pass over the anti-diagonals d = i + j (cells on one depend only on
// the two before it, so a vector of cells needs no correction pass), 16
// read rows per vector. Rows are indexed by read position i; a diagonal's
// buffers hold its boundary cells (i = 0, and i = d, that is j = 0) too.
template <bool kScoresOther>
__attribute__((always_inline)) inline Best fill(Workspace& w, size_t n, size_t m, int16_t open, int16_t extend) {
    const size_t stride = n + 1 + kLanes;
    int16_t* h0 = w.cells.data();  // d - 2
    int16_t* h1 = h0 + stride;     // d - 1
    int16_t* h2 = h1 + stride;     // d
    // Outside the rotation: the diagonal that last raised the best score
    // (kept until another raises it again; only it can hold the best
    // cell), or free.
    int16_t* spare = h2 + stride;
    int16_t* e1 = spare + stride;
    int16_t* e2 = e1 + stride;
    int16_t* f1 = e2 + stride;
    int16_t* f2 = f1 + stride;
    std::fill(h0, h0 + 4 * stride, int16_t{0});
    std::fill(e1, e1 + 4 * stride, kNone);
    const int16_t* rc = w.read_codes.data();
    const int16_t* gc = w.germ_codes.data();
    const int16_t* rs = w.read_scored.data();
    const int16_t* gs = w.germ_scored.data();
    uint8_t* trace = w.trace.data();

    Lanes iota;
    for (int k = 0; k < kLanes; ++k) iota[k] = static_cast<int16_t>(k);
    const Lanes zero = Lanes{} ;
    const Lanes open_v = zero + open, extend_v = zero + extend;
    const Lanes five = zero + 5, three = zero + 3;

    int16_t top = 0;
    // Later diagonals that only reach the best score are searched at once
    // for their first cell (by allele position, then read position); the
    // one that raised it is searched at the end.
    bool tied = false;
    int32_t tied_i = 0, tied_j = 0;
    const int16_t* kept = nullptr;
    size_t kept_d = 0, kept_lo = 0, kept_hi = 0;
    size_t at = 0;
    const size_t last = n + m;
    for (size_t d = 2; d <= last; ++d) {
        const size_t lo = d > m ? d - m : 1, hi = std::min(n, d - 1);
        w.diag_start[d] = static_cast<int32_t>(at);
        w.diag_first[d] = static_cast<int32_t>(lo);
        // The allele is stored reversed, so that allele position j = d - i
        // runs forward with i: index m - j = i + m - d, never below 0 as
        // i >= lo (a pointer set m - d before it could point before the
        // buffer).
        Lanes dmax = zero;
        for (size_t i = lo; i <= hi; i += kLanes) {
            const Lanes eq = load(rc + i) == load(gc + (i + m - d));
            Lanes sub = (eq & five) - three;
            if constexpr (kScoresOther) sub &= load(rs + i) & load(gs + (i + m - d));
            const Lanes hu = load(h1 + i - 1), hl = load(h1 + i);
            const Lanes ie = load(e1 + i - 1) - extend_v, io = hu - open_v;
            const Lanes de = load(f1 + i) - extend_v, dO = hl - open_v;
            const Lanes e = lanes_max(ie, io), f = lanes_max(de, dO);
            const Lanes dg = load(h0 + i - 1) + sub;
            const Lanes h = lanes_max(lanes_max(dg, zero), lanes_max(e, f));
            store(h2 + i, h);
            store(e2 + i, e);
            store(f2 + i, f);
            // Each comparison is -1 where it holds: shifting in from the
            // highest bit down, subtracting it sets the bit, without a
            // constant per bit to keep in a register.
            static_assert(kDelOpens == 64 && kDelExtends == 32 && kInsOpens == 16 && kInsExtends == 8 &&
                          kFromDeletion == 4 && kFromInsertion == 2 && kFromDiagonal == 1);
            Lanes bits = zero - (dO == f);
            bits = (bits << 1) - (de == f);
            bits = (bits << 1) - (io == e);
            bits = (bits << 1) - (ie == e);
            bits = (bits << 1) - (f == h);
            bits = (bits << 1) - (e == h);
            bits = (bits << 1) - (dg == h);
            const LaneBytes packed = __builtin_convertvector(bits, LaneBytes);
            std::memcpy(trace + at, &packed, sizeof packed);
            at += kLanes;
            // Lanes past the diagonal's last row hold no cell.
            Lanes hv = h;
            if (i + kLanes > hi + 1) hv &= iota < (zero + static_cast<int16_t>(hi + 1 - i));
            dmax = lanes_max(dmax, hv);
        }
        // Boundary cell j = 0 of this diagonal (the vectors may have
        // written past the last row into it).
        if (d <= n) {
            h2[d] = 0;
            e2[d] = kNone;
            f2[d] = kNone;
        }
        if (any_lane(dmax >= (zero + static_cast<int16_t>(std::max<int16_t>(top, 1))))) {
            int16_t reached = 0;
            for (int k = 0; k < kLanes; ++k) reached = std::max(reached, dmax[k]);
            if (reached > top) {
                top = reached;
                tied = false;
                kept = h2;
                kept_d = d;
                kept_lo = lo;
                kept_hi = hi;
            } else {
                int32_t ci = 0, cj = 0;
                if (first_on_diagonal(h2, d, lo, hi, top, ci, cj) &&
                    (!tied || cj < tied_j || (cj == tied_j && ci < tied_i))) {
                    tied = true;
                    tied_i = ci;
                    tied_j = cj;
                }
            }
        }
        int16_t* t = h0;
        // The kept diagonal leaves the rotation instead of being refilled.
        if (t == kept) std::swap(t, spare);
        h0 = h1;
        h1 = h2;
        h2 = t;
        std::swap(e1, e2);
        std::swap(f1, f2);
    }
    Best best;
    best.score = top;
    if (top <= 0) return best;
    best.found = first_on_diagonal(kept, kept_d, kept_lo, kept_hi, top, best.i, best.j);
    if (tied && (!best.found || tied_j < best.j || (tied_j == best.j && tied_i < best.i))) {
        best.found = true;
        best.i = tied_i;
        best.j = tied_j;
    }
    return best;
}

Best fill_default(Workspace& w, size_t n, size_t m, int16_t open, int16_t extend, bool scores_other) {
    return scores_other ? fill<true>(w, n, m, open, extend) : fill<false>(w, n, m, open, extend);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) Best fill_avx2(Workspace& w, size_t n, size_t m, int16_t open, int16_t extend,
                                               bool scores_other) {
    return scores_other ? fill<true>(w, n, m, open, extend) : fill<false>(w, n, m, open, extend);
}
#endif

void prepare(Workspace& w, std::string_view read, std::string_view germ, bool& scores_other) {
    const size_t n = read.size(), m = germ.size();
    const auto grow = [](auto& v, size_t size) {
        if (v.size() < size) v.resize(size);
    };
    grow(w.read_codes, n + 1 + kLanes);
    grow(w.read_scored, n + 1 + kLanes);
    grow(w.germ_codes, m + kLanes);
    grow(w.germ_scored, m + kLanes);
    grow(w.cells, 8 * (n + 1 + kLanes));
    grow(w.diag_start, n + m + 1);
    grow(w.diag_first, n + m + 1);
    // Each diagonal's vectors may run up to 15 bytes past its cells.
    grow(w.trace, n * m + kLanes * (n + m + 1));
    scores_other = false;
    for (size_t i = 0; i < n; ++i) {
        const int c = gapped_code(read[i]);
        scores_other |= c == kGappedOther;
        w.read_codes[i + 1] = static_cast<int16_t>(c);
        w.read_scored[i + 1] = c == kGappedOther ? 0 : -1;
    }
    for (size_t r = 0; r < m; ++r) {
        const int c = gapped_code(germ[m - 1 - r]);
        scores_other |= c == kGappedOther;
        // Distinct from every read code, so that two unscored bytes do not
        // look equal (their 0 comes from the masks).
        w.germ_codes[r] = static_cast<int16_t>(c == kGappedOther ? kGappedOther + 1 : c);
        w.germ_scored[r] = c == kGappedOther ? 0 : -1;
    }
}

bool pair_accepted(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    if (read.empty() || germ.empty()) return false;
    if (gap_extend < 1 || gap_open < gap_extend || gap_open > 1000) return false;
    if (2 * static_cast<int64_t>(std::min(read.size(), germ.size())) >= kGappedMaxScore) return false;
    return static_cast<int64_t>(read.size()) * static_cast<int64_t>(germ.size()) <= kTraceMaxCells &&
           read.size() + germ.size() < 32768;
}

// The rows were built from the end back.
TracedAlignment finish(int32_t score, int32_t end_i, int32_t end_j, int32_t start_i, int32_t start_j,
                       std::string& qrow, std::string& trow) {
    std::reverse(qrow.begin(), qrow.end());
    std::reverse(trow.begin(), trow.end());
    return TracedAlignment{score, start_i, start_j, end_i, end_j, std::move(qrow), std::move(trow)};
}

std::optional<TracedAlignment> trace(std::string_view read, std::string_view germ, int32_t gap_open,
                                     int32_t gap_extend, bool use_avx2) {
    if (!pair_accepted(read, germ, gap_open, gap_extend)) return std::nullopt;
    thread_local Workspace w;
    const size_t n = read.size(), m = germ.size();
    bool scores_other = false;
    prepare(w, read, germ, scores_other);
    const auto open = static_cast<int16_t>(gap_open), extend = static_cast<int16_t>(gap_extend);
#if defined(__x86_64__) || defined(__i386__)
    const Best best = use_avx2 ? fill_avx2(w, n, m, open, extend, scores_other)
                               : fill_default(w, n, m, open, extend, scores_other);
#else
    static_cast<void>(use_avx2);
    const Best best = fill_default(w, n, m, open, extend, scores_other);
#endif
    if (best.score <= 0 || !best.found) return std::nullopt;

    const auto bits_at = [&](int32_t i, int32_t j) {
        const size_t d = static_cast<size_t>(i + j);
        return w.trace[static_cast<size_t>(w.diag_start[d]) + static_cast<size_t>(i - w.diag_first[d])];
    };
    std::string qrow, trow;
    int32_t i = best.i, j = best.j;
    // The value of the state we stand in: known along the walk from the
    // end's score and the steps taken.
    int32_t value = best.score;
    enum class State { kMatch, kInsertion, kDeletion } state = State::kMatch;
    for (;;) {
        if (state == State::kMatch) {
            if (i == 0 || j == 0) {
                // A boundary cell: only the floor reaches it, with value 0.
                if (value != 0) return std::nullopt;
                break;
            }
            if (value == 0) break;
            const uint8_t b = bits_at(i, j);
            if (!(b & (kFromDiagonal | kFromInsertion | kFromDeletion))) return std::nullopt;
            if (b & kFromDiagonal) {
                qrow += read[static_cast<size_t>(i - 1)];
                trow += germ[static_cast<size_t>(j - 1)];
                value -= gapped_substitution(gapped_code(read[static_cast<size_t>(i - 1)]),
                                             gapped_code(germ[static_cast<size_t>(j - 1)]));
                --i;
                --j;
            } else {
                // The gap's columns are emitted as the walk goes back
                // through its state; it closes into a match state cell,
                // never the floor (an alignment cannot start on a gap).
                state = (b & kFromInsertion) ? State::kInsertion : State::kDeletion;
            }
        } else if (state == State::kInsertion) {
            const uint8_t b = bits_at(i, j);
            const bool extends = b & kInsExtends, opens = b & kInsOpens;
            if (!extends && !opens) return std::nullopt;
            qrow += read[static_cast<size_t>(i - 1)];
            trow += '-';
            --i;
            if (extends) {
                value += extend;
            } else {
                value += open;
                state = State::kMatch;
            }
            if (i == 0) return std::nullopt;
        } else {
            const uint8_t b = bits_at(i, j);
            const bool extends = b & kDelExtends, opens = b & kDelOpens;
            if (!extends && !opens) return std::nullopt;
            qrow += '-';
            trow += germ[static_cast<size_t>(j - 1)];
            --j;
            if (extends) {
                value += extend;
            } else {
                value += open;
                state = State::kMatch;
            }
            if (j == 0) return std::nullopt;
        }
    }
    // Stopped in the match state at (i, j): the alignment starts at the
    // next cell on the diagonal.
    return finish(best.score, best.i, best.j, i + 1, j + 1, qrow, trow);
}

}  // namespace

std::optional<TracedAlignment> gapped_trace(std::string_view read, std::string_view germ, int32_t gap_open,
                                            int32_t gap_extend) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
#else
    constexpr bool avx2 = false;
#endif
    return trace(read, germ, gap_open, gap_extend, avx2);
}

std::optional<TracedAlignment> gapped_trace_baseline(std::string_view read, std::string_view germ,
                                                     int32_t gap_open, int32_t gap_extend) {
    return trace(read, germ, gap_open, gap_extend, false);
}

std::optional<TracedAlignment> gapped_trace_reference(std::string_view read, std::string_view germ,
                                                      int32_t gap_open, int32_t gap_extend) {
    if (!pair_accepted(read, germ, gap_open, gap_extend)) return std::nullopt;
    const size_t n = read.size(), m = germ.size();
    constexpr int64_t kMinus = INT32_MIN;
    const auto at = [m](size_t i, size_t j) { return i * (m + 1) + j; };
    std::vector<int64_t> h((n + 1) * (m + 1), 0), e((n + 1) * (m + 1), kMinus), f((n + 1) * (m + 1), kMinus);
    const auto s = [&](size_t i, size_t j) {
        return static_cast<int64_t>(gapped_substitution(gapped_code(read[i - 1]), gapped_code(germ[j - 1])));
    };
    int64_t top = 0;
    size_t ti = 0, tj = 0;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            e[at(i, j)] = std::max(e[at(i - 1, j)] - gap_extend, h[at(i - 1, j)] - gap_open);
            f[at(i, j)] = std::max(f[at(i, j - 1)] - gap_extend, h[at(i, j - 1)] - gap_open);
            const int64_t v = std::max<int64_t>({0, h[at(i - 1, j - 1)] + s(i, j), e[at(i, j)], f[at(i, j)]});
            h[at(i, j)] = v;
            // The first allele position, then the first read position.
            if (v > top || (v == top && v > 0 && j < tj)) {
                top = v;
                ti = i;
                tj = j;
            }
        }
    }
    if (top <= 0) return std::nullopt;
    std::string qrow, trow;
    size_t i = ti, j = tj;
    int state = 0;  // 0 match, 1 insertion (E), 2 deletion (F)
    for (;;) {
        if (state == 0) {
            const int64_t v = h[at(i, j)];
            if (i == 0 || j == 0 || v == 0) break;
            if (h[at(i - 1, j - 1)] + s(i, j) == v) {
                qrow += read[i - 1];
                trow += germ[j - 1];
                --i;
                --j;
            } else if (e[at(i, j)] == v) {
                state = 1;
            } else if (f[at(i, j)] == v) {
                state = 2;
            } else {
                return std::nullopt;
            }
        } else if (state == 1) {
            const int64_t v = e[at(i, j)];
            const bool extends = e[at(i - 1, j)] - gap_extend == v, opens = h[at(i - 1, j)] - gap_open == v;
            if (!extends && !opens) return std::nullopt;
            qrow += read[i - 1];
            trow += '-';
            --i;
            if (!extends) state = 0;
            if (i == 0) return std::nullopt;
        } else {
            const int64_t v = f[at(i, j)];
            const bool extends = f[at(i, j - 1)] - gap_extend == v, opens = h[at(i, j - 1)] - gap_open == v;
            if (!extends && !opens) return std::nullopt;
            qrow += '-';
            trow += germ[j - 1];
            --j;
            if (!extends) state = 0;
            if (j == 0) return std::nullopt;
        }
    }
    return finish(static_cast<int32_t>(top), static_cast<int32_t>(ti), static_cast<int32_t>(tj),
                  static_cast<int32_t>(i + 1), static_cast<int32_t>(j + 1), qrow, trow);
}

}  // namespace obel::search
