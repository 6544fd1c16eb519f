#include "placement/placement.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/radix_sort.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OBEL_PLACEMENT_X86 1
#include <immintrin.h>
#endif

namespace obel::placement {
namespace {

constexpr std::array<unsigned char, 256> make_fold() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return t;
}
constexpr std::array<unsigned char, 256> kFold = make_fold();

// Byte classes: A, C, G, T (either case), and 4 for everything else.
constexpr std::array<uint8_t, 256> make_class() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
constexpr std::array<uint8_t, 256> kClass = make_class();

// A byte folding never produces: the padding around the stretch, so that a
// diagonal's columns past either end of the stretch never match.
constexpr unsigned char kPad = 'a';

// The best score of one allele over all its diagonals, and the lowest
// diagonal that reaches it (score 0: no column matches).
struct DiagBest {
    int32_t score = 0;
    int64_t diag = 0;
};

// One diagonal after another, as a lone search runs them. `s` and `d` are
// folded; s[j] is readable for the whole range of every diagonal.
DiagBest best_diagonal_portable(const unsigned char* s, int64_t L, const unsigned char* d, int64_t m) {
    DiagBest best;
    for (int64_t k = 1 - m; k <= L - 1; ++k) {
        const int64_t lo = std::max<int64_t>(k, 0);
        const int64_t hi = std::min<int64_t>(k + m - 1, L - 1);
        // Only a strictly higher score makes a later diagonal the answer.
        if (hi - lo + 1 <= best.score) continue;
        int64_t r = 0;
        for (int64_t j = lo; j <= hi; ++j) {
            r = std::max<int64_t>(r, 0) + (s[j] == d[j - k] ? 1 : -1);
            if (r > best.score) {
                best.score = static_cast<int32_t>(r);
                best.diag = k;
            } else if (std::max<int64_t>(r, 0) + (hi - j) <= best.score) {
                break;
            }
        }
    }
    return best;
}

#ifdef OBEL_PLACEMENT_X86
// The vector kernels hold one diagonal per byte lane and walk the allele:
// at allele offset i, lane k compares d[i] with s[i + k], one unaligned
// load for a whole row of diagonals. A lane keeps r + 1 (r the running
// score, which never falls below -1): max(r, 0) + col is then a saturating
// decrement and, on a match, adding 2. Lanes before or past the stretch
// meet the padding, which only ever lowers them, so every lane scores
// exactly its diagonal. Scores stay below 255 (the caller sees to it).

// Lanes of `vecs` vectors starting at diagonal k_first; the best r + 1 of
// each lane goes to `out`.
template <int kVecs>
void lanes_sse2(const unsigned char* s, int64_t k_first, const unsigned char* d, int64_t m, __m128i* out) {
    const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    __m128i r[kVecs], b[kVecs];
    for (int v = 0; v < kVecs; ++v) r[v] = b[v] = _mm_setzero_si128();
    const unsigned char* row = s + k_first;
    for (int64_t i = 0; i < m; ++i, ++row) {
        const __m128i base = _mm_set1_epi8(static_cast<char>(d[i]));
        for (int v = 0; v < kVecs; ++v) {
            const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * v)), base);
            r[v] = _mm_adds_epu8(_mm_subs_epu8(r[v], one), _mm_and_si128(eq, two));
            b[v] = _mm_max_epu8(b[v], r[v]);
        }
    }
    for (int v = 0; v < kVecs; ++v) out[v] = b[v];
}

inline int hmax_sse2(__m128i x) {
    x = _mm_max_epu8(x, _mm_srli_si128(x, 8));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 4));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 2));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 1));
    return _mm_cvtsi128_si32(x) & 0xff;
}

// Groups of up to four vectors (64 diagonals), lowest diagonals first; a
// group replaces the best only with a strictly higher lane, and then its
// lowest such lane.
DiagBest best_diagonal_sse2(const unsigned char* s, int64_t L, const unsigned char* d, int64_t m) {
    constexpr int64_t kLanes = 16;
    const int64_t n = L + m - 1;
    int top = 1;   // r + 1 of the best so far: 1 is a score of 0
    int64_t top_k = 0;
    __m128i b[4];
    for (int64_t g = 0; g < n; g += 4 * kLanes) {
        const int64_t k_first = 1 - m + g;
        const int64_t vecs = std::min<int64_t>(4, (n - g + kLanes - 1) / kLanes);
        switch (vecs) {
            case 1: lanes_sse2<1>(s, k_first, d, m, b); break;
            case 2: lanes_sse2<2>(s, k_first, d, m, b); break;
            case 3: lanes_sse2<3>(s, k_first, d, m, b); break;
            default: lanes_sse2<4>(s, k_first, d, m, b); break;
        }
        __m128i all = b[0];
        for (int64_t v = 1; v < vecs; ++v) all = _mm_max_epu8(all, b[v]);
        const int high = hmax_sse2(all);
        if (high <= top) continue;
        const __m128i want = _mm_set1_epi8(static_cast<char>(high));
        for (int64_t v = 0; v < vecs; ++v) {
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b[v], want)));
            if (bits != 0) {
                top = high;
                top_k = k_first + kLanes * v + __builtin_ctz(bits);
                break;
            }
        }
    }
    return DiagBest{top - 1, top - 1 > 0 ? top_k : 0};
}

