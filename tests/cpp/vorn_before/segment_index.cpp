#include "tests/cpp/vorn_before/segment_index.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/bases.h"
#include "tests/cpp/vorn_before/packed_bases.h"

namespace obel::vorn_before {

namespace {

// Every argument check, in the order callers see them, before anything is
// scanned or reserved; returns k so the constructor can run it first.
int checked_k(const std::vector<std::string>& seqs, const std::vector<int32_t>& groups, int k) {
    // 12 to 31, not the prefilter's 32: see common/k_dispatch.h.
    if (k < 12 || k > 31) throw std::invalid_argument("k must be between 12 and 31");
    if (seqs.size() != groups.size()) throw std::invalid_argument("seqs and groups must be the same length");
    if (seqs.size() > kMaxTargets) throw std::invalid_argument("at most 65535 targets");
    // Selection keeps per-group state indexed by group; a negative group
    // could only be dropped silently, so it is refused up front.
    for (int32_t g : groups)
        if (g < 0) throw std::invalid_argument("groups must be non-negative");
    // All lengths before the pairs are reserved: an over-long target must
    // report itself, not surface as an allocation failure.
    for (const auto& s : seqs)
        if (s.size() > kMaxTargetLength) throw std::invalid_argument("target longer than 65535 nt");
    return k;
}

struct CodePosting {
    uint64_t code;
    uint64_t order;  // left class in the high half, posting in the low
};

}  // namespace

SegmentIndex::SegmentIndex(std::vector<std::string> seqs, std::vector<int32_t> groups, int k)
    : k_(checked_k(seqs, groups, k)),
      code_mask_(kmer_mask(k)),
      seqs_(std::move(seqs)),
      groups_(std::move(groups)),
      keys_(k) {
    // 64-bit so that group 2^31 - 1 gives 2^31 rather than overflowing.
    for (int32_t g : groups_) n_groups_ = std::max<int64_t>(n_groups_, int64_t{g} + 1);

    std::vector<int32_t> distinct(groups_);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    n_distinct_groups_ = distinct.size();
    group_rank_.resize(groups_.size());
    for (size_t t = 0; t < groups_.size(); ++t)
        group_rank_[t] = static_cast<uint32_t>(
            std::lower_bound(distinct.begin(), distinct.end(), groups_[t]) - distinct.begin());

    size_t windows = 0;  // an upper bound on the pairs: exact when targets are pure ACGT
    for (const auto& s : seqs_)
        if (s.size() >= static_cast<size_t>(k_)) windows += s.size() - k_ + 1;

    std::vector<CodePosting> pairs;
    pairs.reserve(windows);
    for (size_t t = 0; t < seqs_.size(); ++t) {
        const std::string& s = seqs_[t];
        scan_kmers(s.data(), s.size(), k_, code_mask_, [&](uint64_t code, size_t pos) {
            const int left = pos == 0 ? -1 : kBaseCode[static_cast<unsigned char>(s[pos - 1])];
            const uint64_t cls = left < 0 ? kNoLeft : static_cast<uint64_t>(left);
            pairs.push_back({code, cls << 32 | (t << 16 | pos)});
        });
    }
    std::sort(pairs.begin(), pairs.end(), [](const CodePosting& a, const CodePosting& b) {
        return a.code != b.code ? a.code < b.code : a.order < b.order;
    });

    size_t n_keys = 0;
    for (size_t i = 0; i < pairs.size(); ++i) n_keys += i == 0 || pairs[i].code != pairs[i - 1].code;
    std::vector<uint64_t> keys;
    keys.reserve(n_keys);
    postings_.reserve(pairs.size());
    offsets_.reserve(kLeftClasses * n_keys + 1);
    for (size_t i = 0; i < pairs.size();) {
        const uint64_t code = pairs[i].code;
        keys.push_back(code);
        for (uint64_t cls = 0; cls < kLeftClasses; ++cls) {
            offsets_.push_back(static_cast<uint32_t>(postings_.size()));
            for (; i < pairs.size() && pairs[i].code == code && pairs[i].order >> 32 == cls; ++i)
                postings_.push_back(static_cast<uint32_t>(pairs[i].order));
        }
    }
    offsets_.push_back(static_cast<uint32_t>(postings_.size()));
    std::vector<CodePosting>().swap(pairs);
    offsets_.shrink_to_fit();
    postings_.shrink_to_fit();
    keys_.assign(std::move(keys));  // trims the keys and fills the prefix bitmap
    build_strand_filter();
    fill_target_chunks();
}

void SegmentIndex::fill_target_chunks() {
    lengths_.resize(seqs_.size());
    chunks_at_.resize(seqs_.size());
    size_t words = 0;
    for (size_t t = 0; t < seqs_.size(); ++t) {
        lengths_[t] = static_cast<uint32_t>(seqs_[t].size());
        chunks_at_[t] = words;
        words += seqs_[t].size();
    }
    chunks_.resize(words);
    for (size_t t = 0; t < seqs_.size(); ++t) fill_chunks(seqs_[t].data(), seqs_[t].size(), chunks_.data() + chunks_at_[t]);
}

void SegmentIndex::build_strand_filter() {
    // At least 16 bits per key and strand keep the filter at most ~6 % full;
    // an index too large for that relies on the prefix bitmap alone.
    const uint64_t bits = uint64_t{1} << (2 * kStrandFilterBases);
    if (bits < 32 * static_cast<uint64_t>(keys_.size())) return;
    strand_filter_ = BitArray(bits);
    const int shift = 2 * (k_ - kStrandFilterBases);
    for (uint64_t c : keys_.codes()) {
        const uint64_t p = std::min(c, revcomp_code(c, k_)) >> shift;
        strand_filter_.set(p);
    }
}

}  // namespace obel::vorn_before
