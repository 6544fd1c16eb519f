#include "placement/placement.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace obel::placement {
namespace {

constexpr std::array<unsigned char, 256> make_fold() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return t;
}
constexpr std::array<unsigned char, 256> kFold = make_fold();

// Byte classes for the match bound: A, C, G, T (either case) and one class
// for everything else. Two bytes can only be equal after folding when they
// share a class, so counting class agreements bounds the matches.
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

// One bit per stretch position and byte class.
struct ClassBits {
    std::array<std::vector<uint64_t>, 5> bits;
    explicit ClassBits(std::string_view s) {
        const size_t words = s.size() / 64 + 2;   // a zero word past the end keeps the window read in bounds
        for (auto& b : bits) b.assign(words, 0);
        for (size_t i = 0; i < s.size(); ++i)
            bits[kClass[static_cast<unsigned char>(s[i])]][i >> 6] |= uint64_t{1} << (i & 63);
    }
    // 64 bits of class c starting at stretch position `from` (>= 0).
    uint64_t window(int c, int64_t from) const {
        const size_t w = static_cast<size_t>(from) >> 6;
        const unsigned sh = static_cast<unsigned>(from & 63);
        const std::vector<uint64_t>& v = bits[c];
        if (w >= v.size()) return 0;
        uint64_t lo = v[w] >> sh;
        if (sh != 0 && w + 1 < v.size()) lo |= v[w + 1] << (64 - sh);
        return lo;
    }
};

struct AlleleBits {
    std::array<uint64_t, 5> bits{};
    bool usable = false;   // alleles longer than 64 bytes are searched without the bound
    explicit AlleleBits(std::string_view d) {
        if (d.size() > 64) return;
        usable = true;
        for (size_t i = 0; i < d.size(); ++i) bits[kClass[static_cast<unsigned char>(d[i])]] |= uint64_t{1} << i;
    }
};

// Portable popcount: without -mpopcnt the builtin is a library call that
// costs more than the whole bound.
inline int popcount64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Upper bound on the matches of diagonal k (stretch offset j = allele
// offset + k). Each position has one class, so the agreements of the five
// classes never share a bit and one popcount of their union counts them.
int64_t match_bound(const ClassBits& sb, const AlleleBits& db, int64_t k) {
    uint64_t agree = 0;
    if (k >= 0) {
        for (int c = 0; c < 5; ++c) agree |= db.bits[c] & sb.window(c, k);
    } else {
        const unsigned shift = static_cast<unsigned>(-k);
        if (shift >= 64) return 0;
        for (int c = 0; c < 5; ++c) agree |= (db.bits[c] >> shift) & sb.window(c, 0);
    }
    return popcount64(agree);
}

struct Best {
    int32_t score = 0;
    int32_t start = -1;
    int32_t end = -1;
    int64_t diag = 0;
};

// One allele's best placement, skipping work that cannot beat `floor`:
// only a running score above max(best so far, floor) is ever recorded, so a
// diagonal shorter than that, or the rest of a diagonal whose running score
// plus its remaining columns cannot pass it, changes nothing. With floor 0
// this is the plain exhaustive search.
Best place_one(std::string_view s, std::string_view d, int32_t floor, const ClassBits& sb) {
    Best best;
    const AlleleBits db(d);
    const int64_t L = static_cast<int64_t>(s.size());
    const int64_t m = static_cast<int64_t>(d.size());
    for (int64_t k = 1 - m; k <= L - 1; ++k) {
        const int64_t lo = std::max<int64_t>(k, 0);
        const int64_t hi = std::min<int64_t>(k + m - 1, L - 1);
        if (lo > hi) continue;
        const int64_t bar = std::max<int64_t>(best.score, floor);
        if (hi - lo + 1 <= bar) continue;   // every column a match still would not pass
        // A segment scores at most its matches: most diagonals of a wrong
        // allele have far too few to pass, and the bound costs a few word
        // operations against a walk of every column.
        if (db.usable && match_bound(sb, db, k) <= bar) continue;
        int64_t r = 0;
        int64_t start = -1;
        for (int64_t j = lo; j <= hi; ++j) {
            const int col = kFold[static_cast<unsigned char>(s[j])] ==
                                    kFold[static_cast<unsigned char>(d[j - k])]
                                ? 1
                                : -1;
            if (r > 0) {
                r += col;
            } else {
                r = col;
                start = j;
            }
            const int64_t now_bar = std::max<int64_t>(best.score, floor);
            if (r > now_bar) {
                best.score = static_cast<int32_t>(r);
                best.start = static_cast<int32_t>(start);
                best.end = static_cast<int32_t>(j);
                best.diag = k;
            } else if (std::max<int64_t>(r, 0) + (hi - j) <= now_bar) {
                break;
            }
        }
    }
    return best;
}

}  // namespace