template <int kVecs>
__attribute__((target("avx2"))) void lanes_avx2(const unsigned char* s, int64_t k_first, const unsigned char* d,
                                                 int64_t m, __m256i* out) {
    const __m256i one = _mm256_set1_epi8(1), two = _mm256_set1_epi8(2);
    __m256i r[kVecs], b[kVecs];
    for (int v = 0; v < kVecs; ++v) r[v] = b[v] = _mm256_setzero_si256();
    const unsigned char* row = s + k_first;
    for (int64_t i = 0; i < m; ++i, ++row) {
        const __m256i base = _mm256_set1_epi8(static_cast<char>(d[i]));
        for (int v = 0; v < kVecs; ++v) {
            const __m256i eq =
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * v)), base);
            r[v] = _mm256_adds_epu8(_mm256_subs_epu8(r[v], one), _mm256_and_si256(eq, two));
            b[v] = _mm256_max_epu8(b[v], r[v]);
        }
    }
    for (int v = 0; v < kVecs; ++v) out[v] = b[v];
}

__attribute__((target("avx2"))) DiagBest best_diagonal_avx2(const unsigned char* s, int64_t L,
                                                             const unsigned char* d, int64_t m) {
    constexpr int64_t kLanes = 32;
    const int64_t n = L + m - 1;
    int top = 1;
    int64_t top_k = 0;
    __m256i b[4];
    for (int64_t g = 0; g < n; g += 4 * kLanes) {
        const int64_t k_first = 1 - m + g;
        const int64_t vecs = std::min<int64_t>(4, (n - g + kLanes - 1) / kLanes);
        switch (vecs) {
            case 1: lanes_avx2<1>(s, k_first, d, m, b); break;
            case 2: lanes_avx2<2>(s, k_first, d, m, b); break;
            case 3: lanes_avx2<3>(s, k_first, d, m, b); break;
            default: lanes_avx2<4>(s, k_first, d, m, b); break;
        }
        __m256i all = b[0];
        for (int64_t v = 1; v < vecs; ++v) all = _mm256_max_epu8(all, b[v]);
        const __m128i half = _mm_max_epu8(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
        const int high = hmax_sse2(half);
        if (high <= top) continue;
        const __m256i want = _mm256_set1_epi8(static_cast<char>(high));
        for (int64_t v = 0; v < vecs; ++v) {
            const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b[v], want)));
            if (bits != 0) {
                top = high;
                top_k = k_first + kLanes * v + __builtin_ctz(bits);
                break;
            }
        }
    }
    return DiagBest{top - 1, top - 1 > 0 ? top_k : 0};
}

bool has_avx2() {
    __builtin_cpu_init();  // may run among the static constructors, before the runtime's own
    return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = has_avx2();
#endif

// Lanes hold r + 1 in a byte: a diagonal no longer than this cannot
// saturate one.
constexpr int64_t kByteLaneLimit = 250;

// Where diagonal k first reaches `score`, the allele's best: the placement
// the lone search records (its start is where the running score last
// restarted).
Placement locate(const unsigned char* s, int64_t L, const unsigned char* d, int64_t m, int64_t k, int32_t score,
                 int32_t allele) {
    const int64_t lo = std::max<int64_t>(k, 0);
    const int64_t hi = std::min<int64_t>(k + m - 1, L - 1);
    int64_t r = 0, start = lo;
    for (int64_t j = lo; j <= hi; ++j) {
        if (r <= 0) start = j;
        r = std::max<int64_t>(r, 0) + (s[j] == d[j - k] ? 1 : -1);
        if (r == score)
            return Placement{allele, score, static_cast<int32_t>(start), static_cast<int32_t>(j),
                             static_cast<int32_t>(start - k), static_cast<int32_t>(j - k)};
    }
    throw std::logic_error("place_best: the diagonal kernels disagree");
}

}  // namespace

bool kernel_available(Kernel kernel) {
    switch (kernel) {
        case Kernel::Portable: return true;
#ifdef OBEL_PLACEMENT_X86
        case Kernel::Sse2: return true;
        case Kernel::Avx2: return kHasAvx2;
#endif
        default: return false;
    }
}

Kernel best_kernel() {
#ifdef OBEL_PLACEMENT_X86
    return kHasAvx2 ? Kernel::Avx2 : Kernel::Sse2;
#else
    return Kernel::Portable;
#endif
}

PlaceIndex::PlaceIndex(const std::vector<std::string_view>& alleles) {
    size_t total = 0;
    for (const std::string_view d : alleles) {
        if (d.size() >= (size_t{1} << 31)) throw std::length_error("place_best: allele too long");
        total += d.size();
    }
    folded_.reserve(total);
    offsets_.reserve(alleles.size());
    lengths_.reserve(alleles.size());
    for (const std::string_view d : alleles) {
        offsets_.push_back(folded_.size());
        lengths_.push_back(static_cast<int32_t>(d.size()));
        longest_ = std::max(longest_, static_cast<int32_t>(d.size()));
        for (const char c : d) folded_.push_back(static_cast<char>(kFold[static_cast<unsigned char>(c)]));
    }
}

