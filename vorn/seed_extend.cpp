#include "vorn/seed_extend.h"

#include <algorithm>

#include "common/bases.h"
#include "common/k_dispatch.h"
#include "common/load.h"
#include "vorn/packed_bases.h"

namespace obel::vorn {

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

int32_t extend_packed(const uint64_t* strand, size_t strand_len, const uint64_t* target, size_t target_len, int64_t d,
                      int64_t& best_f, int64_t& best_g) {
    const int64_t f0 = std::max<int64_t>(0, d);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(target_len) + d, static_cast<int64_t>(strand_len));
    int32_t best = 0, sum = 0;
    int64_t s = f0;
    best_f = f0;
    best_g = f0 - 1;
    if (end <= f0) return 0;
    // As in the byte scan: the matches since the last mismatch only raise
    // the sum, so they are applied at once at the next mismatch, where the
    // best may move to the base before it and the drop-off is tested.
    const PackedChunks c(target, static_cast<size_t>(f0 - d));
    int64_t i = f0;  // first position whose match is not yet in the sum
    for (int64_t at = f0, j = 0; at < end; at += static_cast<int64_t>(kChunkBases), ++j) {
        uint64_t mm = mismatch_bits(strand[at], c.at(static_cast<size_t>(j)));
        const int64_t rest = end - at;
        if (rest < static_cast<int64_t>(kChunkBases)) mm &= (uint64_t{1} << (2 * rest)) - 1;
        while (mm) {
            const int64_t p = at + (__builtin_ctzll(mm) >> 1);
            mm &= mm - 1;
            sum += static_cast<int32_t>(2 * (p - i));
            if (sum > best) {
                best = sum;
                best_f = s;
                best_g = p - 1;
            }
            sum -= 3;
            if (sum < 0) {
                sum = 0;
                s = p + 1;
            } else if (best - sum > 20) {
                return best_g >= best_f ? best : 0;
            }
            i = p + 1;
        }
    }
    sum += static_cast<int32_t>(2 * (end - i));
    if (sum > best) {
        best = sum;
        best_f = s;
        best_g = end - 1;
    }
    return best_g >= best_f ? best : 0;
}

namespace {

// With k fixed at compile time every shift and mask below is a constant; a
// scan that runs for each byte of every read notices. The reverse strand's
// k-mer starting at len - K - p is the reverse complement of the forward
// one starting at p, and an invalid byte breaks the same windows on both
// strands, so one scan seeds both.
// One read's seeding: the read, where its seeds go, and what both ways of
// finding a window's ranks share.
template <int K>
struct SeedScan {
    const SegmentIndex& index;
    const char* read;
    size_t len;
    bool count_runs;
    SeedCounts& fwd;
    SeedCounts& rc;

    int code_at(int64_t i) const {  // -1 off the read or for a non-base
        return i < 0 || i >= static_cast<int64_t>(len) ? -1 : kBaseCode[static_cast<unsigned char>(read[i])];
    }

