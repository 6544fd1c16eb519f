#include "search/gapped.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "search/gapped_codes.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace obel::search {
namespace {

inline int code(char ch) { return gapped_code(ch); }

inline int substitution(int a, int b) { return gapped_substitution(a, b); }

// Far enough below any reachable value that subtracting gap costs for a
// whole row cannot wrap, and any real H - open beats it.
constexpr int16_t kNegative = -16384;

}  // namespace

int32_t gapped_score_reference(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    const size_t m = germ.size();
    std::vector<int64_t> h(m + 1, 0), e(m + 1, INT32_MIN);
    int64_t best = 0;
    for (const char r : read) {
        int64_t diag = 0, f = INT32_MIN, left = 0;
        for (size_t j = 1; j <= m; ++j) {
            // e: gap in the germline column (from the row above); f: gap
            // along the row.
            e[j] = std::max(e[j] - gap_extend, h[j] - gap_open);
            f = std::max(f - gap_extend, left - gap_open);
            const int64_t cell = std::max<int64_t>({0, diag + substitution(code(r), code(germ[j - 1])), e[j], f});
            diag = h[j];
            h[j] = cell;
            left = cell;
            best = std::max(best, cell);
        }
    }
    return static_cast<int32_t>(best);
}

#if defined(__SSE2__)
namespace {

// Striped over the allele in 16-bit lanes: lane k of segment i holds allele
// position k * seg + i, so along a row (one read base) the lanes are
// independent except where a cell's diagonal or a gap along the allele
// crosses from one lane into the next.
//
// That gap is found in two passes a row rather than carried from lane to
// lane until it dies out. Under +2 a match and 2 a gap extension, a gap
// along the allele from a high cell stays above the cells after it for
// hundreds of columns, and a carry crosses every lane boundary on its way:
// several extra sweeps of the row. Here the first pass takes each cell
// without that gap (H' = the best of the diagonal, the gap along the read
// and 0) and, per lane, the gap its own cells send into the next lane; a
// prefix maximum over the lanes, each step less the cost of the lanes it
// passes, gives the gap entering every lane; the second pass finishes each
// cell (H = max(H', F)) and the gaps along the read for the next row. H'
// in place of H as a gap's source loses nothing while opening a gap costs
// at least extending one: a gap opened at a cell whose best is itself a gap
// along the allele is that gap extended, already counted.
//
// Positions past the allele's end hold score 0 in the profile; they can
// only carry what a real column already reached (a trailing run of
// zero-scoring columns never beats its start), so the maximum is unchanged.

// The cost of a gap along the allele over 1, 2, 4 and 8 whole lanes (seg
// columns each), saturated: past 16 bits it leaves nothing that could beat
// a cell.
std::array<int16_t, 4> lane_costs(size_t seg, int32_t gap_extend) {
    std::array<int16_t, 4> cost{};
    for (size_t s = 0; s < cost.size(); ++s)
        cost[s] = static_cast<int16_t>(
            std::min<int64_t>(static_cast<int64_t>((size_t{1} << s) * seg) * gap_extend, kGappedMaxScore));
    return cost;
}

// lanes[i] = kNegative for i < s, else 0: ORed into a vector whose lanes
// moved up by s, it sets the lanes moved in to "no gap".
template <size_t kLanes>
struct LowNegative {
    alignas(32) int16_t lanes[kLanes];
    explicit LowNegative(size_t s) {
        for (size_t i = 0; i < kLanes; ++i) lanes[i] = i < s ? kNegative : 0;
    }
};

int32_t scan_sse2(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    constexpr size_t kLanes = 8;
    const size_t m = germ.size();
    const size_t seg = (m + kLanes - 1) / kLanes;
    // A plain struct around each vector: a template argument would drop
    // the vector type's attributes.
    struct Lanes {
        __m128i v;
    };
    // One aligned block for the profile and the two rows (a vector of an
    // over-aligned type is not reliably aligned to it).
    const std::unique_ptr<void, void (*)(void*)> block(
        std::aligned_alloc(16, 8 * seg * sizeof(Lanes)), std::free);
    if (!block) throw std::bad_alloc();
    Lanes* const profile = static_cast<Lanes*>(block.get());
    Lanes* const h_row = profile + 6 * seg;   // the row before's H; then this row's H', then its H
    Lanes* const e_row = h_row + seg;         // the gap along the read into this row, then into the next
    for (int c = 0; c < 6; ++c) {
        for (size_t i = 0; i < seg; ++i) {
            alignas(16) int16_t lane[kLanes];
            for (size_t k = 0; k < kLanes; ++k) {
                const size_t at = k * seg + i;
                lane[k] = static_cast<int16_t>(at < m ? substitution(c, code(germ[at])) : 0);
            }
            profile[static_cast<size_t>(c) * seg + i].v = _mm_load_si128(reinterpret_cast<const __m128i*>(lane));
        }
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i negative = _mm_set1_epi16(kNegative);
    const __m128i open = _mm_set1_epi16(static_cast<int16_t>(gap_open));
    const __m128i extend = _mm_set1_epi16(static_cast<int16_t>(gap_extend));
    const std::array<int16_t, 4> cost = lane_costs(seg, gap_extend);
    const __m128i cost1 = _mm_set1_epi16(cost[0]), cost2 = _mm_set1_epi16(cost[1]), cost4 = _mm_set1_epi16(cost[2]);
    const LowNegative<kLanes> low1(1), low2(2), low4(4);
    const __m128i neg1 = _mm_load_si128(reinterpret_cast<const __m128i*>(low1.lanes));
    const __m128i neg2 = _mm_load_si128(reinterpret_cast<const __m128i*>(low2.lanes));
    const __m128i neg4 = _mm_load_si128(reinterpret_cast<const __m128i*>(low4.lanes));
    for (size_t i = 0; i < seg; ++i) {
        h_row[i].v = zero;
        e_row[i].v = negative;
    }
    __m128i best = zero;
    for (const char r : read) {
        const Lanes* p = profile + static_cast<size_t>(code(r)) * seg;
        // Pass 1. Lane 0's diagonal at segment 0 is the row's start: 0, as
        // a local alignment may start anywhere.
        __m128i diag = _mm_slli_si128(h_row[seg - 1].v, 2);
        __m128i out = negative;
        for (size_t i = 0; i < seg; ++i) {
            const __m128i next_diag = h_row[i].v;
            __m128i h = _mm_adds_epi16(diag, p[i].v);
            h = _mm_max_epi16(h, e_row[i].v);
            h = _mm_max_epi16(h, zero);
            h_row[i].v = h;
            out = _mm_max_epi16(_mm_subs_epi16(out, extend), _mm_subs_epi16(h, open));
            diag = next_diag;
        }
        // The gap entering each lane: the best sent by the lanes before it.
        __m128i carry = _mm_or_si128(_mm_slli_si128(out, 2), neg1);
        carry = _mm_max_epi16(carry, _mm_subs_epi16(_mm_or_si128(_mm_slli_si128(carry, 2), neg1), cost1));
        carry = _mm_max_epi16(carry, _mm_subs_epi16(_mm_or_si128(_mm_slli_si128(carry, 4), neg2), cost2));
        carry = _mm_max_epi16(carry, _mm_subs_epi16(_mm_or_si128(_mm_slli_si128(carry, 8), neg4), cost4));
        // Pass 2.
        __m128i f = carry;
        for (size_t i = 0; i < seg; ++i) {
            const __m128i h = _mm_max_epi16(h_row[i].v, f);
            best = _mm_max_epi16(best, h);
            h_row[i].v = h;
            const __m128i h_open = _mm_subs_epi16(h, open);
            e_row[i].v = _mm_max_epi16(_mm_subs_epi16(e_row[i].v, extend), h_open);
            f = _mm_max_epi16(_mm_subs_epi16(f, extend), h_open);
        }
    }
    alignas(16) int16_t lanes[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), best);
    return *std::max_element(lanes, lanes + kLanes);
}

// x's lanes moved up by S across the two 128-bit halves, zeros moved in.
template <int S>
__attribute__((target("avx2"))) inline __m256i lanes_up_avx2(__m256i x) {
    const __m256i low_up = _mm256_permute2x128_si256(x, x, 0x08);  // the low half in the high, zeros below
    if constexpr (S == 8)
        return low_up;
    else
        return _mm256_alignr_epi8(x, low_up, 16 - 2 * S);
}

__attribute__((target("avx2"))) int32_t scan_avx2(std::string_view read, std::string_view germ, int32_t gap_open,
                                                 int32_t gap_extend) {
    constexpr size_t kLanes = 16;
    const size_t m = germ.size();
    const size_t seg = (m + kLanes - 1) / kLanes;
    struct Lanes {
        __m256i v;
    };
    const std::unique_ptr<void, void (*)(void*)> block(
        std::aligned_alloc(32, 8 * seg * sizeof(Lanes)), std::free);
    if (!block) throw std::bad_alloc();
    Lanes* const profile = static_cast<Lanes*>(block.get());
    Lanes* const h_row = profile + 6 * seg;
    Lanes* const e_row = h_row + seg;
    for (int c = 0; c < 6; ++c) {
        for (size_t i = 0; i < seg; ++i) {
            alignas(32) int16_t lane[kLanes];
            for (size_t k = 0; k < kLanes; ++k) {
                const size_t at = k * seg + i;
                lane[k] = static_cast<int16_t>(at < m ? substitution(c, code(germ[at])) : 0);
            }
            profile[static_cast<size_t>(c) * seg + i].v = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
        }
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i negative = _mm256_set1_epi16(kNegative);
    const __m256i open = _mm256_set1_epi16(static_cast<int16_t>(gap_open));
    const __m256i extend = _mm256_set1_epi16(static_cast<int16_t>(gap_extend));
    const std::array<int16_t, 4> cost = lane_costs(seg, gap_extend);
    const __m256i cost1 = _mm256_set1_epi16(cost[0]), cost2 = _mm256_set1_epi16(cost[1]);
    const __m256i cost4 = _mm256_set1_epi16(cost[2]), cost8 = _mm256_set1_epi16(cost[3]);
    const LowNegative<kLanes> low1(1), low2(2), low4(4), low8(8);
    const __m256i neg1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(low1.lanes));
    const __m256i neg2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(low2.lanes));
    const __m256i neg4 = _mm256_load_si256(reinterpret_cast<const __m256i*>(low4.lanes));
    const __m256i neg8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(low8.lanes));
    for (size_t i = 0; i < seg; ++i) {
        h_row[i].v = zero;
        e_row[i].v = negative;
    }
    __m256i best = zero;
    for (const char r : read) {
        const Lanes* p = profile + static_cast<size_t>(code(r)) * seg;
        __m256i diag = lanes_up_avx2<1>(h_row[seg - 1].v);
        __m256i out = negative;
        for (size_t i = 0; i < seg; ++i) {
            const __m256i next_diag = h_row[i].v;
            __m256i h = _mm256_adds_epi16(diag, p[i].v);
            h = _mm256_max_epi16(h, e_row[i].v);
            h = _mm256_max_epi16(h, zero);
            h_row[i].v = h;
            out = _mm256_max_epi16(_mm256_subs_epi16(out, extend), _mm256_subs_epi16(h, open));
            diag = next_diag;
        }
        __m256i carry = _mm256_or_si256(lanes_up_avx2<1>(out), neg1);
        carry = _mm256_max_epi16(carry, _mm256_subs_epi16(_mm256_or_si256(lanes_up_avx2<1>(carry), neg1), cost1));
        carry = _mm256_max_epi16(carry, _mm256_subs_epi16(_mm256_or_si256(lanes_up_avx2<2>(carry), neg2), cost2));
        carry = _mm256_max_epi16(carry, _mm256_subs_epi16(_mm256_or_si256(lanes_up_avx2<4>(carry), neg4), cost4));
        carry = _mm256_max_epi16(carry, _mm256_subs_epi16(_mm256_or_si256(lanes_up_avx2<8>(carry), neg8), cost8));
        __m256i f = carry;
        for (size_t i = 0; i < seg; ++i) {
            const __m256i h = _mm256_max_epi16(h_row[i].v, f);
            best = _mm256_max_epi16(best, h);
            h_row[i].v = h;
            const __m256i h_open = _mm256_subs_epi16(h, open);
            e_row[i].v = _mm256_max_epi16(_mm256_subs_epi16(e_row[i].v, extend), h_open);
            f = _mm256_max_epi16(_mm256_subs_epi16(f, extend), h_open);
        }
    }
    alignas(32) int16_t lanes[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
    return *std::max_element(lanes, lanes + kLanes);
}

}  // namespace
#endif

int32_t gapped_score(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    if (2 * static_cast<int64_t>(std::min(read.size(), germ.size())) >= kGappedMaxScore) return -1;
    if (read.empty() || germ.empty()) return 0;
#if defined(__SSE2__)
    // The kernels take a gap's source without its own gap along the
    // allele, which loses nothing only when extending costs no more than
    // opening.
    if (gap_open < gap_extend) return gapped_score_reference(read, germ, gap_open, gap_extend);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? scan_avx2(read, germ, gap_open, gap_extend) : scan_sse2(read, germ, gap_open, gap_extend);
#else
    return gapped_score_reference(read, germ, gap_open, gap_extend);
#endif
}

int32_t gapped_score_8_lanes(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    if (2 * static_cast<int64_t>(std::min(read.size(), germ.size())) >= kGappedMaxScore) return -1;
    if (read.empty() || germ.empty()) return 0;
#if defined(__SSE2__)
    if (gap_open >= gap_extend) return scan_sse2(read, germ, gap_open, gap_extend);
#endif
    return gapped_score_reference(read, germ, gap_open, gap_extend);
}

}  // namespace obel::search