std::vector<Placement> place_best(std::string_view stretch, const std::vector<std::string_view>& alleles,
                                  const PlaceParams& params) {
    if (stretch.size() >= (size_t{1} << 31)) throw std::length_error("place_best: stretch too long");
    const int32_t min_score = std::max<int32_t>(params.min_score, 1);
    std::vector<Placement> out;
    const ClassBits sb(stretch);
    const int64_t L = static_cast<int64_t>(stretch.size());

    // The set of tied-best alleles does not depend on the order they are
    // searched in, but the work does: the allele most likely to score
    // highest goes first, so that the bar it sets prunes the others.
    struct Order {
        int64_t bound;
        size_t allele;
    };
    std::vector<Order> order;
    order.reserve(alleles.size());
    for (size_t a = 0; a < alleles.size(); ++a) {
        const std::string_view d = alleles[a];
        if (d.size() >= (size_t{1} << 31)) throw std::length_error("place_best: allele too long");
        const AlleleBits db(d);
        int64_t bound = static_cast<int64_t>(std::min(d.size(), stretch.size()));
        if (db.usable) {
            bound = 0;
            for (int64_t k = 1 - static_cast<int64_t>(d.size()); k <= L - 1; ++k)
                bound = std::max(bound, match_bound(sb, db, k));
        }
        order.push_back(Order{bound, a});
    }
    std::stable_sort(order.begin(), order.end(), [](const Order& x, const Order& y) { return x.bound > y.bound; });

    int32_t top = min_score;   // score a placement needs to be kept
    for (const Order& o : order) {
        if (o.bound < top) break;   // sorted: no later allele can reach the bar either
        const std::string_view d = alleles[o.allele];
        // An allele that cannot reach `top` is dropped whatever its best,
        // so the search may ignore everything at or below top - 1.
        const Best b = place_one(stretch, d, top - 1, sb);
        if (b.score < top) continue;
        if (params.stretch_end_slack >= 0 || params.allele_end_slack >= 0) {
            const int64_t d_end = b.end - b.diag;
            const bool at_stretch_end = params.stretch_end_slack >= 0 && b.end >= L - 1 - params.stretch_end_slack;
            const bool at_allele_end = params.allele_end_slack >= 0 &&
                                       d_end >= static_cast<int64_t>(d.size()) - 1 - params.allele_end_slack;
            if (!at_stretch_end && !at_allele_end) continue;
        }
        if (b.score > top) {
            out.clear();
            top = b.score;
        }
        out.push_back(Placement{static_cast<int32_t>(o.allele), b.score, b.start, b.end,
                                static_cast<int32_t>(b.start - b.diag), static_cast<int32_t>(b.end - b.diag)});
    }
    std::sort(out.begin(), out.end(), [](const Placement& x, const Placement& y) { return x.allele < y.allele; });
    return out;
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
    if (groups_.size() <= 6) {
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
    each_key(read, [&](size_t i, uint32_t key) {
        // Most keys of a read that is no receptor are in no allele: one
        // bit answers before the search of the sorted entries.
        const uint32_t near = key >> near_shift;
        if (!((near_bits[near >> 6] >> (near & 63)) & 1) || !((present[key >> 6] >> (key & 63)) & 1)) return;
        const uint32_t c = key >> coarse_shift_;
        const auto end = entries_.begin() + coarse_[c + 1];
        auto lo = std::lower_bound(entries_.begin() + coarse_[c], end, key,
                                   [](const Entry& e, uint32_t k) { return e.key < k; });
        const int64_t at = static_cast<int64_t>(i);
        for (; lo != end && lo->key == key; ++lo) {
            // A seed of the allele's reverse complement sits on the read's
            // reverse complement at the mirrored offsets.
            const int64_t diag = lo->strand ? (L - at) - (lo->length - lo->pos) : at - lo->pos;
            out.push_back(pack(int64_t{lo->allele} * 2 + lo->strand, diag));
        }
    });
}

std::vector<SeedHit> SeedIndex::diagonals(std::string_view read, int32_t min_seeds) const {
    std::vector<uint64_t> found;
    collect(read, found);
    std::sort(found.begin(), found.end());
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
    collect(read, found);
    if (min_seeds <= 1) return !found.empty();
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i + static_cast<size_t>(min_seeds) - 1 < found.size(); ++i)
        if (found[i + static_cast<size_t>(min_seeds) - 1] == found[i]) return true;
    return false;
}

}  // namespace obel::placement
