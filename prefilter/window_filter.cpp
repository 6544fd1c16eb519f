#include "prefilter/window_filter.h"

#include <utility>

namespace obel::prefilter {

void WindowFilter::build(const std::vector<uint64_t>& codes, int k) {
    std::vector<uint64_t> bits(size_t{1} << (2 * kW - 6), 0);
    for (uint64_t c : codes) {
        for (int t = 0; t <= k - kW; ++t) {
            const uint64_t w = (c >> (2 * t)) & kMask;
            bits[w >> 6] |= uint64_t{1} << (w & 63);
        }
    }
    size_t set = 0;
    for (uint64_t word : bits) set += static_cast<size_t>(__builtin_popcountll(word));
    if (set > (size_t{1} << (2 * kW)) / 4) {
        bits_.clear();
        bits_.shrink_to_fit();
        return;
    }
    bits_ = std::move(bits);
}

}  // namespace obel::prefilter
