#include "tests/cpp/vorn_before/seed_extend.h"

#include <algorithm>

#include "common/bases.h"
#include "common/k_dispatch.h"
#include "common/load.h"

namespace obel::vorn_before {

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
                const uint64_t x = load_u64(strand + i + m) ^ load_u64(target + (i + m - d));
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
bool seed_read_k(const SegmentIndex& index, const char* read, size_t len, bool count_runs, SeedCounts& fwd,
                 SeedCounts& rc) {
    // The reverse strand's k-mer starting at len - K - p is the reverse
    // complement of the forward one starting at p, and an invalid byte
    // breaks the same windows on both strands, so one scan seeds both.
    const int64_t rc_base = static_cast<int64_t>(len) - K;
    const bool filtered = index.has_strand_filter();
    auto code_at = [&](int64_t i) -> int {  // -1 off the read or for a non-base
        return i < 0 || i >= static_cast<int64_t>(len) ? -1 : kBaseCode[static_cast<unsigned char>(read[i])];
    };
    auto comp = [](int c) { return c < 0 ? -1 : 3 - c; };
    size_t windows = 0;
    uint64_t rcode = 0;   // reverse complement of the current window's code
    // Codes that pass the strand filter are looked up in batches: the
    // lookups of a batch are independent, so their cache misses overlap
    // instead of queueing behind each seed's hash-table update.
    struct Pending {
        uint64_t code, rcode;
        size_t p;
        // Per strand: the left base code of the window (kNoLeft when the
        // window before is not valid) and the codes of the two bases after
        // it (-1 for none), which say how long a run of seeds starting here is.
        int8_t left[2], after1[2], after2[2];
    };
    constexpr int kBatch = 16;
    Pending pending[kBatch] = {};  // after1 and after2 stay 0 without count_runs, and unread
    int n_pending = 0;
    const uint32_t* postings = index.postings();
    // Adds the seeds of one window on one strand: every posting but those
    // of the read's left class, whose seeds continue runs already added.
    auto add_window = [&](SeedCounts& out, const uint32_t* cls, int64_t q, int left, int after1, int after2) {
        const uint32_t end = cls[kLeftClasses];
        const uint32_t skip_lo = left < kNoLeft ? cls[left] : end;
        const uint32_t skip_hi = left < kNoLeft ? cls[left + 1] : end;
        for (int part = 0; part < 2; ++part) {
            const uint32_t* b = postings + (part ? skip_hi : cls[0]);
            const uint32_t* e = postings + (part ? end : skip_lo);
            for (; b != e; ++b) {
                const uint32_t t = *b >> 16, pos = *b & 0xFFFF;
                uint32_t seeds = 1;
                if (count_runs && after1 >= 0) {
                    // The run goes on while the next bases of both sides are
                    // equal bases: only its length up to 3 is needed.
                    const std::string& ts = index.seq(t);
                    const size_t at = pos + static_cast<size_t>(K);
                    if (at < ts.size() && kBaseCode[static_cast<unsigned char>(ts[at])] == after1) {
                        seeds = 2;
                        if (after2 >= 0 && at + 1 < ts.size() &&
                            kBaseCode[static_cast<unsigned char>(ts[at + 1])] == after2)
                            seeds = 3;
                    }
                }
                out.add(seed_key(t, q - pos), seeds);
            }
        }
    };
    auto flush = [&] {
        const uint32_t* fc[kBatch];
        const uint32_t* rcl[kBatch];
        for (int i = 0; i < n_pending; ++i) {
            fc[i] = index.classes_k<K>(pending[i].code);
            rcl[i] = index.classes_k<K>(pending[i].rcode);
        }
        for (int i = 0; i < n_pending; ++i) {
            const Pending& w = pending[i];
            const int64_t p = static_cast<int64_t>(w.p);
            if (fc[i]) add_window(fwd, fc[i], p, w.left[0], w.after1[0], w.after2[0]);
            if (rcl[i]) add_window(rc, rcl[i], rc_base - p, w.left[1], w.after1[1], w.after2[1]);
        }
        n_pending = 0;
    };
    // The rolling scan of common/bases.h, written out here so that the
    // reverse complement rolls along with the code from the same base:
    // this loop runs for every byte of every read, background or not.
    const uint64_t mask = kmer_mask(K);
    uint64_t code = 0;
    int run = 0;  // valid bases in a row, saturating at K + 1: above K, the window before is valid too
    for (size_t i = 0; i < len; ++i) {
        const int b = kBaseCode[static_cast<unsigned char>(read[i])];
        if (b < 0) {
            run = 0;
            continue;
        }
        code = (code << 2 | static_cast<uint64_t>(b)) & mask;
        rcode = rcode >> 2 | static_cast<uint64_t>(3 - b) << (2 * K - 2);  // the new base leads the reverse complement
        if (run <= K) ++run;
        if (run < K) continue;
        ++windows;
        if (filtered && !index.strand_filter_may_hold<K>(code < rcode ? code : rcode)) continue;
        const size_t p = i + 1 - K;
        Pending& w = pending[n_pending++];
        w.code = code;
        w.rcode = rcode;
        w.p = p;
        const int64_t q = static_cast<int64_t>(p);
        // Forward: the base before is read[p - 1], valid when the window
        // before is; the bases after are read[p + K] and read[p + K + 1].
        // Reverse: the same bases mirrored and complemented.
        const int right = code_at(q + K);
        w.left[0] = static_cast<int8_t>(run > K ? kBaseCode[static_cast<unsigned char>(read[p - 1])] : kNoLeft);
        w.left[1] = static_cast<int8_t>(right < 0 ? kNoLeft : 3 - right);
        if (count_runs) {
            w.after1[0] = static_cast<int8_t>(right);
            w.after2[0] = static_cast<int8_t>(code_at(q + K + 1));
            w.after1[1] = static_cast<int8_t>(comp(code_at(q - 1)));
            w.after2[1] = static_cast<int8_t>(comp(code_at(q - 2)));
        }
        if (n_pending == kBatch) flush();
    }
    flush();
    // Every byte is a base exactly when no window was broken.
    return windows == len - K + 1;
}

}  // namespace

