#include "vorn/seed_extend.h"

#include <algorithm>
#include <cstring>

#include "common/bases.h"

namespace obel::vorn {

namespace {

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

namespace {

// With k fixed at compile time every shift and mask below is a constant; a
// scan that runs for each byte of every read notices.
template <int K>
bool seed_read_k(const SegmentIndex& index, const char* read, size_t len, SeedCounts& fwd, SeedCounts& rc) {
    // The reverse strand's k-mer starting at len - K - p is the reverse
    // complement of the forward one starting at p, and an invalid byte
    // breaks the same windows on both strands, so one scan seeds both.
    const int64_t rc_base = static_cast<int64_t>(len) - K;
    const bool filtered = index.has_strand_filter();
    size_t windows = 0;
    size_t next = SIZE_MAX;  // start of the window after the previous one; none yet
    uint64_t rcode = 0;   // reverse complement of the current window's code
    // Codes that pass the strand filter are looked up in batches: the
    // lookups of a batch are independent, so their cache misses overlap
    // instead of queueing behind each seed's hash-table update.
    struct Pending {
        uint64_t code, rcode;
        size_t p;
    };
    constexpr int kBatch = 16;
    Pending pending[kBatch];
    int n_pending = 0;
    auto flush = [&] {
        const uint32_t* fb[kBatch];
        const uint32_t* fe[kBatch];
        const uint32_t* rb[kBatch];
        const uint32_t* re[kBatch];
        for (int i = 0; i < n_pending; ++i) {
            if (!index.lookup_k<K>(pending[i].code, fb[i], fe[i])) fb[i] = fe[i] = nullptr;
            if (!index.lookup_k<K>(pending[i].rcode, rb[i], re[i])) rb[i] = re[i] = nullptr;
        }
        for (int i = 0; i < n_pending; ++i) {
            const int64_t p = static_cast<int64_t>(pending[i].p);
            for (const uint32_t* b = fb[i]; b != fe[i]; ++b) fwd.add(seed_key(*b >> 16, p - (*b & 0xFFFF)));
            const int64_t q = rc_base - p;
            for (const uint32_t* b = rb[i]; b != re[i]; ++b) rc.add(seed_key(*b >> 16, q - (*b & 0xFFFF)));
        }
        n_pending = 0;
    };
    scan_kmers(read, len, K, kmer_mask(K), [&](uint64_t code, size_t p) {
        ++windows;
        if (p == next) {
            // Rolled: the window's new last base becomes the reverse
            // complement's first, complemented.
            rcode = rcode >> 2 | (3 - (code & 3)) << (2 * K - 2);
        } else {
            rcode = revcomp_code(code, K);
        }
        next = p + 1;
        if (filtered && !index.strand_filter_may_hold<K>(code < rcode ? code : rcode)) return;
        pending[n_pending++] = Pending{code, rcode, p};
        if (n_pending == kBatch) flush();
    });
    flush();
    // Every byte is a base exactly when no window was broken.
    return windows == len - K + 1;
}

template <int K>
bool seed_dispatch(int k, const SegmentIndex& index, const char* read, size_t len, SeedCounts& fwd,
                   SeedCounts& rc) {
    if constexpr (K > 31) {
        return false;  // unreachable: the index holds 12 <= k <= 31
    } else {
        if (k == K) return seed_read_k<K>(index, read, len, fwd, rc);
        return seed_dispatch<K + 1>(k, index, read, len, fwd, rc);
    }
}

}  // namespace

bool seed_read(const SegmentIndex& index, const char* read, size_t len, SeedCounts& fwd, SeedCounts& rc) {
    fwd.clear();
    rc.clear();
    return seed_dispatch<12>(index.k(), index, read, len, fwd, rc);
}

void extend_seeds(const SegmentIndex& index, const char* strand, size_t len, int rc, bool all_bases,
                  SeedCounts& seeds, std::vector<Diagonal>& out) {
    const int64_t e = static_cast<int64_t>(len);
    for (const SeedCounts::Entry& run : seeds.sorted()) {
        Diagonal dg;
        dg.target = static_cast<uint32_t>(run.key >> 32);
        dg.wrapped = static_cast<uint32_t>(run.key);
        dg.d = seed_diagonal(run.key);
        dg.seeds = run.count;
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
    }
}

}  // namespace obel::vorn
