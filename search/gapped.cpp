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

// One pass over the read, striped over the allele in 16-bit lanes (the
// same code for 8 lanes and, where the processor has them, 16).
int32_t striped_sse2(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    // Striped query profile over the allele: lane k of segment i holds
    // allele position k * seg + i, so the dependency along the allele
    // runs between segments and the lanes stay independent except for
    // the one shift per read base (and the rare corrections of the
    // along-the-allele gap below).
    constexpr size_t kLanes = 8;
    const size_t m = germ.size();
    const size_t seg = (m + kLanes - 1) / kLanes;
    // A plain struct around each vector: a template argument would drop
    // the vector type's attributes.
    struct Lanes {
        __m128i v;
    };
    // One aligned block for the profile and the three columns (a vector
    // of an over-aligned type is not reliably aligned to it).
    const std::unique_ptr<void, void (*)(void*)> block(
        std::aligned_alloc(16, 9 * seg * sizeof(Lanes)), std::free);
    if (!block) throw std::bad_alloc();
    Lanes* const profile = static_cast<Lanes*>(block.get());
    Lanes* h_store = profile + 6 * seg;
    Lanes* h_load = h_store + seg;
    Lanes* const e_store = h_load + seg;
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
    // Lane 0 shifted in: 0 for H (a local alignment may start anywhere),
    // "no gap" for F.
    const __m128i negative_lane0 = _mm_insert_epi16(zero, kNegative, 0);
    for (size_t i = 0; i < seg; ++i) {
        h_store[i].v = zero;
        e_store[i].v = negative;
    }
    __m128i best = zero;
    // Positions past the allele's end hold score 0 in the profile; they
    // can only carry what a real column already reached (a trailing run
    // of zero-scoring columns never beats its start), so the maximum is
    // unchanged.
    for (const char r : read) {
        const Lanes* p = profile + static_cast<size_t>(code(r)) * seg;
        __m128i f = negative;
        __m128i h = _mm_slli_si128(h_store[seg - 1].v, 2);
        std::swap(h_load, h_store);
        for (size_t i = 0; i < seg; ++i) {
            h = _mm_adds_epi16(h, p[i].v);
            __m128i e = e_store[i].v;
            h = _mm_max_epi16(h, e);
            h = _mm_max_epi16(h, f);
            h = _mm_max_epi16(h, zero);
            best = _mm_max_epi16(best, h);
            h_store[i].v = h;
            const __m128i h_open = _mm_subs_epi16(h, open);
            e = _mm_max_epi16(_mm_subs_epi16(e, extend), h_open);
            e_store[i].v = e;
            f = _mm_max_epi16(_mm_subs_epi16(f, extend), h_open);
            h = h_load[i].v;
        }
        // The gap along the allele carried across segment boundaries: only
        // while it still beats opening a gap from some cell.
        f = _mm_or_si128(_mm_slli_si128(f, 2), negative_lane0);
        size_t i = 0;
        while (_mm_movemask_epi8(_mm_cmpgt_epi16(f, _mm_subs_epi16(h_store[i].v, open))) != 0) {
            const __m128i hh = _mm_max_epi16(h_store[i].v, f);
            h_store[i].v = hh;
            best = _mm_max_epi16(best, hh);
            e_store[i].v = _mm_max_epi16(e_store[i].v, _mm_subs_epi16(hh, open));
            f = _mm_subs_epi16(f, extend);
            if (++i == seg) {
                f = _mm_or_si128(_mm_slli_si128(f, 2), negative_lane0);
                i = 0;
            }
        }
    }
    alignas(16) int16_t lanes[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), best);
    return *std::max_element(lanes, lanes + kLanes);
}

__attribute__((target("avx2"))) inline __m256i shift_lane_avx2(__m256i x) {
    // One 16-bit lane up across the two 128-bit halves, zero in.
    return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(x, x, 0x08), 14);
}

