// The segment mapper's k-mer index: every k-mer occurrence of the forward
// strand of each target, as 32-bit postings grouped under their distinct
// codes, a table from code to rank and a row of offsets and links per rank,
// and every target's bases packed for bounding scores. Built
// once by the constructor and only read afterwards, so any number of mapping
// threads may share it without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bit_array.h"
#include "vorn/packed_bases.h"
#include "vorn/strand_keys.h"

namespace obel::vorn {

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

    size_t size() const { return n_keys_; }  // distinct indexed k-mers
    size_t postings_count() const { return n_target_postings_; }  // (k-mer, target position) entries

    // Allele families. The alleles of one gene are near-identical and lie
    // in one frame, so a read seeds all of them at the same places, and
    // nearly always all of them or none are far from the read's best. Each
    // target belongs to one family (most to a family of their own); a
    // family's members are plain targets of one group, placed at offsets in
    // the family's columns (a member's base p is column p + its offset).
    // With families, the postings below are (family, column) pairs in
    // place of (target, position), each with the members holding that
    // k-mer there in its mask (bit i: member i), so a read's seeds are met
    // once per family; the family's consensus then bounds all its members
    // on a diagonal at once (see score_bounds.h).
    static constexpr size_t kMaxMembers = 64;
    struct Family {
        uint32_t group_rank;
        uint32_t width;         // columns
        uint32_t first_member;  // its members are member_target(first_member + i), i < n_members
        uint32_t n_members;
        uint32_t n_layers;      // most bases met at one column
        size_t packed_at;       // its layers, packed_words(width) words each
    };
    bool has_families() const { return !families_.empty(); }
    const Family& family(size_t f) const { return families_[f]; }
    uint32_t member_target(size_t i) const { return member_target_[i]; }
    uint32_t member_offset(size_t i) const { return member_offset_[i]; }
    // Layer i of a family, packed: at each column the i-th of the bases its
    // members hold there, or the first where they hold fewer. A read base
    // matches some member exactly where it matches some layer.
    const uint64_t* family_layer(const Family& f, size_t i) const {
        return family_packed_.data() + f.packed_at + i * packed_words(f.width);
    }
    // Per posting, with families: the members holding it.
    const uint64_t* posting_masks() const { return masks_.data(); }

    // Both strands' k-mers of a read window in one probe: see strand_keys.h.
    const StrandKeys& strand_keys() const { return strand_keys_; }
    // The row of the key of rank r, one cache line: its class boundaries
    // (class c holds postings()[row[c], row[c + 1]) for c from 0 to
    // kLeftClasses - 1; postings in ascending left class, then target, then
    // position) and its links, each a rank or StrandKeys::kAbsent: row[kNext
    // + b] is the key one base on (base b appended), row[kPrevious + b] the
    // key one base back (base b put in front), row[kReverse] the reverse
    // complement. A read window that follows an indexed one finds its ranks
    // through the links, without a probe of the key table.
    static constexpr size_t kRowWords = 16;
    static constexpr size_t kNext = kLeftClasses + 1;
    static constexpr size_t kPrevious = kNext + 4;
    static constexpr size_t kReverse = kPrevious + 4;
    const uint32_t* row(uint32_t rank) const { return rows_.data() + rows_at_ + kRowWords * rank; }
    const uint32_t* postings() const { return postings_.data(); }
    // Per posting, the two target bases after its k-mer, for the length of
    // a run of seeds: base j + 1 (j = 0, 1) at bits 3j to 3j + 2 as
    // kAfterValid | code, or 0 past the target's end or at a non-base.
    static constexpr uint8_t kAfterValid = 4;
    const uint8_t* after() const { return after_.data(); }

