// Sorted set of k-mer codes behind a prefix bitmap: the exact lookup that the
// segment mapper and the prefilter both run for every k-mer of every read.
// Built once, then only read, so any number of threads may query it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/prefix_bitmap.h"

namespace obel {

class CodeIndex {
public:
    static constexpr size_t npos = ~size_t{0};

    explicit CodeIndex(int k) : bitmap_(2 * k - 24) {}

    // `codes` must be strictly ascending.
    void assign(std::vector<uint64_t> codes) {
        codes_ = std::move(codes);
        codes_.shrink_to_fit();
        for (uint64_t c : codes_) bitmap_.set(c);
    }

    // Rank of `code` among the codes, or npos when absent. A clear prefix bit
    // answers with one memory probe; only a set bit pays for the search.
    size_t find(uint64_t code) const {
        if (!bitmap_.test(code)) return npos;
        auto it = std::lower_bound(codes_.begin(), codes_.end(), code);
        if (it == codes_.end() || *it != code) return npos;
        return static_cast<size_t>(it - codes_.begin());
    }
    bool contains(uint64_t code) const { return find(code) != npos; }

    const std::vector<uint64_t>& codes() const { return codes_; }
    size_t size() const { return codes_.size(); }
    const PrefixBitmap& bitmap() const { return bitmap_; }
    size_t bytes() const { return codes_.capacity() * sizeof(uint64_t) + bitmap_.bytes(); }

private:
    PrefixBitmap bitmap_;
    std::vector<uint64_t> codes_;
};

}  // namespace obel