std::vector<Placement> PlaceIndex::place_best(std::string_view stretch, const PlaceParams& params,
                                              Kernel kernel) const {
    if (stretch.size() >= (size_t{1} << 31)) throw std::length_error("place_best: stretch too long");
    if (!kernel_available(kernel)) throw std::invalid_argument("place_best: kernel not available here");
    std::vector<Placement> out;
    const int64_t L = static_cast<int64_t>(stretch.size());
    if (L == 0 || offsets_.empty()) return out;
    const int32_t min_score = std::max<int32_t>(params.min_score, 1);

    // The folded stretch with padding on both sides: every diagonal's
    // columns, and the vector kernels' whole rows, stay in the buffer.
    const size_t before = static_cast<size_t>(longest_) + 1;
    std::vector<unsigned char> buf(before + stretch.size() + static_cast<size_t>(longest_) + 160, kPad);
    for (size_t j = 0; j < stretch.size(); ++j) buf[before + j] = kFold[static_cast<unsigned char>(stretch[j])];
    const unsigned char* s = buf.data() + before;
    const auto* folded = reinterpret_cast<const unsigned char*>(folded_.data());

    struct Found {
        int32_t score;
        int32_t allele;
        int64_t diag;
    };
    std::vector<Found> found;
    const bool end_rule = params.stretch_end_slack >= 0 || params.allele_end_slack >= 0;
    // Without the end rule the best allele so far is kept whatever its
    // placement, so an allele that cannot reach its score is dropped unseen.
    int32_t bar = min_score;
    for (size_t a = 0; a < offsets_.size(); ++a) {
        const int64_t m = lengths_[a];
        if (std::min(m, L) < bar) continue;
        const unsigned char* d = folded + offsets_[a];
        DiagBest b;
        const Kernel use = std::min(m, L) > kByteLaneLimit ? Kernel::Portable : kernel;
        switch (use) {
#ifdef OBEL_PLACEMENT_X86
            case Kernel::Avx2: b = best_diagonal_avx2(s, L, d, m); break;
            case Kernel::Sse2: b = best_diagonal_sse2(s, L, d, m); break;
#endif
            default: b = best_diagonal_portable(s, L, d, m); break;
        }
        if (b.score < bar) continue;
        if (!end_rule) bar = b.score;
        found.push_back(Found{b.score, static_cast<int32_t>(a), b.diag});
    }
    // Highest first; an allele whose placement fails the end rule is passed
    // over, and the first that passes sets the score the others must tie.
    std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.score > y.score; });
    int32_t top = -1;
    for (const Found& f : found) {
        if (f.score < top) break;
        const int64_t m = lengths_[static_cast<size_t>(f.allele)];
        const Placement p = locate(s, L, folded + offsets_[static_cast<size_t>(f.allele)], m, f.diag, f.score, f.allele);
        if (end_rule) {
            const bool at_stretch_end = params.stretch_end_slack >= 0 && p.i_end >= L - 1 - params.stretch_end_slack;
            const bool at_allele_end = params.allele_end_slack >= 0 && p.d_end >= m - 1 - params.allele_end_slack;
            if (!at_stretch_end && !at_allele_end) continue;
        }
        top = f.score;
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const Placement& x, const Placement& y) { return x.allele < y.allele; });
    return out;
}

std::vector<Placement> place_best(std::string_view stretch, const std::vector<std::string_view>& alleles,
                                  const PlaceParams& params) {
    return PlaceIndex(alleles).place_best(stretch, params);
}

namespace {

// One diagonal, a column at a time: the definition the run-wise scan below
// must agree with.
Segment segment_by_columns(std::string_view read, std::string_view d, int64_t k, int64_t lo, int64_t hi, int32_t match,
                           int32_t mismatch) {
    Segment best{0, -1, -1};
    int64_t r = 0;
    int64_t start = lo;
    for (int64_t j = lo; j <= hi; ++j) {
        const unsigned char x = kFold[static_cast<unsigned char>(read[j])];
        const bool same = x == kFold[static_cast<unsigned char>(d[j - k])] && kClass[x] < 4;
        r += same ? match : mismatch;
        if (r > best.score) best = Segment{static_cast<int32_t>(r), static_cast<int32_t>(start), static_cast<int32_t>(j)};
        if (r <= 0) {
            r = 0;
            start = j + 1;
        }
    }
    return best;
}

#ifdef OBEL_PLACEMENT_X86
// The same diagonal a run of equal columns at a time, from their match
// bits, 64 columns at once. With match > 0 and mismatch <= 0 a run moves
// the running score one way: a run of matches can only end with a new
// best at its last column (its start is where the score last restarted),
// and a run of mismatches restarts the score after its last column if it
// falls to 0 or below anywhere. `folded`: the read with letters in upper
// case and every byte that is no base 0xff, which no allele byte with its
// case bit cleared equals; readable 16 bytes past the read.
Segment segment_by_runs(const unsigned char* folded, std::string_view d, int64_t k, int64_t lo, int64_t hi,
                        int32_t match, int32_t mismatch) {
    Segment best{0, -1, -1};
    int64_t r = 0;
    int64_t start = lo;
    const __m128i upper = _mm_set1_epi8(static_cast<char>(0xdf));
    for (int64_t j0 = lo; j0 <= hi; j0 += 64) {
        const int64_t n = std::min<int64_t>(64, hi - j0 + 1);
        uint64_t bits = 0;
        int64_t q = 0;
        for (; q + 16 <= n; q += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded + j0 + q));
            const __m128i y = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data() + (j0 + q - k))), upper);
            bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))} << q;
        }
        for (; q < n; ++q)
            bits |= uint64_t{folded[j0 + q] == (static_cast<unsigned char>(d[static_cast<size_t>(j0 + q - k)]) & 0xdfu)} << q;
        int64_t pos = 0;
        while (pos < n) {
            const uint64_t rest = bits >> pos;
            if (rest & 1) {
                // All 64 columns matching leave no zero bit to count to.
                const int64_t run = ~rest == 0 ? n - pos : std::min<int64_t>(__builtin_ctzll(~rest), n - pos);
                r += run * match;
                if (r > best.score)
                    best = Segment{static_cast<int32_t>(r), static_cast<int32_t>(start), static_cast<int32_t>(j0 + pos + run - 1)};
                pos += run;
            } else {
                const int64_t run = rest == 0 ? n - pos : std::min<int64_t>(__builtin_ctzll(rest), n - pos);
                r += run * mismatch;
                if (r <= 0) {
                    r = 0;
                    start = j0 + pos + run;
                }
                pos += run;
            }
        }
    }
    return best;
}
#endif

}  // namespace

