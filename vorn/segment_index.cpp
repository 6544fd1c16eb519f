#include "vorn/segment_index.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/bases.h"
#include "common/radix_sort.h"
#include "vorn/packed_bases.h"

namespace obel::vorn {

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
      groups_(std::move(groups)) {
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
    // By code, then order. The pairs came in ascending posting (target,
    // then position), the low half of order: stable passes by the left
    // class and then by the code leave them in that order.
    if (pairs.size() < kRadixFrom) {
        std::sort(pairs.begin(), pairs.end(), [](const CodePosting& a, const CodePosting& b) {
            return a.code != b.code ? a.code < b.code : a.order < b.order;
        });
    } else {
        std::vector<CodePosting> spare;
        radix_sort_by(pairs, 3, [](const CodePosting& p) { return p.order >> 32; }, spare);
        radix_sort_by(pairs, static_cast<unsigned>(2 * k_), [](const CodePosting& p) { return p.code; }, spare);
    }

    // Distinct keys: where each one's pairs start, and its first occurrence.
    struct KeyRun {
        uint32_t first;  // least (target << 16 | position) among its postings
        size_t from;     // its pairs are pairs[from, next key's from)
    };
    std::vector<KeyRun> runs;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].code != pairs[i - 1].code) runs.push_back(KeyRun{UINT32_MAX, i});
        runs.back().first = std::min(runs.back().first, static_cast<uint32_t>(pairs[i].order));
    }
    const size_t n_keys = runs.size();
    // Ranks in order of first occurrence: the windows of a read that follow
    // a target take ranks one after the other, so their rows and postings
    // lie one after the other too, which the processor's own prefetching
    // reads ahead.
    // (No two keys share a first posting: the order is total.)
    std::vector<uint32_t> by_first(n_keys);
    for (size_t r = 0; r < n_keys; ++r) by_first[r] = static_cast<uint32_t>(r);
    if (n_keys < kRadixFrom) {
        std::sort(by_first.begin(), by_first.end(),
                  [&](uint32_t x, uint32_t y) { return runs[x].first < runs[y].first; });
    } else {
        std::vector<uint32_t> spare;
        radix_sort_by(by_first, 32, [&](uint32_t r) { return uint64_t{runs[r].first}; }, spare);
    }

    std::vector<uint64_t> keys(n_keys);  // by rank
    postings_.reserve(pairs.size());
    after_.reserve(pairs.size());
    rows_.assign(kRowWords * n_keys + kRowWords, 0);
    rows_at_ = (kRowWords - (reinterpret_cast<uintptr_t>(rows_.data()) / sizeof(uint32_t)) % kRowWords) % kRowWords;
    auto after_base = [&](const std::string& s, size_t at) -> uint8_t {
        const int b = at < s.size() ? kBaseCode[static_cast<unsigned char>(s[at])] : -1;
        return b < 0 ? 0 : static_cast<uint8_t>(kAfterValid | b);
    };
    for (size_t r = 0; r < n_keys; ++r) {
        const size_t from = runs[by_first[r]].from;
        const uint64_t code = pairs[from].code;
        keys[r] = code;
        uint32_t* row = rows_.data() + rows_at_ + kRowWords * r;
        size_t i = from;
        for (uint64_t cls = 0; cls < kLeftClasses; ++cls) {
            row[cls] = static_cast<uint32_t>(postings_.size());
            for (; i < pairs.size() && pairs[i].code == code && pairs[i].order >> 32 == cls; ++i) {
                const uint32_t posting = static_cast<uint32_t>(pairs[i].order);
                postings_.push_back(posting);
                const std::string& s = seqs_[posting >> 16];
                const size_t at = (posting & 0xFFFF) + static_cast<size_t>(k_);
                const uint8_t first = after_base(s, at);
                after_.push_back(static_cast<uint8_t>(first | (first ? after_base(s, at + 1) << 3 : 0)));
            }
        }
        row[kLeftClasses] = static_cast<uint32_t>(postings_.size());
    }
    std::vector<CodePosting>().swap(pairs);
    postings_.shrink_to_fit();
    after_.shrink_to_fit();
    n_keys_ = n_keys;
    strand_keys_ = StrandKeys(keys, k_);
    // The links: the rank of every code one base on in either direction,
    // and of the reverse complement.
    const int front = 2 * (k_ - 1);
    auto rank_of = [&](uint64_t code) {
        uint32_t rank = StrandKeys::kAbsent, rc_rank = StrandKeys::kAbsent;
        strand_keys_.probe(code, revcomp_code(code, k_), rank, rc_rank);
        return rank;
    };
    for (size_t r = 0; r < n_keys; ++r) {
        uint32_t* row = rows_.data() + rows_at_ + kRowWords * r;
        for (uint64_t b = 0; b < 4; ++b) {
            row[kNext + b] = rank_of((keys[r] << 2 | b) & code_mask_);
            row[kPrevious + b] = rank_of(b << front | keys[r] >> 2);
        }
        row[kReverse] = rank_of(revcomp_code(keys[r], k_));
    }
    build_strand_filter(keys);
    fill_packed_targets();
}

void SegmentIndex::fill_packed_targets() {
    lengths_.resize(seqs_.size());
    packed_at_.resize(seqs_.size());
    size_t words = 0;
    for (size_t t = 0; t < seqs_.size(); ++t) {
        lengths_[t] = static_cast<uint32_t>(seqs_[t].size());
        packed_at_[t] = words;
        words += packed_words(seqs_[t].size());
    }
    packed_.resize(words);
    plain_.resize(seqs_.size());
    for (size_t t = 0; t < seqs_.size(); ++t) {
        fill_packed(seqs_[t].data(), seqs_[t].size(), packed_.data() + packed_at_[t]);
        plain_[t] = plain_bases(seqs_[t].data(), seqs_[t].size());
    }
}

void SegmentIndex::build_strand_filter(const std::vector<uint64_t>& keys) {
    // At least 16 bits per key and strand keep the filter at most ~6 % full;
    // an index too large for that probes the key table for every window.
    const uint64_t bits = uint64_t{1} << (2 * kStrandFilterBases);
    if (bits < 32 * static_cast<uint64_t>(keys.size())) return;
    strand_filter_ = BitArray(bits);
    code_filter_ = BitArray(uint64_t{1} << kCodeFilterBits);
    const int shift = 2 * (k_ - kStrandFilterBases);
    for (uint64_t c : keys) {
        const uint64_t canonical = std::min(c, revcomp_code(c, k_));
        strand_filter_.set(canonical >> shift);
        code_filter_.set(code_filter_bit(canonical));
    }
}

}  // namespace obel::vorn
