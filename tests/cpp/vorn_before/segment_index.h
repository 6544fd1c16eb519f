// The segment mapper's k-mer index: every k-mer occurrence of the forward
// strand of each target, as 32-bit postings grouped under sorted distinct
// codes, and every target's 32-base chunks for bounding scores. Built
// once by the constructor and only read afterwards, so any number of mapping
// threads may share it without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bit_array.h"
#include "common/code_index.h"

namespace obel::vorn_before {

// Posting: target index in the high 16 bits, 0-based position of the k-mer's
// first base in the low 16. Both limits of 65535 come from this packing.
inline constexpr size_t kMaxTargets = 65535;
inline constexpr size_t kMaxTargetLength = 65535;

// Left class of a posting: the code of the base before the k-mer, or
// kNoLeft at a target start or after an invalid byte. A read window whose
// previous window was valid with left base a re-finds, under class a, only
// seeds it already met one window earlier on the same diagonal; near-
// identical alleles put most postings of a k-mer under one class, so the
// mapper skips that class and touches each run of seeds once.
inline constexpr int kNoLeft = 4;
inline constexpr int kLeftClasses = 5;


class SegmentIndex {
public:
    // Throws std::invalid_argument, checked in this order: "k must be between
    // 12 and 31", "seqs and groups must be the same length", "at most 65535
    // targets", "groups must be non-negative", "target longer than 65535 nt"
    // (the first such target). std::bad_alloc when memory runs out.
    SegmentIndex(std::vector<std::string> seqs, std::vector<int32_t> groups, int k);

    int k() const { return k_; }
    uint64_t code_mask() const { return code_mask_; }
    int64_t n_groups() const { return n_groups_; }     // 1 + largest group; 2^31 for group 2^31 - 1

    size_t size() const { return keys_.size(); }         // distinct indexed k-mers
    size_t postings_count() const { return postings_.size(); }

    // Postings of `code`, or false: ascending left class, then target, then
    // position. The prefix bitmap rejects most absent codes with one probe.
    bool lookup(uint64_t code, const uint32_t*& begin, const uint32_t*& end) const {
        const size_t rank = keys_.find(code);
        if (rank == CodeIndex::npos) return false;
        begin = postings_.data() + offsets_[kLeftClasses * rank];
        end = postings_.data() + offsets_[kLeftClasses * (rank + 1)];
        return true;
    }
    // Class boundaries of `code` with k fixed at compile time (K must equal
    // k()), or nullptr: class c holds postings()[b[c], b[c + 1]) for the
    // returned b, c from 0 to kLeftClasses - 1.
    template <int K>
    const uint32_t* classes_k(uint64_t code) const {
        const size_t rank = keys_.find_k<K>(code);
        return rank == CodeIndex::npos ? nullptr : offsets_.data() + kLeftClasses * rank;
    }
    const uint32_t* postings() const { return postings_.data(); }

    // Strand filter: false proves that neither a code nor its reverse
    // complement is indexed, given the smaller of the two. A read is probed
    // on both strands at every position; one probe of a filter small enough
    // to stay in a core's cache answers both for most absent k-mers, where
    // the 2 MiB prefix bitmap, nearly empty for a few hundred targets, would
    // miss the cache twice.
    static constexpr int kStrandFilterBases = 11;  // 2^22 bits, 512 KiB
    bool has_strand_filter() const { return !strand_filter_.empty(); }
    template <int K>
    bool strand_filter_may_hold(uint64_t canonical) const {
        return strand_filter_.test(canonical >> (2 * (K - kStrandFilterBases)));
    }

    size_t n_targets() const { return seqs_.size(); }
    const std::string& seq(size_t t) const { return seqs_[t]; }
    size_t length(size_t t) const { return lengths_[t]; }
    // The target's chunk array (see packed_bases.h): length(t) words.
    const uint64_t* chunks(size_t t) const { return chunks_.data() + chunks_at_[t]; }
    int32_t group(size_t t) const { return groups_[t]; }
    // Rank of the target's group among the distinct group values: selection
    // needs only group equality, and ranks stay below the target count
    // however large or sparse the group values are.
    uint32_t group_rank(size_t t) const { return group_rank_[t]; }
    size_t distinct_groups() const { return n_distinct_groups_; }

private:
    void build_strand_filter();
    void fill_target_chunks();

    int k_;
    uint64_t code_mask_;
    int64_t n_groups_ = 0;
    std::vector<std::string> seqs_;
    std::vector<int32_t> groups_;
    std::vector<uint32_t> group_rank_;
    size_t n_distinct_groups_ = 0;
    CodeIndex keys_;                 // sorted distinct codes + 12-base prefix bitmap
    BitArray strand_filter_;         // empty when too many keys for it to filter
    std::vector<uint32_t> offsets_;  // kLeftClasses per key, then the end
    std::vector<uint32_t> postings_;
    std::vector<uint32_t> lengths_;
    std::vector<uint64_t> chunks_;   // every target's chunk array, one after the other
    std::vector<size_t> chunks_at_;
};

}  // namespace obel::vorn_before