std::vector<Segment> diagonal_segments(std::string_view read, const std::vector<std::string_view>& alleles,
                                       const std::vector<int64_t>& diags, int32_t match, int32_t mismatch) {
    if (alleles.size() != diags.size()) throw std::invalid_argument("alleles and diags must be the same length");
    if (read.size() >= (size_t{1} << 31)) throw std::length_error("diagonal_segments: read too long");
    std::vector<Segment> out;
    out.reserve(alleles.size());
    const int64_t L = static_cast<int64_t>(read.size());
#ifdef OBEL_PLACEMENT_X86
    std::vector<unsigned char> folded;
    if (match > 0 && mismatch <= 0 && !alleles.empty()) {
        folded.assign(read.size() + 16, 0xff);
        for (size_t j = 0; j < read.size(); ++j) {
            const unsigned char x = kFold[static_cast<unsigned char>(read[j])];
            if (kClass[x] < 4) folded[j] = x;
        }
    }
#endif
    for (size_t a = 0; a < alleles.size(); ++a) {
        const std::string_view d = alleles[a];
        const int64_t k = diags[a];
        const int64_t m = static_cast<int64_t>(d.size());
        // A diagonal past either end has no overlap; the test comes first
        // so that k + m below cannot overflow, whatever k the caller gives.
        if (k >= L || k <= -m) {
            out.push_back(Segment{0, -1, -1});
            continue;
        }
        const int64_t lo = std::max<int64_t>(k, 0);
        const int64_t hi = std::min<int64_t>(k + m - 1, L - 1);
#ifdef OBEL_PLACEMENT_X86
        // Runs only where no score can pass what a segment holds.
        if (!folded.empty() && (hi - lo + 1) * int64_t{match} <= INT32_MAX) {
            out.push_back(segment_by_runs(folded.data(), d, k, lo, hi, match, mismatch));
            continue;
        }
#endif
        out.push_back(segment_by_columns(read, d, k, lo, hi, match, mismatch));
    }
    return out;
}


namespace {

// Seed codes: bits 1 and 2 of the letter tell A, C, G and T apart in either
// case (A 0, C 1, T 2, G 3), so the vector scan packs bases without a
// table; 4 marks a byte that is no base.
constexpr std::array<uint8_t, 256> make_seed_code() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = kClass[static_cast<size_t>(c)] < 4 ? static_cast<uint8_t>((c >> 1) & 3) : 4;
    return t;
}
constexpr std::array<uint8_t, 256> kSeedCode = make_seed_code();

// A run of counted offsets, as a field of a window of packed bases (the
// seed's first base lowest).
struct Run {
    unsigned shift;    // the run's first base in the window, times 2
    uint64_t bits;     // the run's mask once shifted down
    unsigned out;      // where the run goes in the key
};
struct Runs {
    std::array<Run, 14> runs{};   // a mask of weight at most 14 has at most 14 runs
    size_t size = 0;
};
constexpr Runs make_groups(std::string_view mask) {
    Runs g;
    unsigned before = 0;
    for (unsigned i = 0; i < mask.size();) {
        if (mask[i] != '1') {
            ++i;
            continue;
        }
        unsigned j = i;
        while (j + 1 < mask.size() && mask[j + 1] == '1') ++j;
        const unsigned len = j - i + 1;
        g.runs[g.size++] = Run{2 * i, (uint64_t{1} << (2 * len)) - 1, 2 * before};
        before += len;
        i = j + 1;
    }
    return g;
}

// The seed shape annotation uses, known at compile time: shifts by
// constants for the scan of every read the first prefilter drops.
constexpr std::string_view kDefaultSeedMask = "111010010100110111";
constexpr Runs kDefaultGroupsAll = make_groups(kDefaultSeedMask);
constexpr size_t kDefaultRuns = kDefaultGroupsAll.size;
constexpr std::array<Run, kDefaultRuns> make_default_groups() {
    std::array<Run, kDefaultRuns> g{};
    for (size_t i = 0; i < kDefaultRuns; ++i) g[i] = kDefaultGroupsAll.runs[i];
    return g;
}
constexpr std::array<Run, kDefaultRuns> kDefaultGroups = make_default_groups();
constexpr uint32_t make_default_counted() {
    uint32_t counted = 0;
    for (size_t o = 0; o < kDefaultSeedMask.size(); ++o)
        if (kDefaultSeedMask[o] == '1') counted |= uint32_t{1} << o;
    return counted;
}
constexpr uint32_t kDefaultCounted = make_default_counted();

// Keys go to their consumer a block at a time, from locals of the scan:
// the count stays in a register and the consumer's call is paid once a
// block. The consumer returns false to stop the scan.
constexpr size_t kKeyBlock = 64;

// A key from a window: the counted runs' bits moved together. The
// annotation's shape has its runs as constants, so that its gather is a
// handful of shifts by constants; any other shape reads them.
struct DefaultGather {
    size_t span() const { return kDefaultSeedMask.size(); }
    uint32_t counted() const { return kDefaultCounted; }
    uint32_t operator()(uint64_t window) const {
        uint32_t key = 0;
        for (const Run& g : kDefaultGroups) key |= static_cast<uint32_t>((window >> g.shift) & g.bits) << g.out;
        return key;
    }
};
// Unused runs have no bits; the count is fixed at compile time so that
// the gather unrolls.
template <size_t N>
struct RunGather {
    std::array<Run, N> runs;
    size_t sp;
    uint32_t mask;
    size_t span() const { return sp; }
    uint32_t counted() const { return mask; }
    uint32_t operator()(uint64_t window) const {
        uint32_t key = 0;
        for (const Run& g : runs) key |= static_cast<uint32_t>((window >> g.shift) & g.bits) << g.out;
        return key;
    }
};

