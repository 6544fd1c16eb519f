#include "prefilter/count_hits.h"

#include "common/bases.h"
#include "common/k_dispatch.h"
#include "common/worker_split.h"

namespace obel::prefilter {

namespace {

// One instantiation per k, so that the code mask and the prefix shift are
// constants in the loop that runs for every byte of every read; and one with
// and one without the window filter, whose test would only cost time when
// the filter is too full to skip anything.
template <int K, bool Filtered>
int32_t count_hits_k(const PrefilterIndex& index, const char* text, size_t n, int32_t limit) {
    const CodeIndex& codes = index.codes();
    const WindowFilter& filter = index.window_filter();
    int32_t count = 0;
    size_t skip_end = 0;                           // k-mers starting before this are known absent
    // The count never passes limit <= INT32_MAX, whatever the text's length.
    scan_kmers(text, n, K, kmer_mask(K), [&](uint64_t code, size_t pos) {
        if constexpr (Filtered) {
            if (pos < skip_end) return true;
            if (!filter.may_hold(code)) {
                // Every k-mer up to pos + K - kW holds these last kW bases. One
                // that an invalid byte cuts off is never emitted, and those
                // after it start beyond the range.
                skip_end = pos + (K - WindowFilter::kW) + 1;
                return true;
            }
        }
        if (codes.find_k<K>(code) == CodeIndex::npos) return true;
        return ++count < limit;
    });
    return count;
}

using CountFn = int32_t (*)(const PrefilterIndex&, const char*, size_t, int32_t);

// The one place min_hits is clamped.
int32_t hit_limit(int32_t min_hits) { return min_hits < 1 ? 1 : min_hits; }

// The scan for the index's k and filter, chosen once per call.
CountFn count_fn(const PrefilterIndex& index) {
    const bool filtered = index.window_filter().active();
    return with_k<PrefilterIndex::kMinK, PrefilterIndex::kMaxK>(index.k(), [filtered](auto K) -> CountFn {
        constexpr int k = decltype(K)::value;
        return filtered ? &count_hits_k<k, true> : &count_hits_k<k, false>;
    });
}

}  // namespace

int32_t count_hits(const PrefilterIndex& index, const char* text, size_t n, int32_t min_hits) {
    return count_fn(index)(index, text, n, hit_limit(min_hits));
}

std::vector<uint8_t> mark_batch(const PrefilterIndex& index, const ByteView* texts, size_t n,
                                int32_t min_hits, long long threads) {
    const int32_t limit = hit_limit(min_hits);
    const CountFn count = count_fn(index);
    std::vector<uint8_t> flags(n, 0);
    uint8_t* out = flags.data();
    // Each worker writes only its own block's slots: no locks.
    run_split(n, threads, [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
            out[i] = count(index, texts[i].data, texts[i].size, limit) >= limit ? 1 : 0;
    });
    return flags;
}

}  // namespace obel::prefilter
