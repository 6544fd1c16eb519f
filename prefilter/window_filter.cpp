#include "prefilter/window_filter.h"

#include <utility>

namespace obel::prefilter {

void WindowFilter::build(const std::vector<uint64_t>& codes, int k) {
    bits_.clear();
    bits_.shrink_to_fit();
    std::vector<uint64_t> bits(size_t{1} << (2 * kW - 6), 0);
    const size_t most = (size_t{1} << (2 * kW)) / 4;
    size_t set = 0;
    for (uint64_t c : codes) {
        for (int t = 0; t <= k - kW; ++t) {
            const uint64_t w = (c >> (2 * t)) & kMask;
            uint64_t& word = bits[w >> 6];
            const uint64_t bit = uint64_t{1} << (w & 63);
            if (word & bit) continue;
            word |= bit;
            // Too full to skip much: stop here, before a large index pays
            // for the rest of its codes.
            if (++set > most) return;
        }
    }
    bits_ = std::move(bits);
}

}  // namespace obel::prefilter