// The keys of every seed start, the window rolling one base at a time (the
// newest base enters at the top).
template <class Gather, class Sink>
void scan_rolling(std::string_view s, const Gather& gather, Sink&& sink) {
    const size_t sp = gather.span();
    const uint32_t counted = gather.counted();
    const unsigned top = 2 * static_cast<unsigned>(sp - 1);
    uint32_t keys[kKeyBlock], starts[kKeyBlock];
    size_t n = 0;
    uint64_t window = 0;
    uint32_t odd = 0;
    for (size_t j = 0; j < s.size(); ++j) {
        const uint8_t c = kSeedCode[static_cast<unsigned char>(s[j])];
        window = (window >> 2) | (uint64_t{c & 3u} << top);
        odd = (odd >> 1) | (static_cast<uint32_t>(c >> 2) << (sp - 1));
        if (j + 1 < sp || (odd & counted) != 0) continue;
        keys[n] = gather(window);
        starts[n] = static_cast<uint32_t>(j + 1 - sp);
        if (++n == kKeyBlock) {
            n = 0;
            if (!sink(keys, starts, kKeyBlock)) return;
        }
    }
    if (n != 0) sink(keys, starts, n);
}

#ifdef OBEL_PLACEMENT_X86
bool has_bmi2() {
    __builtin_cpu_init();  // may run among the static constructors, before the runtime's own
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
const bool kHasBmi2 = has_bmi2();

// Sixteen bytes packed: their 2-bit codes (32 bits, the first byte lowest)
// to `codes`, a bit per byte that is no base to `odd`; returns those bits.
__attribute__((target("bmi2"))) inline unsigned pack16(__m128i v, unsigned char* codes, unsigned char* odd) {
    const __m128i f = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xdf)));
    const __m128i base = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8('A')), _mm_cmpeq_epi8(f, _mm_set1_epi8('C'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8('G')), _mm_cmpeq_epi8(f, _mm_set1_epi8('T'))));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(base)) & 0xffffu;
    // Each byte's bit 1 and bit 2 moved to its top, where movemask reads.
    const auto lo = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 6)));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 5)));
    const uint32_t packed = _pdep_u32(lo, 0x55555555u) | _pdep_u32(hi, 0xaaaaaaaau);
    const auto bad16 = static_cast<uint16_t>(bad);
    std::memcpy(codes, &packed, sizeof packed);
    std::memcpy(odd, &bad16, sizeof bad16);
    return bad;
}

// The keys of every seed start from the read packed first, 16 bases at a
// time: a key is then a load, a shift and one bit gather, and no start
// waits on the one before.
template <bool kWide, class Sink>
__attribute__((target("bmi2,popcnt"))) void scan_packed(const unsigned char* codes, const unsigned char* odd,
                                                         bool any_odd, size_t n_starts, uint64_t gather,
                                                         uint32_t counted, Sink&& sink) {
    uint32_t keys[kKeyBlock], starts[kKeyBlock];
    size_t n = 0;
    for (size_t i = 0; i < n_starts; ++i) {
        if (any_odd) {
            uint64_t o;
            std::memcpy(&o, odd + (i >> 3), sizeof o);
            if (((o >> (i & 7)) & counted) != 0) continue;
        }
        uint64_t w;
        std::memcpy(&w, codes + (i >> 2), sizeof w);
        const unsigned s = 2 * static_cast<unsigned>(i & 3);
        w >>= s;
        // A span past 29 bases needs the bits of the ninth byte too.
        if (kWide) w |= (uint64_t{codes[(i >> 2) + 8]} << 1) << (63 - s);
        keys[n] = static_cast<uint32_t>(_pext_u64(w, gather));
        starts[n] = static_cast<uint32_t>(i);
        if (++n == kKeyBlock) {
            n = 0;
            if (!sink(keys, starts, kKeyBlock)) return;
        }
    }
    if (n != 0) sink(keys, starts, n);
}

template <class Sink>
__attribute__((target("bmi2,popcnt"))) void scan_bmi2(std::string_view s, size_t sp, uint64_t gather,
                                                      uint32_t counted, Sink&& sink) {
    const size_t L = s.size();
    // Reads of a few hundred bases pack on the stack; longer ones on the heap.
    constexpr size_t kStackBases = 1024;
    const size_t blocks = (L + 15) / 16;
    const size_t code_bytes = 4 * blocks + 16, odd_bytes = 2 * blocks + 16;
    unsigned char stack_codes[4 * kStackBases / 16 + 16], stack_odd[2 * kStackBases / 16 + 16];
    std::vector<unsigned char> heap;
    unsigned char *codes = stack_codes, *odd = stack_odd;
    if (L > kStackBases) {
        heap.resize(code_bytes + odd_bytes);
        codes = heap.data();
        odd = heap.data() + code_bytes;
    }
    unsigned any = 0;
    size_t k = 0;
    for (; k + 16 <= L; k += 16)
        any |= pack16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + k)), codes + k / 4, odd + k / 8);
    if (k < L) {
        // The last bytes padded with bases: no window reads past the read.
        char tail[16];
        std::memset(tail, 'A', sizeof tail);
        std::memcpy(tail, s.data() + k, L - k);
        any |= pack16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), codes + k / 4, odd + k / 8);
    }
    // Loads of the last windows reach a few bytes past the packed read.
    std::memset(codes + 4 * blocks, 0, 16);
    std::memset(odd + 2 * blocks, 0, 16);
    const size_t n = L - sp + 1;
    if (sp > 29)
        scan_packed<true>(codes, odd, any != 0, n, gather, counted, sink);
    else
        scan_packed<false>(codes, odd, any != 0, n, gather, counted, sink);
}
#endif

}  // namespace

bool seed_scan_available(SeedScan scan) {
    switch (scan) {
        case SeedScan::Portable: return true;
#ifdef OBEL_PLACEMENT_X86
        case SeedScan::Bmi2: return kHasBmi2;
#endif
        default: return false;
    }
}

SeedScan best_seed_scan() {
#ifdef OBEL_PLACEMENT_X86
    return kHasBmi2 ? SeedScan::Bmi2 : SeedScan::Portable;
#else
    return SeedScan::Portable;
#endif
}

