#include "prefilter/window_filter.h"

#include <utility>

namespace obel::prefilter {

void WindowFilter::build(const std::vector<uint64_t>& codes, int k) {
    bits_.release();
    BitArray bits(uint64_t{1} << (2 * kW));
    const size_t most = (size_t{1} << (2 * kW)) / 4;
    size_t set = 0;
    for (uint64_t c : codes) {
        for (int t = 0; t <= k - kW; ++t) {
            if (!bits.set_new((c >> (2 * t)) & kMask)) continue;
            // Too full to skip much: stop here, before a large index pays
            // for the rest of its codes.
            if (++set > most) return;
        }
    }
    bits_ = std::move(bits);
}

}  // namespace obel::prefilter
