#include "placement/placement.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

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

std::vector<Segment> diagonal_segments(std::string_view read, const std::vector<std::string_view>& alleles,
                                       const std::vector<int64_t>& diags, int32_t match, int32_t mismatch) {
    if (alleles.size() != diags.size()) throw std::invalid_argument("alleles and diags must be the same length");
    if (read.size() >= (size_t{1} << 31)) throw std::length_error("diagonal_segments: read too long");
    std::vector<Segment> out;
    out.reserve(alleles.size());
    const int64_t L = static_cast<int64_t>(read.size());
    for (size_t a = 0; a < alleles.size(); ++a) {
        const std::string_view d = alleles[a];
        const int64_t k = diags[a];
        const int64_t m = static_cast<int64_t>(d.size());
        Segment best{0, -1, -1};
        // A diagonal past either end has no overlap; the test comes first
        // so that k + m below cannot overflow, whatever k the caller gives.
        if (k >= L || k <= -m) {
            out.push_back(best);
            continue;
        }
        const int64_t lo = std::max<int64_t>(k, 0);
        const int64_t hi = std::min<int64_t>(k + m - 1, L - 1);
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
        out.push_back(best);
    }
    return out;
}


namespace {

// The seed shape annotation uses, known at compile time. The groups are
// made as the constructor makes them: a run of counted offsets, the bits
// below its last base in the window, and where it goes in the key.
constexpr std::string_view kDefaultSeedMask = "111010010100110111";
struct FixedGroup {
    unsigned shift;
    uint64_t bits;
    unsigned out;
};
constexpr std::array<FixedGroup, 6> make_default_groups() {
    std::array<FixedGroup, 6> groups{};
    const unsigned span = static_cast<unsigned>(kDefaultSeedMask.size());
    unsigned weight = 0;
    for (const char c : kDefaultSeedMask) weight += c == '1';
    unsigned after = weight, n = 0;
    for (unsigned i = 0; i < span;) {
        if (kDefaultSeedMask[i] != '1') {
            ++i;
            continue;
        }
        unsigned j = i;
        while (j + 1 < span && kDefaultSeedMask[j + 1] == '1') ++j;
        const unsigned len = j - i + 1;
        after -= len;
        groups[n++] = FixedGroup{2 * (span - 1 - j), (uint64_t{1} << (2 * len)) - 1, 2 * after};
        i = j + 1;
    }
    return groups;
}
constexpr std::array<FixedGroup, 6> kDefaultGroups = make_default_groups();
constexpr uint32_t make_default_counted() {
    uint32_t counted = 0;
    for (size_t o = 0; o < kDefaultSeedMask.size(); ++o)
        if (kDefaultSeedMask[o] == '1') counted |= uint32_t{1} << (kDefaultSeedMask.size() - 1 - o);
    return counted;
}
constexpr uint32_t kDefaultCounted = make_default_counted();

}  // namespace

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
    const unsigned sp_bases = static_cast<unsigned>(mask.size());
    unsigned after = static_cast<unsigned>(offsets_.size());
    for (size_t i = 0; i < offsets_.size();) {
        size_t j = i;
        while (j + 1 < offsets_.size() && offsets_[j + 1] == offsets_[j] + 1) ++j;
        const unsigned len = static_cast<unsigned>(j - i + 1);
        after -= len;
        const unsigned last = static_cast<unsigned>(offsets_[j]);
        groups_.push_back(Group{2 * (sp_bases - 1 - last), (uint64_t{1} << (2 * len)) - 1, 2 * after});
        i = j + 1;
    }
    for (const int32_t o : offsets_) counted_ |= uint32_t{1} << (sp_bases - 1 - static_cast<unsigned>(o));
    present_.assign((size_t{1} << (2 * offsets_.size())) / 64 + 1, 0);
    near_shift_ = 2 * offsets_.size() > 20 ? static_cast<unsigned>(2 * offsets_.size() - 20) : 0;
    near_.assign((size_t{1} << (2 * offsets_.size() - near_shift_)) / 64 + 1, 0);
    const size_t sp = span();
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
        const int32_t m = static_cast<int32_t>(fwd.size());
        for (int32_t strand = 0; strand < 2; ++strand) {
            each_key(strand ? std::string_view(rev) : fwd, [&](size_t p, uint32_t key) {
                entries_.push_back(Entry{key, static_cast<int32_t>(a), static_cast<int32_t>(p), strand, m});
                present_[key >> 6] |= uint64_t{1} << (key & 63);
                const uint32_t near = key >> near_shift_;
                near_[near >> 6] |= uint64_t{1} << (near & 63);
            });
        }
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
    if (entries_.size() >= (size_t{1} << 32)) throw std::length_error("SeedIndex: too many seeds");
    const unsigned key_bits = 2 * static_cast<unsigned>(offsets_.size());
    coarse_shift_ = key_bits > 16 ? key_bits - 16 : 0;
    coarse_.assign((size_t{1} << (key_bits - coarse_shift_)) + 1, 0);
    for (const Entry& e : entries_) ++coarse_[(e.key >> coarse_shift_) + 1];
    for (size_t i = 1; i < coarse_.size(); ++i) coarse_[i] += coarse_[i - 1];
    default_shape_ = mask == kDefaultSeedMask && counted_ == kDefaultCounted && groups_.size() == kDefaultGroups.size() &&
                     std::equal(groups_.begin(), groups_.end(), kDefaultGroups.begin(), [](const Group& x, const FixedGroup& y) {
                         return x.shift == y.shift && x.bits == y.bits && x.out == y.out;
                     });
}