SeedIndex::SeedIndex(const std::vector<std::string_view>& alleles, std::string_view mask) {
    if (mask.empty() || mask.size() > 32 || mask.front() != '1' || mask.back() != '1')
        throw std::invalid_argument("seed mask must start and end with '1' and span at most 32 bases");
    for (size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == '1')
            offsets_.push_back(static_cast<int32_t>(i));
        else if (mask[i] != '0')
            throw std::invalid_argument("seed mask holds only '0' and '1'");
    }
    if (offsets_.size() > 14) throw std::invalid_argument("seed mask weight must be at most 14");
    const Runs runs = make_groups(mask);
    for (size_t g = 0; g < runs.size; ++g) groups_.push_back(Group{runs.runs[g].shift, runs.runs[g].bits, runs.runs[g].out});
    for (const int32_t o : offsets_) {
        counted_ |= uint32_t{1} << o;
        gather_ |= uint64_t{3} << (2 * o);
    }
    default_shape_ = mask == kDefaultSeedMask;
    const unsigned key_bits = 2 * static_cast<unsigned>(offsets_.size());
    present_.assign((size_t{1} << key_bits) / 64 + 1, 0);
    near_shift_ = key_bits > 20 ? key_bits - 20 : 0;
    near_.assign((size_t{1} << (key_bits - near_shift_)) / 64 + 1, 0);
    const size_t sp = span();
    // (key, match) of every seed of both strands of every allele.
    std::vector<std::pair<uint32_t, uint64_t>> seeds;
    for (size_t a = 0; a < alleles.size(); ++a) {
        const std::string_view fwd = alleles[a];
        if (fwd.size() >= (size_t{1} << 31)) throw std::length_error("SeedIndex: allele too long");
        if (fwd.size() < sp) continue;
        std::string rev(fwd.rbegin(), fwd.rend());
        for (char& c : rev) {
            switch (c) {
                case 'A': case 'a': c = 'T'; break;
                case 'C': case 'c': c = 'G'; break;
                case 'G': case 'g': c = 'C'; break;
                case 'T': case 't': c = 'A'; break;
                default: c = 'N';
            }
        }
        const uint64_t m = fwd.size();
        for (uint64_t strand = 0; strand < 2; ++strand) {
            each_key(strand ? std::string_view(rev) : fwd, [&](const uint32_t* keys, const uint32_t* starts, size_t n) {
                for (size_t t = 0; t < n; ++t) {
                    const uint32_t key = keys[t];
                    const uint64_t p = starts[t];
                    // The diagonal is the oriented read offset minus the
                    // seed's offset in the forward allele; a seed of the
                    // reverse complement sits on the read's reverse
                    // complement at the mirrored offsets: (L - start) - (m - p).
                    const uint64_t low = (uint64_t{1} << 31) - (strand ? m - p : p);
                    seeds.emplace_back(key, ((uint64_t{a} * 2 + strand) << 32) + low);
                    present_[key >> 6] |= uint64_t{1} << (key & 63);
                    const uint32_t near = key >> near_shift_;
                    near_[near >> 6] |= uint64_t{1} << (near & 63);
                }
                return true;
            });
        }
    }
    if (seeds.size() < kRadixFrom) {
        std::sort(seeds.begin(), seeds.end());
    } else {
        // Stable by key: within a key the seeds stay in the order they came,
        // ascending in allele and strand, the high half of the match. Only
        // one allele strand's repeats of a key can be out of order (the
        // forward strand's offsets descend), and those few are sorted here.
        std::vector<std::pair<uint32_t, uint64_t>> spare;
        radix_sort_by(seeds, key_bits, [](const std::pair<uint32_t, uint64_t>& x) { return uint64_t{x.first}; },
                      spare);
        for (size_t i = 1; i < seeds.size(); ++i) {
            if (seeds[i].first != seeds[i - 1].first || seeds[i].second > seeds[i - 1].second) continue;
            size_t from = i - 1, to = i + 1;
            while (from > 0 && seeds[from - 1].first == seeds[i].first) --from;
            while (to < seeds.size() && seeds[to].first == seeds[i].first) ++to;
            std::sort(seeds.begin() + static_cast<std::ptrdiff_t>(from), seeds.begin() + static_cast<std::ptrdiff_t>(to));
            i = to;
        }
    }
    if (seeds.size() >= (size_t{1} << 32)) throw std::length_error("SeedIndex: too many seeds");
    rank_.resize(present_.size());
    uint32_t before = 0;
    for (size_t w = 0; w < present_.size(); ++w) {
        rank_[w] = before;
        before += static_cast<uint32_t>(__builtin_popcountll(present_[w]));
    }
    first_.reserve(before + size_t{1});
    matches_.reserve(seeds.size());
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (i == 0 || seeds[i].first != seeds[i - 1].first) first_.push_back(static_cast<uint32_t>(i));
        matches_.push_back(seeds[i].second);
    }
    first_.push_back(static_cast<uint32_t>(seeds.size()));
}

template <class F>
void SeedIndex::each_key(std::string_view s, F&& f) const {
    if (default_shape_) {
        scan_rolling(s, DefaultGather{}, f);
    } else if (groups_.size() <= 6) {
        RunGather<6> g{{}, span(), counted_};
        for (size_t i = 0; i < groups_.size(); ++i) g.runs[i] = Run{groups_[i].shift, groups_[i].bits, groups_[i].out};
        scan_rolling(s, g, f);
    } else {
        RunGather<14> g{{}, span(), counted_};
        for (size_t i = 0; i < groups_.size(); ++i) g.runs[i] = Run{groups_[i].shift, groups_[i].bits, groups_[i].out};
        scan_rolling(s, g, f);
    }
}

