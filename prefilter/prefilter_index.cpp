#include "prefilter/prefilter_index.h"

#include <algorithm>
#include <stdexcept>

#include "common/bases.h"
#include "common/radix_sort.h"

namespace obel::prefilter {

namespace {

int checked_k(int k) {
    if (k < PrefilterIndex::kMinK || k > PrefilterIndex::kMaxK)
        throw std::invalid_argument("k must be between 12 and 32");
    return k;
}

}  // namespace

PrefilterIndex::PrefilterIndex(const std::vector<std::string>& targets, int k, bool window_filter)
    : k_(checked_k(k)), code_mask_(kmer_mask(k)), index_(k) {
    size_t windows = 0, longest = 0;
    for (const std::string& t : targets) {
        if (t.size() >= static_cast<size_t>(k)) windows += 2 * (t.size() - k + 1);
        longest = std::max(longest, t.size());
    }
    std::vector<uint64_t> codes;
    codes.reserve(windows);                        // exact upper bound: no regrowth while scanning
    std::string rc(longest, '\0');                 // one buffer for every target's other strand
    const auto append = [&codes](uint64_t code, size_t) { codes.push_back(code); };
    for (const std::string& t : targets) {
        scan_kmers(t.data(), t.size(), k_, code_mask_, append);
        // Codes are not made canonical: both strands go in as they are, so a
        // read matches in either orientation without being complemented.
        reverse_complement(t.data(), t.size(), rc.data());
        scan_kmers(rc.data(), t.size(), k_, code_mask_, append);
    }
    if (codes.size() < kRadixFrom) {
        std::sort(codes.begin(), codes.end());
    } else {
        std::vector<uint64_t> spare;
        radix_sort_by(codes, static_cast<unsigned>(2 * k_), [](uint64_t c) { return c; }, spare);
    }
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    index_.assign(std::move(codes));
    if (window_filter) filter_.build(index_.codes(), k_);
}

}  // namespace obel::prefilter