namespace {

// The keys of every seed start, with the groups' count fixed at compile
// time so that the gather unrolls; unused groups have no bits.
template <size_t N, class Group, class F>
void scan_keys(std::string_view s, size_t sp, uint32_t counted, const std::array<Group, N>& groups, F&& f) {
    const uint64_t window_mask = sp >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * sp)) - 1;
    uint64_t window = 0;
    uint32_t odd = 0;
    for (size_t j = 0; j < s.size(); ++j) {
        const uint8_t c = kClass[static_cast<unsigned char>(s[j])];
        window = ((window << 2) | (c & 3u)) & window_mask;
        odd = (odd << 1) | (c > 3 ? 1u : 0u);
        if (j + 1 < sp || (odd & counted) != 0) continue;
        uint32_t key = 0;
        for (size_t g = 0; g < N; ++g)
            key |= static_cast<uint32_t>((window >> groups[g].shift) & groups[g].bits) << groups[g].out;
        f(j + 1 - sp, key);
    }
}

}  // namespace

template <class F>
void SeedIndex::each_key(std::string_view s, F&& f) const {
    // The last span bases roll through `window` (2 bits each, the newest
    // lowest) and their non-base marks through `odd`: a key is a few
    // shifts and masks, with no pass over the seed's bases.
    if (default_shape_) {
        // Shifts by constants: the scan of every read the first prefilter
        // drops runs here.
        scan_keys(s, kDefaultSeedMask.size(), kDefaultCounted, kDefaultGroups, f);
    } else if (groups_.size() <= 6) {
        std::array<Group, 6> g{};
        std::copy(groups_.begin(), groups_.end(), g.begin());
        scan_keys(s, span(), counted_, g, f);
    } else {
        std::array<Group, 14> g{};
        std::copy(groups_.begin(), groups_.end(), g.begin());
        scan_keys(s, span(), counted_, g, f);
    }
}

// (allele * 2 + strand) in the high half, the diagonal offset by 2^31 in
// the low: one integer sorts by allele, strand and diagonal at once.
inline uint64_t pack(int64_t allele_strand, int64_t diag) {
    return (static_cast<uint64_t>(allele_strand) << 32) | static_cast<uint64_t>(diag + (int64_t{1} << 31));
}

void SeedIndex::collect(std::string_view read, std::vector<uint64_t>& out) const {
    if (read.size() >= (size_t{1} << 31)) throw std::length_error("SeedIndex: read too long");
    if (read.size() < span() || entries_.empty()) return;
    const int64_t L = static_cast<int64_t>(read.size());
    const uint64_t* near_bits = near_.data();
    const uint64_t* present = present_.data();
    const unsigned near_shift = near_shift_;
    // Most keys of a read that is no receptor are in no allele, and one bit
    // of `near_` (then of `present_`) says so. The keys of a block of seed
    // starts are made first and their bits tested after, with no branch on
    // a bit: the block's loads then overlap instead of each stalling the
    // scan, and no misguessed branch waits on one.
    constexpr size_t kBlock = 64;
    uint32_t keys[kBlock];
    uint32_t starts[kBlock];
    uint32_t kept[kBlock];
    size_t n = 0;
    auto flush = [&] {
        size_t c = 0;
        for (size_t t = 0; t < n; ++t) {
            const uint32_t near = keys[t] >> near_shift;
            kept[c] = static_cast<uint32_t>(t);
            c += (near_bits[near >> 6] >> (near & 63)) & 1;
        }
        size_t c2 = 0;
        for (size_t t = 0; t < c; ++t) {
            const uint32_t key = keys[kept[t]];
            kept[c2] = kept[t];
            c2 += (present[key >> 6] >> (key & 63)) & 1;
        }
        // The few keys left miss the caches on the way to their entries:
        // ask for all of them before waiting on any.
        for (size_t t = 0; t < c2; ++t) __builtin_prefetch(&coarse_[keys[kept[t]] >> coarse_shift_]);
        for (size_t t = 0; t < c2; ++t) __builtin_prefetch(entries_.data() + coarse_[keys[kept[t]] >> coarse_shift_]);
        for (size_t t = 0; t < c2; ++t) {
            const uint32_t key = keys[kept[t]];
            const uint32_t c3 = key >> coarse_shift_;
            const auto end = entries_.begin() + coarse_[c3 + 1];
            auto lo = std::lower_bound(entries_.begin() + coarse_[c3], end, key,
                                       [](const Entry& e, uint32_t k) { return e.key < k; });
            const int64_t at = starts[kept[t]];
            for (; lo != end && lo->key == key; ++lo) {
                // A seed of the allele's reverse complement sits on the read's
                // reverse complement at the mirrored offsets.
                const int64_t diag = lo->strand ? (L - at) - (lo->length - lo->pos) : at - lo->pos;
                out.push_back(pack(int64_t{lo->allele} * 2 + lo->strand, diag));
            }
        }
        n = 0;
    };
    each_key(read, [&](size_t i, uint32_t key) {
        keys[n] = key;
        starts[n] = static_cast<uint32_t>(i);
        if (++n == kBlock) flush();
    });
    flush();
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

std::vector<SeedHit> SeedIndex::diagonals(std::string_view read, int32_t min_seeds) const {
    std::vector<uint64_t> found;
    collect(read, found);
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

bool SeedIndex::passes(std::string_view read, int32_t min_seeds, std::vector<uint64_t>& found) const {
    found.clear();
    collect(read, found);
    if (min_seeds <= 1) return !found.empty();
    sort_seed_keys(found);
    for (size_t i = 0; i + static_cast<size_t>(min_seeds) - 1 < found.size(); ++i)
        if (found[i + static_cast<size_t>(min_seeds) - 1] == found[i]) return true;
    return false;
}

}  // namespace obel::placement