// Where a read's keys go, a block at a time. Most keys of a read that is
// no receptor are in no allele, and one bit of `near_` (then of
// `present_`) says so: a block's bits are tested with no branch on a bit,
// so that their loads overlap instead of each stalling the scan, and no
// misguessed branch waits on one.
class SeedSink {
public:
    static constexpr size_t kBlock = kKeyBlock;
    // min_seeds 0: every match goes to `out`. Otherwise `out` holds a
    // count per match, and the scan stops at the first match seen
    // min_seeds times: a receptor read shows one within a few seeds.
    SeedSink(const SeedIndex& ix, uint64_t L, std::vector<uint64_t>& out, int32_t min_seeds)
        : ix_(ix), L_(L), out_(out), min_seeds_(min_seeds < 0 ? 1 : static_cast<uint32_t>(min_seeds)) {}
    bool passed() const { return passed_; }

    // False once the scan can stop. Out of line: the scan that calls it
    // once a block stays small enough to keep its state in registers.
    __attribute__((noinline)) bool block(const uint32_t* keys, const uint32_t* starts, size_t n) {
        return block_impl(keys, starts, n);
    }
#ifdef OBEL_PLACEMENT_X86
    __attribute__((noinline, target("popcnt"))) bool block_popcnt(const uint32_t* keys, const uint32_t* starts, size_t n) {
        return block_impl(keys, starts, n);
    }
#endif

private:
    __attribute__((always_inline)) inline bool block_impl(const uint32_t* keys, const uint32_t* starts, size_t n) {
        const uint64_t* near_bits = ix_.near_.data();
        const unsigned near_shift = ix_.near_shift_;
        uint32_t kept[kBlock];
        size_t c = 0;
        for (size_t t = 0; t < n; ++t) {
            const uint32_t near = keys[t] >> near_shift;
            kept[c] = static_cast<uint32_t>(t);
            c += (near_bits[near >> 6] >> (near & 63)) & 1;
        }
        const uint64_t* present = ix_.present_.data();
        const uint32_t* rank = ix_.rank_.data();
        uint32_t ranks[kBlock], at[kBlock];
        size_t c2 = 0;
        for (size_t t = 0; t < c; ++t) {
            const uint32_t key = keys[kept[t]];
            const uint64_t word = present[key >> 6];
            // The key's rank among present keys numbers its run of matches.
            ranks[c2] = rank[key >> 6] + static_cast<uint32_t>(__builtin_popcountll(word & ((uint64_t{1} << (key & 63)) - 1)));
            at[c2] = starts[kept[t]];
            c2 += (word >> (key & 63)) & 1;
        }
        if (c2 == 0) return true;
        // The few keys left miss the caches on the way to their matches:
        // ask for all of them before waiting on any.
        const uint32_t* first = ix_.first_.data();
        for (size_t t = 0; t < c2; ++t) __builtin_prefetch(first + ranks[t]);
        for (size_t t = 0; t < c2; ++t) __builtin_prefetch(ix_.matches_.data() + first[ranks[t]]);
        return min_seeds_ == 0 ? emit(ranks, at, c2) : count(ranks, at, c2);
    }

    bool emit(const uint32_t* ranks, const uint32_t* at, size_t c) {
        const uint32_t* first = ix_.first_.data();
        size_t total = 0;
        for (size_t t = 0; t < c; ++t) total += first[ranks[t] + 1] - first[ranks[t]];
        const size_t old = out_.size();
        out_.resize(old + total);
        uint64_t* w = out_.data() + old;
        for (size_t t = 0; t < c; ++t) {
            const uint64_t fwd = at[t], rev = L_ - at[t];
            const uint64_t* m = ix_.matches_.data() + first[ranks[t]];
            const uint64_t* end = ix_.matches_.data() + first[ranks[t] + 1];
            for (; m != end; ++m) *w++ = *m + (((*m >> 32) & 1) != 0 ? rev : fwd);
        }
        return true;
    }

    // An open-addressed count of each match (0 is no match: every match
    // has a nonzero low half), in out_: slots, then their counts.
    bool count(const uint32_t* ranks, const uint32_t* at, size_t c) {
        const uint32_t* first = ix_.first_.data();
        for (size_t t = 0; t < c; ++t) {
            const uint64_t fwd = at[t], rev = L_ - at[t];
            const uint64_t* m = ix_.matches_.data() + first[ranks[t]];
            const uint64_t* end = ix_.matches_.data() + first[ranks[t] + 1];
            for (; m != end; ++m) {
                if (min_seeds_ <= 1) return !(passed_ = true);
                if (2 * (used_ + 1) > cap_) grow();
                const uint64_t v = *m + (((*m >> 32) & 1) != 0 ? rev : fwd);
                if (add(v) >= min_seeds_) return !(passed_ = true);
            }
        }
        return true;
    }
    uint64_t add(uint64_t v) {
        size_t i = static_cast<size_t>((v * 0x9e3779b97f4a7c15ull) >> 32) & (cap_ - 1);
        uint64_t* slot = out_.data();
        while (slot[i] != 0 && slot[i] != v) i = (i + 1) & (cap_ - 1);
        if (slot[i] == 0) {
            slot[i] = v;
            ++used_;
        }
        return ++slot[cap_ + i];
    }
    void grow() {
        const size_t old_cap = cap_;
        const std::vector<uint64_t> old(out_.begin(), out_.end());
        cap_ = std::max<size_t>(16, 2 * old_cap);
        out_.assign(2 * cap_, 0);   // the caller's buffer: its room serves read after read
        for (size_t i = 0; i < old_cap; ++i) {
            if (old[i] == 0) continue;
            size_t j = static_cast<size_t>((old[i] * 0x9e3779b97f4a7c15ull) >> 32) & (cap_ - 1);
            while (out_[j] != 0) j = (j + 1) & (cap_ - 1);
            out_[j] = old[i];
            out_[cap_ + j] = old[old_cap + i];
        }
    }