bool seed_read(const SegmentIndex& index, const char* read, size_t len, bool count_runs, SeedCounts& fwd,
               SeedCounts& rc) {
    fwd.clear();
    rc.clear();
    // The index holds 12 <= k <= 31 (see common/k_dispatch.h).
    return with_k<12, 31>(index.k(), [&](auto K) {
        return seed_read_k<decltype(K)::value>(index, read, len, count_runs, fwd, rc);
    });
}

void list_diagonals(const SegmentIndex& index, SeedCounts& seeds, std::vector<Diagonal>& out) {
    const std::vector<SeedCounts::Entry>& entries = seeds.entries();
    for (const SeedCounts::Entry& first : entries) {
        const size_t t = static_cast<size_t>(first.key >> 32);
        uint32_t at = seeds.chain(t);
        if (!at) continue;  // target already listed
        seeds.take(t);
        const size_t from = out.size();
        const uint32_t group = index.group_rank(t);
        for (; at; at = entries[at - 1].next) {
            const SeedCounts::Entry& run = entries[at - 1];
            Diagonal dg;
            dg.target = static_cast<uint32_t>(t);
            dg.group = group;
            dg.wrapped = static_cast<uint32_t>(run.key);
            dg.d = seed_diagonal(run.key);
            dg.seeds = run.count;
            dg.score = dg.qstart = dg.qend = dg.tstart = 0;
            dg.bound = 0;
            out.push_back(dg);
        }
        // The chain runs newest first; a target has a few diagonals, a
        // repeat many, which a comparison sort takes.
        Diagonal* b = out.data() + from;
        Diagonal* e = out.data() + out.size();
        if (e - b > 24) {
            std::sort(b, e, [](const Diagonal& x, const Diagonal& y) { return x.wrapped < y.wrapped; });
        } else {
            for (Diagonal* x = b + 1; x < e; ++x)
                for (Diagonal* y = x; y > b && y->wrapped < (y - 1)->wrapped; --y) std::swap(*y, *(y - 1));
        }
    }
}

void extend_seed_diagonal(const SegmentIndex& index, const char* strand, size_t len, int rc, bool all_bases,
                          Diagonal& dg) {
    const int64_t e = static_cast<int64_t>(len);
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
}

}  // namespace obel::vorn_before
