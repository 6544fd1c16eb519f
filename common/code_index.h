// Sorted set of k-mer codes behind a prefix bitmap: the exact lookup that the
// segment mapper and the prefilter both run for every k-mer of every read.
// Built once, then only read, so any number of threads may query it.
//
// Most lookups of a read that does not belong end at the bitmap: one load
// and a bit test, independent of earlier lookups, so the loads of consecutive
// k-mers overlap. A set bit is confirmed in a bucket of the sorted codes:
// `bucket_start_` records where the codes of each run of 512 prefixes (eight
// bitmap words) begin, so the search covers the few codes of that run rather
// than the whole array, and results stay those of a full lower-bound search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/prefix_bitmap.h"

namespace obel {

class CodeIndex {
public:
    static constexpr size_t npos = ~size_t{0};
    static constexpr int kBucketBits = 9;          // prefixes per bucket: 512
    static constexpr size_t kBuckets = size_t{1} << (24 - kBucketBits);

    // k from 12 to 32: the prefix is the code's first 12 bases.
    explicit CodeIndex(int k) : bitmap_(2 * k - 24), shift_(2 * k - 24) {}

    // `codes` must be strictly ascending.
    void assign(std::vector<uint64_t> codes) {
        if (!codes_.empty()) bitmap_ = PrefixBitmap(shift_);  // a second assign starts clean
        codes_ = std::move(codes);
        codes_.shrink_to_fit();
        for (uint64_t c : codes_) bitmap_.set(c);
        bucket_start_.clear();
        bucket_start_.shrink_to_fit();
        // Offsets are 32-bit to keep the table at 128 KiB; an index of 2^32
        // codes or more (32 GiB of codes) searches the whole array instead.
        if (codes_.size() > std::numeric_limits<uint32_t>::max()) return;
        bucket_start_.assign(kBuckets + 1, 0);
        size_t i = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            bucket_start_[b] = static_cast<uint32_t>(i);
            const uint64_t end_prefix = uint64_t{b + 1} << kBucketBits;
            while (i < codes_.size() && (codes_[i] >> shift_) < end_prefix) ++i;
        }
        bucket_start_[kBuckets] = static_cast<uint32_t>(codes_.size());
    }

    // Rank of `code` among the codes, or npos when absent.
    size_t find(uint64_t code) const {
        if (!bitmap_.test(code)) return npos;
        return find_set(code);
    }
    bool contains(uint64_t code) const { return find(code) != npos; }

    // find() for a caller that fixes k at compile time: the prefix shift
    // becomes a constant, which a scan loop run for every byte notices.
    template <int K>
    size_t find_k(uint64_t code) const {
        static_assert(K >= 12 && K <= 32, "the prefix is the first 12 of k bases");
        if (!bitmap_.test_bit(code >> (2 * K - 24))) return npos;
        return find_set(code);
    }

    const std::vector<uint64_t>& codes() const { return codes_; }
    size_t size() const { return codes_.size(); }
    const PrefixBitmap& bitmap() const { return bitmap_; }
    size_t bytes() const {
        return codes_.capacity() * sizeof(uint64_t) + bitmap_.bytes() +
               bucket_start_.capacity() * sizeof(uint32_t);
    }

private:
    // The prefix bit of `code` is set, so its bucket holds at least one code.
    size_t find_set(uint64_t code) const {
        size_t lo = 0, n = codes_.size();
        if (!bucket_start_.empty()) {
            const size_t b = static_cast<size_t>(code >> shift_) >> kBucketBits;
            lo = bucket_start_[b];
            n = bucket_start_[b + 1] - lo;
        }
        // Last element not above `code`; the select compiles to a conditional
        // move, so the few steps cost no mispredicted branches.
        if (n == 0) return npos;                   // unreachable while the bitmap matches codes_
        const uint64_t* p = codes_.data() + lo;
        while (n > 1) {
            const size_t half = n / 2;
            p = p[half] <= code ? p + half : p;
            n -= half;
        }
        return *p == code ? static_cast<size_t>(p - codes_.data()) : npos;
    }

    PrefixBitmap bitmap_;
    int shift_;
    std::vector<uint64_t> codes_;
    std::vector<uint32_t> bucket_start_;           // kBuckets + 1 offsets into codes_
};

}  // namespace obel