    const SeedIndex& ix_;
    uint64_t L_;
    std::vector<uint64_t>& out_;
    uint32_t min_seeds_;
    size_t cap_ = 0, used_ = 0;
    bool passed_ = false;
};

void SeedIndex::collect(std::string_view read, std::vector<uint64_t>& out, SeedScan scan) const {
    scan_into(read, out, scan, 0);
}

bool SeedIndex::scan_into(std::string_view read, std::vector<uint64_t>& out, SeedScan scan, int32_t min_seeds) const {
    if (read.size() >= (size_t{1} << 31)) throw std::length_error("SeedIndex: read too long");
    if (!seed_scan_available(scan)) throw std::invalid_argument("SeedIndex: scan not available here");
    if (read.size() < span() || matches_.empty()) return false;
    SeedSink sink(*this, read.size(), out, min_seeds);
#ifdef OBEL_PLACEMENT_X86
    if (scan == SeedScan::Bmi2) {
        scan_bmi2(read, span(), gather_, counted_, [&](const uint32_t* keys, const uint32_t* starts, size_t n) {
            return sink.block_popcnt(keys, starts, n);
        });
        return sink.passed();
    }
#endif
    each_key(read, [&](const uint32_t* keys, const uint32_t* starts, size_t n) { return sink.block(keys, starts, n); });
    return sink.passed();
}

void sort_seed_keys(std::vector<uint64_t>& keys) {
    const size_t n = keys.size();
    // A short list sorts faster than its counts could be cleared.
    constexpr size_t kRadixFrom = 256;
    if (n < kRadixFrom) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    // The keys of one read span few (allele, strand) pairs and few
    // diagonals: (pair - least) * diagonals + (diagonal - least) numbers
    // them densely and in the same order, and two passes of 12 bits sort
    // those where their product stays under 2^24.
    uint32_t lo_min = UINT32_MAX, lo_max = 0, hi_min = UINT32_MAX, hi_max = 0;
    for (const uint64_t k : keys) {
        const auto lo = static_cast<uint32_t>(k), hi = static_cast<uint32_t>(k >> 32);
        lo_min = std::min(lo_min, lo);
        lo_max = std::max(lo_max, lo);
        hi_min = std::min(hi_min, hi);
        hi_max = std::max(hi_max, hi);
    }
    constexpr uint64_t kDense = uint64_t{1} << 24;
    const uint64_t width = uint64_t{lo_max} - lo_min + 1;
    const uint64_t height = uint64_t{hi_max} - hi_min + 1;
    if (width > kDense || height > kDense / width) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    thread_local std::vector<uint32_t> dense, spare;
    dense.resize(n);
    spare.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = keys[i];
        dense[i] = static_cast<uint32_t>((static_cast<uint32_t>(k >> 32) - hi_min) * width +
                                         (static_cast<uint32_t>(k) - lo_min));
    }
    const uint64_t top = width * height - 1;
    constexpr unsigned kDigit = 12;
    std::array<uint32_t, size_t{1} << kDigit> count;
    for (unsigned shift = 0; shift == 0 || (top >> shift) != 0; shift += kDigit) {
        count.fill(0);
        for (size_t i = 0; i < n; ++i) ++count[(dense[i] >> shift) & ((1u << kDigit) - 1)];
        uint32_t at = 0;
        for (uint32_t& c : count) {
            const uint32_t here = c;
            c = at;
            at += here;
        }
        for (size_t i = 0; i < n; ++i) spare[count[(dense[i] >> shift) & ((1u << kDigit) - 1)]++] = dense[i];
        dense.swap(spare);
    }
    for (size_t i = 0; i < n; ++i) {
        const uint64_t d = dense[i];
        keys[i] = (uint64_t{static_cast<uint32_t>(d / width + hi_min)} << 32) | static_cast<uint32_t>(d % width + lo_min);
    }
}

std::vector<SeedHit> SeedIndex::diagonals(std::string_view read, int32_t min_seeds, SeedScan scan) const {
    std::vector<uint64_t> found;
    collect(read, found, scan);
    sort_seed_keys(found);
    std::vector<SeedHit> out;
    for (size_t i = 0; i < found.size();) {
        size_t j = i;
        while (j < found.size() && found[j] == found[i]) ++j;
        const int32_t seeds = static_cast<int32_t>(j - i);
        const int32_t allele = static_cast<int32_t>(found[i] >> 33);
        const int32_t strand = static_cast<int32_t>((found[i] >> 32) & 1);
        const int64_t diag = static_cast<int64_t>(found[i] & 0xffffffffu) - (int64_t{1} << 31);
        if (seeds >= std::max<int32_t>(min_seeds, 1)) {
            // Only each allele's best diagonal on each strand (the lowest
            // of those tied): the caller follows it over the whole read.
            if (!out.empty() && out.back().allele == allele && out.back().strand == strand) {
                if (seeds > out.back().seeds) out.back() = SeedHit{allele, strand, diag, seeds};
            } else {
                out.push_back(SeedHit{allele, strand, diag, seeds});
            }
        }
        i = j;
    }
    std::stable_sort(out.begin(), out.end(), [](const SeedHit& x, const SeedHit& y) { return x.seeds > y.seeds; });
    return out;
}

bool SeedIndex::passes(std::string_view read, int32_t min_seeds) const {
    std::vector<uint64_t> found;
    return passes(read, min_seeds, found);
}

bool SeedIndex::passes(std::string_view read, int32_t min_seeds, std::vector<uint64_t>& found,
                       SeedScan scan) const {
    found.clear();
    return scan_into(read, found, scan, std::max<int32_t>(min_seeds, 1));
}

}  // namespace obel::placement
