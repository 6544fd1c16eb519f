// Negative filter over short windows of the indexed k-mers, which lets a scan
// reject several consecutive k-mers of a read with one probe.
//
// The set holds every W-base window (W = 11) at every offset of every indexed
// k-mer. If the last W bases of a read's k-mer at position i are not in it,
// then neither that k-mer nor any k-mer starting at i + 1 .. i + k - W (all of
// which contain those W bases) is indexed. A background read thus pays about
// one probe per k - W + 1 k-mers, and the probes land in 512 KiB that stay in
// the core's second-level cache, where the 2 MiB prefix bitmap probed at every
// k-mer would mostly miss it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bit_array.h"

namespace obel::prefilter {

class WindowFilter {
public:
    static constexpr int kW = 11;
    static constexpr uint64_t kMask = (uint64_t{1} << (2 * kW)) - 1;

    // Built from every indexed code of length k (k >= kW). Once a quarter of
    // the windows are present the filter would rarely skip anything, so it
    // is dropped and active() is false.
    void build(const std::vector<uint64_t>& codes, int k);

    bool active() const { return !bits_.empty(); }
    // False proves that no indexed k-mer holds the last kW bases of `code`.
    bool may_hold(uint64_t code) const {
        return bits_.test(code & kMask);
    }
    size_t bytes() const { return bits_.bytes(); }

private:
    BitArray bits_;
};

}  // namespace obel::prefilter