    // Strand filter: false proves that neither a code nor its reverse
    // complement is indexed, given the smaller of the two. Most windows of
    // a background read end at one probe of a filter dense enough to stay
    // in a core's cache, before the larger key table is touched.
    static constexpr int kStrandFilterBases = 11;  // 2^22 bits, 512 KiB
    bool has_strand_filter() const { return !strand_filter_.empty(); }
    template <int K>
    bool strand_filter_may_hold(uint64_t canonical) const {
        return strand_filter_.test(canonical >> (2 * (K - kStrandFilterBases)));
    }
    // The same proof from a bit per hashed code rather than per prefix, for
    // the windows of a receptor read that the links leave open: those that
    // cover a mutation share their prefix with an indexed k-mer about half
    // the time, and the prefix filter would send each of them on to a key
    // table probe that finds nothing. Present exactly when the prefix
    // filter is.
    // One bit in 8 at most (the prefix filter is built for up to 2^17
    // keys), and small enough to stay in a core's second-level cache.
    static constexpr int kCodeFilterBits = 20;  // 128 KiB
    bool code_filter_may_hold(uint64_t canonical) const { return code_filter_.test(code_filter_bit(canonical)); }
    void code_filter_prefetch(uint64_t canonical) const { code_filter_.prefetch(code_filter_bit(canonical)); }

    size_t n_targets() const { return seqs_.size(); }
    const std::string& seq(size_t t) const { return seqs_[t]; }
    size_t length(size_t t) const { return lengths_[t]; }
    // The target's bases packed (see packed_bases.h).
    const uint64_t* packed(size_t t) const { return packed_.data() + packed_at_[t]; }
    // Whether the packed bases are the target's bytes exactly: every byte
    // one of A C G T in upper case.
    bool plain(size_t t) const { return plain_[t] != 0; }
    int32_t group(size_t t) const { return groups_[t]; }
    // Rank of the target's group among the distinct group values: selection
    // needs only group equality, and ranks stay below the target count
    // however large or sparse the group values are.
    uint32_t group_rank(size_t t) const { return group_rank_[t]; }
    size_t distinct_groups() const { return n_distinct_groups_; }

private:
    // A multiplier other than the key table's, whose slot is the top bits
    // of its own product: the bit must not follow the slot.
    static uint64_t code_filter_bit(uint64_t canonical) {
        return (canonical * 0xC2B2AE3D27D4EB4FULL) >> (64 - kCodeFilterBits);
    }
    void build_strand_filter(const std::vector<uint64_t>& keys);
    void fill_packed_targets();
    // Places every target in a family; returns per target its family,
    // member index and offset, and fills the family tables when some
    // family has two members or more (else has_families() stays false).
    struct Placement {
        uint32_t family, member, offset;
    };
    std::vector<Placement> find_families();

    int k_;
    uint64_t code_mask_;
    int64_t n_groups_ = 0;
    std::vector<std::string> seqs_;
    std::vector<int32_t> groups_;
    std::vector<uint32_t> group_rank_;
    size_t n_distinct_groups_ = 0;
    size_t n_keys_ = 0;
    StrandKeys strand_keys_;         // code -> rank, both strands at once
    BitArray strand_filter_;         // empty when too many keys for it to filter
    BitArray code_filter_;           // empty exactly when strand_filter_ is
    std::vector<uint32_t> rows_;     // kRowWords per key, from rows_at_ (aligned to a cache line)
    size_t rows_at_ = 0;
    std::vector<uint32_t> postings_;
    std::vector<uint8_t> after_;     // one per posting
    std::vector<uint64_t> masks_;    // one per posting, with families
    size_t n_target_postings_ = 0;
    std::vector<Family> families_;   // empty when every target is alone
    std::vector<uint32_t> member_target_;
    std::vector<uint32_t> member_offset_;
    std::vector<uint64_t> family_packed_;
    std::vector<uint32_t> lengths_;
    std::vector<uint64_t> packed_;   // every target's packed bases, one after the other
    std::vector<size_t> packed_at_;
    std::vector<uint8_t> plain_;
};

}  // namespace obel::vorn