__attribute__((target("avx2"))) int32_t striped_avx2(std::string_view read, std::string_view germ, int32_t gap_open,
                                                    int32_t gap_extend) {
    // Striped query profile over the allele: lane k of segment i holds
    // allele position k * seg + i, so the dependency along the allele
    // runs between segments and the lanes stay independent except for
    // the one shift per read base (and the rare corrections of the
    // along-the-allele gap below).
    constexpr size_t kLanes = 16;
    const size_t m = germ.size();
    const size_t seg = (m + kLanes - 1) / kLanes;
    // A plain struct around each vector: a template argument would drop
    // the vector type's attributes.
    struct Lanes {
        __m256i v;
    };
    // One aligned block for the profile and the three columns (a vector
    // of an over-aligned type is not reliably aligned to it).
    const std::unique_ptr<void, void (*)(void*)> block(
        std::aligned_alloc(32, 9 * seg * sizeof(Lanes)), std::free);
    if (!block) throw std::bad_alloc();
    Lanes* const profile = static_cast<Lanes*>(block.get());
    Lanes* h_store = profile + 6 * seg;
    Lanes* h_load = h_store + seg;
    Lanes* const e_store = h_load + seg;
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
    // Lane 0 shifted in: 0 for H (a local alignment may start anywhere),
    // "no gap" for F.
    const __m256i negative_lane0 = _mm256_insert_epi16(zero, kNegative, 0);
    for (size_t i = 0; i < seg; ++i) {
        h_store[i].v = zero;
        e_store[i].v = negative;
    }
    __m256i best = zero;
    // Positions past the allele's end hold score 0 in the profile; they
    // can only carry what a real column already reached (a trailing run
    // of zero-scoring columns never beats its start), so the maximum is
    // unchanged.
    for (const char r : read) {
        const Lanes* p = profile + static_cast<size_t>(code(r)) * seg;
        __m256i f = negative;
        __m256i h = shift_lane_avx2(h_store[seg - 1].v);
        std::swap(h_load, h_store);
        for (size_t i = 0; i < seg; ++i) {
            h = _mm256_adds_epi16(h, p[i].v);
            __m256i e = e_store[i].v;
            h = _mm256_max_epi16(h, e);
            h = _mm256_max_epi16(h, f);
            h = _mm256_max_epi16(h, zero);
            best = _mm256_max_epi16(best, h);
            h_store[i].v = h;
            const __m256i h_open = _mm256_subs_epi16(h, open);
            e = _mm256_max_epi16(_mm256_subs_epi16(e, extend), h_open);
            e_store[i].v = e;
            f = _mm256_max_epi16(_mm256_subs_epi16(f, extend), h_open);
            h = h_load[i].v;
        }
        // The gap along the allele carried across segment boundaries: only
        // while it still beats opening a gap from some cell.
        f = _mm256_or_si256(shift_lane_avx2(f), negative_lane0);
        size_t i = 0;
        while (_mm256_movemask_epi8(_mm256_cmpgt_epi16(f, _mm256_subs_epi16(h_store[i].v, open))) != 0) {
            const __m256i hh = _mm256_max_epi16(h_store[i].v, f);
            h_store[i].v = hh;
            best = _mm256_max_epi16(best, hh);
            e_store[i].v = _mm256_max_epi16(e_store[i].v, _mm256_subs_epi16(hh, open));
            f = _mm256_subs_epi16(f, extend);
            if (++i == seg) {
                f = _mm256_or_si256(shift_lane_avx2(f), negative_lane0);
                i = 0;
            }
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
    // The correction pass of the striped kernels stops once a carried gap
    // no longer beats opening one, which holds only when extending costs no
    // more than opening.
    if (gap_open < gap_extend) return gapped_score_reference(read, germ, gap_open, gap_extend);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? striped_avx2(read, germ, gap_open, gap_extend) : striped_sse2(read, germ, gap_open, gap_extend);
#else
    return gapped_score_reference(read, germ, gap_open, gap_extend);
#endif
}

int32_t gapped_score_8_lanes(std::string_view read, std::string_view germ, int32_t gap_open, int32_t gap_extend) {
    if (2 * static_cast<int64_t>(std::min(read.size(), germ.size())) >= kGappedMaxScore) return -1;
    if (read.empty() || germ.empty()) return 0;
#if defined(__SSE2__)
    if (gap_open >= gap_extend) return striped_sse2(read, germ, gap_open, gap_extend);
#endif
    return gapped_score_reference(read, germ, gap_open, gap_extend);
}

}  // namespace obel::search