    // Adds the seeds of one window on one strand, given its key's row:
    // every posting but those of the read's left class, whose seeds
    // continue runs already added. after1 and after2: the codes of the two
    // read bases after the window on that strand (-1 for none), read only
    // with count_runs.
    // Kept out of the scans: inlined into the linked walk, the compiler's
    // choice whenever this file changes a little, it costs 3 % of a
    // full-length read (measured), the walk's loop growing past what stays
    // in registers.
    __attribute__((noinline)) void add_window(SeedCounts& out, const uint32_t* cls, int64_t q, int left, int after1,
                                              int after2) const {
        const uint32_t* postings = index.postings();
        const uint8_t* after = index.after();
        const uint64_t* masks = index.has_families() ? index.posting_masks() : nullptr;
        const uint32_t end = cls[kLeftClasses];
        const uint32_t skip_lo = left < kNoLeft ? cls[left] : end;
        const uint32_t skip_hi = left < kNoLeft ? cls[left + 1] : end;
        // The run goes on while the next bases of both sides are equal
        // bases: only its length up to 3 is needed.
        const int want1 = after1 < 0 ? -1 : SegmentIndex::kAfterValid | after1;
        const int want2 = after2 < 0 ? -1 : SegmentIndex::kAfterValid | after2;
        for (int part = 0; part < 2; ++part) {
            const uint32_t lo = part ? skip_hi : cls[0];
            const uint32_t hi = part ? end : skip_lo;
            for (uint32_t j = lo; j != hi; ++j) {
                const uint32_t t = postings[j] >> 16, pos = postings[j] & 0xFFFF;
                uint32_t seeds = 1;
                if (count_runs && (after[j] & 7) == want1) seeds = (after[j] >> 3) == want2 ? 3 : 2;
                out.add(seed_key(t, q - pos), seeds, masks ? masks[j] : 1);
            }
        }
    }
};

// Every window's ranks from the key table, the lookups in batches.
template <int K>
bool seed_batched(const SeedScan<K>& scan, SeedStats& stats) {
    const SegmentIndex& index = scan.index;
    const char* read = scan.read;
    const size_t len = scan.len;
    const int64_t rc_base = static_cast<int64_t>(len) - K;
    const bool filtered = index.has_strand_filter();
    const bool count_runs = scan.count_runs;
    auto code_at = [&](int64_t i) { return scan.code_at(i); };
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
    const uint8_t* after = index.after();
    const StrandKeys& keys = index.strand_keys();
    constexpr uint32_t kAbsent = StrandKeys::kAbsent;
    // In stages over the batch, each prefetching what the next reads, so
    // the cache misses of a batch's windows overlap: the key slots, then
    // the class boundaries, then the postings.
    auto flush = [&] {
        const uint32_t* fc[kBatch];
        const uint32_t* rcl[kBatch];
        for (int i = 0; i < n_pending; ++i) {
            const uint64_t c = pending[i].code, r = pending[i].rcode;
            __builtin_prefetch(keys.home(c < r ? c : r));
        }
        for (int i = 0; i < n_pending; ++i) {
            uint32_t fr = kAbsent, rr = kAbsent;
            keys.probe(pending[i].code, pending[i].rcode, fr, rr);
            fc[i] = fr == kAbsent ? nullptr : index.row(fr);
            rcl[i] = rr == kAbsent ? nullptr : index.row(rr);
            if (fc[i]) __builtin_prefetch(fc[i]);
            if (rcl[i]) __builtin_prefetch(rcl[i]);
            stats.found += fc[i] || rcl[i];
        }
        for (int i = 0; i < n_pending; ++i) {
            if (fc[i]) __builtin_prefetch(postings + fc[i][0]);
            if (rcl[i]) __builtin_prefetch(postings + rcl[i][0]);
            if (count_runs) {
                if (fc[i]) __builtin_prefetch(after + fc[i][0]);
                if (rcl[i]) __builtin_prefetch(after + rcl[i][0]);
            }
        }
        for (int i = 0; i < n_pending; ++i) {
            const Pending& w = pending[i];
            const int64_t p = static_cast<int64_t>(w.p);
            if (fc[i]) scan.add_window(scan.fwd, fc[i], p, w.left[0], w.after1[0], w.after2[0]);
            if (rcl[i]) scan.add_window(scan.rc, rcl[i], rc_base - p, w.left[1], w.after1[1], w.after2[1]);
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
    stats.windows = windows;
    // Every byte is a base exactly when no window was broken.
    return windows == len - K + 1;
}

// Each window's ranks through the links of the window before (see
// SegmentIndex::row) where they answer, else from the filter and the key
// table. One window leads to the next, so the lookups cannot be batched;
// instead the bases are scanned kAhead positions in front of the seeding,
// prefetching each window's code filter word, and kAhead / 2 positions in front
// the filter is tested and a key slot it lets through prefetched. Twice the
// scanning of seed_batched, for a receptor read's many windows that need
// no lookup at all.
template <int K>
bool seed_linked(const SeedScan<K>& scan, SeedStats& stats) {
    const SegmentIndex& index = scan.index;
    const char* read = scan.read;
    const size_t len = scan.len;
    const bool count_runs = scan.count_runs;
    const int64_t rc_base = static_cast<int64_t>(len) - K;
    const bool filtered = index.has_strand_filter();
    const StrandKeys& keys = index.strand_keys();
    constexpr uint32_t kAbsent = StrandKeys::kAbsent;
    constexpr uint32_t kUnknown = kAbsent - 1;  // ranks stay below 2^32 - 2
    auto comp = [](int c) { return c < 0 ? -1 : 3 - c; };
    const uint64_t mask = kmer_mask(K);

    constexpr size_t kAhead = 16;
    constexpr uint64_t kNoWindow = ~uint64_t{0};  // above every code of k <= 31
    uint64_t ahead[kAhead] = {};                    // canonical code of the window ending at j, at j % kAhead
    uint64_t ahead_code = 0, ahead_rcode = 0;
    int ahead_run = 0;
    auto roll_ahead = [&](size_t j) {
        const int b = kBaseCode[static_cast<unsigned char>(read[j])];
        uint64_t canonical = kNoWindow;
        if (b < 0) {
            ahead_run = 0;
        } else {
            ahead_code = (ahead_code << 2 | static_cast<uint64_t>(b)) & mask;
            ahead_rcode = ahead_rcode >> 2 | static_cast<uint64_t>(3 - b) << (2 * K - 2);
            if (ahead_run < K) ++ahead_run;
            if (ahead_run >= K) {
                canonical = ahead_code < ahead_rcode ? ahead_code : ahead_rcode;
                if (filtered) index.code_filter_prefetch(canonical);
            }
        }
        ahead[j % kAhead] = canonical;
    };
    auto look_ahead = [&](size_t j) {  // the window ending at j, rolled kAhead / 2 positions ago
        const uint64_t canonical = ahead[j % kAhead];
        if (canonical != kNoWindow && (!filtered || index.code_filter_may_hold(canonical)))
            __builtin_prefetch(keys.home(canonical));
    };
    for (size_t j = 0; j < kAhead && j < len; ++j) roll_ahead(j);
    for (size_t j = 0; j < kAhead / 2 && j < len; ++j) look_ahead(j);

    size_t windows = 0;
    uint64_t code = 0, rcode = 0;
    uint32_t fr = kUnknown, rr = kUnknown;  // ranks of the window before: its code and reverse complement
    int run = 0;  // valid bases in a row, saturating at K + 1: above K, the window before is valid too
    for (size_t i = 0; i < len; ++i) {
        if (i + kAhead / 2 < len) look_ahead(i + kAhead / 2);
        if (i + kAhead < len) roll_ahead(i + kAhead);  // into the slot of the window ending at i, not read
        const int b = kBaseCode[static_cast<unsigned char>(read[i])];
        if (b < 0) {
            run = 0;
            fr = rr = kUnknown;
            continue;
        }
        code = (code << 2 | static_cast<uint64_t>(b)) & mask;
        rcode = rcode >> 2 | static_cast<uint64_t>(3 - b) << (2 * K - 2);  // the new base leads the reverse complement
        if (run <= K) ++run;
        if (run < K) continue;
        ++windows;
        // The code gained base b at its end, the reverse complement 3 - b
        // at its front; a rank found gives the other one through kReverse.
        uint32_t nf = kUnknown, nr = kUnknown;
        if (run > K) {
            if (fr < kUnknown) nf = index.row(fr)[SegmentIndex::kNext + b];
            if (rr < kUnknown) nr = index.row(rr)[SegmentIndex::kPrevious + (3 - b)];
        }
        if (nf < kUnknown && nr == kUnknown) nr = index.row(nf)[SegmentIndex::kReverse];
        if (nr < kUnknown && nf == kUnknown) nf = index.row(nr)[SegmentIndex::kReverse];
        if (nf == kUnknown || nr == kUnknown) {
            // Neither is indexed as far as the links tell: the code filter, then the table.
            const uint64_t canonical = code < rcode ? code : rcode;
            nf = nr = kAbsent;
            if (!filtered || index.code_filter_may_hold(canonical)) keys.probe(code, rcode, nf, nr);
        }
        fr = nf;
        rr = nr;
        if (fr == kAbsent && rr == kAbsent) continue;
        ++stats.found;
        const size_t p = i + 1 - K;
        const int64_t q = static_cast<int64_t>(p);
        // Forward: the base before is read[p - 1], valid when the window
        // before is; the bases after are read[p + K] and read[p + K + 1].
        // Reverse: the same bases mirrored and complemented.
        // Inside a run of matches most windows hold only postings of the
        // read's left class, whose seeds the window before added: nothing
        // to do, which the row's class boundaries tell before anything else.
        auto all_skipped = [](const uint32_t* row, int left) {
            return left < kNoLeft && row[left + 1] - row[left] == row[kLeftClasses] - row[0];
        };
        const int right = scan.code_at(q + K);
        if (fr != kAbsent) {
            const int left = run > K ? kBaseCode[static_cast<unsigned char>(read[p - 1])] : kNoLeft;
            const uint32_t* row = index.row(fr);
            if (!all_skipped(row, left))
                scan.add_window(scan.fwd, row, q, left, count_runs ? right : -1,
                                count_runs ? scan.code_at(q + K + 1) : -1);
        }
        if (rr != kAbsent) {
            const int left = right < 0 ? kNoLeft : 3 - right;
            const uint32_t* row = index.row(rr);
            if (!all_skipped(row, left))
                scan.add_window(scan.rc, row, rc_base - q, left, count_runs ? comp(scan.code_at(q - 1)) : -1,
                                count_runs ? comp(scan.code_at(q - 2)) : -1);
        }
    }
    stats.windows = windows;
    // Every byte is a base exactly when no window was broken.
    return windows == len - K + 1;
}

}  // namespace

bool seed_read(const SegmentIndex& index, const char* read, size_t len, bool count_runs, bool linked,
               SeedCounts& fwd, SeedCounts& rc, SeedStats& stats) {
    fwd.clear();
    rc.clear();
    stats = SeedStats{};
    // The index holds 12 <= k <= 31 (see common/k_dispatch.h).
    return with_k<12, 31>(index.k(), [&](auto K) {
        const SeedScan<decltype(K)::value> scan{index, read, len, count_runs, fwd, rc};
        return linked ? seed_linked(scan, stats) : seed_batched(scan, stats);
    });
}

void list_diagonals(const SegmentIndex& index, SeedCounts& seeds, std::vector<Diagonal>& out) {
    size_t from = out.size();
    uint32_t current = UINT32_MAX;
    auto sort_target = [&] {
        if (out.size() - from < 2) return;  // nothing to order, and out may have no storage yet
        sort_by_wrapped(out.data() + from, out.data() + out.size());
    };
    seeds.for_each([&](uint32_t t, uint32_t wrapped, uint32_t count, uint64_t) {
        if (t != current) {
            sort_target();
            from = out.size();
            current = t;
        }
        // Written in place, field by field: a Diagonal assembled on the
        // stack from 4-byte stores and then copied in 16-byte loads stalls
        // every copy on store forwarding.
        Diagonal& dg = out.emplace_back();
        dg.target = t;
        dg.group = index.group_rank(t);
        dg.wrapped = wrapped;
        dg.d = seed_diagonal(wrapped);
        dg.seeds = count;
    });
    sort_target();
}

namespace {

// The coordinates of an extension's segment [f, g] on the strand.
void set_segment(Diagonal& dg, size_t len, int rc, int64_t f, int64_t g) {
    const int64_t e = static_cast<int64_t>(len);
    if (dg.score > 0) {
        dg.qstart = static_cast<int32_t>(rc ? e - f : f + 1);
        dg.qend = static_cast<int32_t>(rc ? e - g : g + 1);
        dg.tstart = static_cast<int32_t>(f - dg.d + 1);
    } else {
        dg.qstart = dg.qend = dg.tstart = 0;
    }
}

}  // namespace

void extend_seed_diagonal(const SegmentIndex& index, const char* strand, size_t len, int rc, bool all_bases,
                          Diagonal& dg) {
    const std::string& t = index.seq(dg.target);
    int64_t f, g;
    dg.score = extend_diagonal(strand, len, t.data(), t.size(), dg.d, all_bases, f, g);
    set_segment(dg, len, rc, f, g);
}

void extend_plain_diagonal(const SegmentIndex& index, const uint64_t* chunks, size_t len, int rc, Diagonal& dg,
                           size_t from) {
    // The scan on the strand from `from` on: the diagonal moves by as much,
    // and the facing positions keep their order (from is at most the first).
    const int64_t shift = static_cast<int64_t>(from);
    int64_t f, g;
    dg.score = extend_packed(chunks, len - from, index.packed(dg.target), index.length(dg.target), dg.d - shift, f, g);
    set_segment(dg, len, rc, f + shift, g + shift);
}

}  // namespace obel::vorn
