// The prefilter's index: every k-mer of every target and of its reverse
// complement, held exactly. Plain C++, no Python; built once, then only read,
// so any number of threads may query one index at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/code_index.h"
#include "prefilter/window_filter.h"

namespace obel::prefilter {

class PrefilterIndex {
public:
    static constexpr int kMinK = 12;               // the prefix bitmap needs 12 bases
    static constexpr int kMaxK = 32;               // one 64-bit word; why the mapper stops at 31: k_dispatch.h

    // Throws std::invalid_argument "k must be between 12 and 32" for k outside
    // that range, std::bad_alloc when memory runs out. Targets may hold any
    // bytes; invalid ones only break windows. `window_filter` false leaves the
    // window filter out (tests compare both ways of counting).
    PrefilterIndex(const std::vector<std::string>& targets, int k, bool window_filter = true);

    int k() const { return k_; }
    int prefix_shift() const { return 2 * k_ - 24; }
    uint64_t code_mask() const { return code_mask_; }

    size_t size() const { return index_.size(); }  // distinct k-mers over both strands
    size_t bytes() const { return index_.bytes() + filter_.bytes(); }
    bool contains(uint64_t code) const { return index_.contains(code); }
    const CodeIndex& codes() const { return index_; }
    const WindowFilter& window_filter() const { return filter_; }

private:
    int k_;
    uint64_t code_mask_;
    CodeIndex index_;
    WindowFilter filter_;
};

}  // namespace obel::prefilter
