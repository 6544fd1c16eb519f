#include "vorn/seed_extend.h"

#include <algorithm>
#include <cstring>

#include "common/bases.h"

namespace obel::vorn {

namespace {

// Reverse complement of a k-mer code: complement every base (3 - b is ~b on
// two bits), reverse the order of the 2-bit pairs, drop the unused high bits.
inline uint64_t revcomp_code(uint64_t code, int k) {
    uint64_t x = ~code;
    x = (x >> 2 & 0x3333333333333333ULL) | (x & 0x3333333333333333ULL) << 2;   // pairs within nibbles
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0FULL) | (x & 0x0F0F0F0F0F0F0F0FULL) << 4;   // nibbles within bytes
    x = __builtin_bswap64(x);                                                  // bytes
    return x >> (64 - 2 * k);
}

inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

int32_t extend_diagonal(const char* strand, size_t strand_len, const char* target, size_t target_len, int64_t d,
                        bool all_bases, int64_t& best_f, int64_t& best_g) {
    const int64_t f0 = std::max<int64_t>(0, d);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(target_len) + d, static_cast<int64_t>(strand_len));
    // target[i - d] faces strand[i] for every i in [f0, end); indices, not a
    // shifted pointer, which could point outside the target.
    int32_t best = 0, sum = 0;
    int64_t s = f0;
    best_f = f0;
    best_g = f0 - 1;
    int64_t i = f0;
    if (all_bases) {
        // A run of m equal bytes only raises the sum, so it can be applied at
        // once: best can only move to the run's last base, and the drop-off
        // test, passed before the run, cannot fail inside it.
        while (i < end) {
            int64_t m = 0;
            while (i + m + 8 <= end) {
                const uint64_t x = load8(strand + i + m) ^ load8(target + (i + m - d));
                if (x) {
                    m += __builtin_ctzll(x) >> 3;  // little-endian: lowest differing byte first
                    goto mismatch;
                }
                m += 8;
            }
            while (i + m < end && strand[i + m] == target[i + m - d]) ++m;
        mismatch:
            if (m) {
                sum += static_cast<int32_t>(2 * m);
                i += m;
                if (sum > best) {
                    best = sum;
                    best_f = s;
                    best_g = i - 1;
                }
            }
            if (i >= end) break;
            sum -= 3;  // strand[i] differs from the target; best >= sum, so best stays
            if (sum < 0) {
                sum = 0;
                s = i + 1;
            } else if (best - sum > 20) {
                break;
            }
            ++i;
        }
    } else {
        for (; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(strand[i]);
            const bool match = c == static_cast<unsigned char>(target[i - d]) && kBaseCode[c] >= 0;
            sum += match ? 2 : -3;
            if (sum > best) {
                best = sum;
                best_f = s;
                best_g = i;
            }
            if (sum < 0) {
                sum = 0;
                s = i + 1;
            } else if (best - sum > 20) {
                break;
            }
        }
    }
    return best_g >= best_f ? best : 0;
}

bool seed_read(const SegmentIndex& index, const char* read, size_t len, std::vector<uint64_t>& fwd,
               std::vector<uint64_t>& rc) {
    fwd.clear();
    rc.clear();
    const int k = index.k();
    // The reverse strand's k-mer starting at len - k - p is the reverse
    // complement of the forward one starting at p, and an invalid byte
    // breaks the same windows on both strands, so one scan seeds both.
    size_t windows = 0;
    const int64_t rc_base = static_cast<int64_t>(len) - k;
    scan_kmers(read, len, k, index.code_mask(), [&](uint64_t code, size_t p) {
        ++windows;
        const uint32_t* b;
        const uint32_t* e;
        if (index.lookup(code, b, e)) {
            for (; b != e; ++b)
                fwd.push_back(seed_key(*b >> 16, static_cast<int64_t>(p) - (*b & 0xFFFF)));
        }
        if (index.lookup(revcomp_code(code, k), b, e)) {
            const int64_t q = rc_base - static_cast<int64_t>(p);
            for (; b != e; ++b) rc.push_back(seed_key(*b >> 16, q - (*b & 0xFFFF)));
        }
    });
    // Every byte is a base exactly when no window was broken.
    return windows == len - k + 1;
}

void extend_seeds(const SegmentIndex& index, const char* strand, size_t len, int rc, bool all_bases,
                  std::vector<uint64_t>& seeds, std::vector<Diagonal>& out) {
    std::sort(seeds.begin(), seeds.end());
    const int64_t e = static_cast<int64_t>(len);
    for (size_t i = 0; i < seeds.size();) {
        const uint64_t key = seeds[i];
        size_t j = i + 1;
        while (j < seeds.size() && seeds[j] == key) ++j;
        Diagonal dg;
        dg.target = static_cast<uint32_t>(key >> 32);
        dg.wrapped = static_cast<uint32_t>(key);
        dg.d = seed_diagonal(key);
        dg.seeds = static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX));
        const std::string& t = index.seq(dg.target);
        int64_t f, g;
        dg.score = extend_diagonal(strand, len, t.data(), t.size(), dg.d, all_bases, f, g);
        if (dg.score > 0) {
            dg.qstart = static_cast<int32_t>(rc ? e - f : f + 1);
            dg.qend = static_cast<int32_t>(rc ? e - g : g + 1);
            dg.tstart = static_cast<int32_t>(f - dg.d + 1);
        } else {
            dg.qstart = dg.qend = dg.tstart = 0;
        }
        out.push_back(dg);
        i = j;
    }
}

}  // namespace obel::vorn
