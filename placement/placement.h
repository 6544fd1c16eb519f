// Best ungapped placements of a set of short alleles (D, J) on one stretch
// of a read, in one call: the annotation places every D allele between V
// and J, and every J allele after a V that the mapper gave no J.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace obel::placement {

struct Placement {
    int32_t allele;    // index into the allele list
    int32_t score;     // +1 per identical byte (case folded), -1 otherwise
    int32_t i_start;   // 0-based inclusive offsets in the stretch
    int32_t i_end;
    int32_t d_start;   // 0-based inclusive offsets in the allele
    int32_t d_end;
};

struct PlaceParams {
    int32_t min_score = 1;         // below 1 counts as 1: a placement needs a match
    // End rule, off when negative: the placement must end within
    // `stretch_end_slack` bytes of the stretch's end or within
    // `allele_end_slack` bytes of the allele's end.
    int32_t stretch_end_slack = -1;
    int32_t allele_end_slack = -1;
};

// Every allele whose best placement scores the highest of all (at least
// min_score) and passes the end rule, in allele order. Each allele's
// placement is exactly the one a lone search of that allele finds: every
// diagonal from the allele's last byte over the stretch's first up to its
// first byte over the stretch's last, a running score that restarts after
// falling to 0 or below, and only a strictly higher score replacing the
// best, so the lowest diagonal and then the earliest end win ties.
std::vector<Placement> place_best(std::string_view stretch, const std::vector<std::string_view>& alleles,
                                  const PlaceParams& params);

// How the per-diagonal scores are computed; all give the same placements.
// The vector kernels run where the processor has them (checked at run
// time, so one build serves every x86-64).
enum class Kernel { Portable, Sse2, Avx2 };
bool kernel_available(Kernel kernel);
Kernel best_kernel();

// An allele set prepared once (case folded, in one buffer) for many
// place_best calls: the annotation places the same D and J sets on every
// read.
class PlaceIndex {
public:
    explicit PlaceIndex(const std::vector<std::string_view>& alleles);
    std::vector<Placement> place_best(std::string_view stretch, const PlaceParams& params) const {
        return place_best(stretch, params, best_kernel());
    }
    // With a chosen kernel, which must be available.
    std::vector<Placement> place_best(std::string_view stretch, const PlaceParams& params, Kernel kernel) const;
    size_t size() const { return offsets_.size(); }

private:
    std::string folded_;
    std::vector<size_t> offsets_;
    std::vector<int32_t> lengths_;
    int32_t longest_ = 0;
};

// Best ungapped segment of each (allele, diagonal) pair on one read: the
// maximal-sum run of +match/mismatch columns over the whole overlap of the
// diagonal (read offset = allele offset + diag), with no drop-off, so a
// heavily mutated V is followed to its ends as long as its running score
// recovers. The earliest segment wins ties. Score 0 and offsets -1 when the
// diagonal has no overlap or no matching byte.
struct Segment {
    int32_t score;
    int32_t q_start;   // 0-based inclusive read offsets
    int32_t q_end;
};
std::vector<Segment> diagonal_segments(std::string_view read, const std::vector<std::string_view>& alleles,
                                       const std::vector<int64_t>& diags, int32_t match, int32_t mismatch);

}  // namespace obel::placement

namespace obel::placement {

// Spaced-seed index of a set of alleles, both strands: a second way to find
// an allele's diagonal on a read that keeps too few exact k-mers. A spaced
// seed (weight w over a longer span) survives scattered point mutations
// that break every contiguous k-mer of the same weight, and its hits on
// neighbouring positions are far less correlated, so a read mutated at one
// base in five still shows two seeds on its allele's diagonal.
struct SeedHit {
    int32_t allele;    // index into the allele list
    int32_t strand;    // 0: the read as given, 1: its reverse complement
    int64_t diag;      // oriented read offset minus allele offset, 0-based
    int32_t seeds;     // seed matches on that diagonal
};

// Sorts the seed keys of one read ((allele * 2 + strand) << 32 | the
// diagonal's biased value) ascending, as std::sort would, by counting where
// they are dense; exposed for testing against std::sort.
void sort_seed_keys(std::vector<uint64_t>& keys);

// How seed keys are made from a read; both give the same keys. The BMI2
// scan (bit gather in one instruction, bases packed 16 at a time) runs
// where the processor has it, checked at run time.
enum class SeedScan { Portable, Bmi2 };
bool seed_scan_available(SeedScan scan);
SeedScan best_seed_scan();

class SeedIndex {
public:
    // `mask`: '1' where a base counts, '0' where it does not; starts and
    // ends with '1', weight 1 to 14 (one bit per key: 4^weight bits),
    // span at most 32.
    SeedIndex(const std::vector<std::string_view>& alleles, std::string_view mask);
    // Each allele's diagonal with the most seed matches on each strand (the
    // lowest diagonal of those tied), where it has at least `min_seeds`;
    // best first (most seeds, then allele, then strand).
    std::vector<SeedHit> diagonals(std::string_view read, int32_t min_seeds) const {
        return diagonals(read, min_seeds, best_seed_scan());
    }
    // With a chosen scan, which must be available.
    std::vector<SeedHit> diagonals(std::string_view read, int32_t min_seeds, SeedScan scan) const;
    // Whether any (allele, strand, diagonal) has `min_seeds` seed matches:
    // the same test as diagonals(), without building the list.
    bool passes(std::string_view read, int32_t min_seeds) const;
    // The same, with the caller's buffer for the seed matches: a batch of
    // reads reuses one.
    bool passes(std::string_view read, int32_t min_seeds, std::vector<uint64_t>& found) const {
        return passes(read, min_seeds, found, best_seed_scan());
    }
    bool passes(std::string_view read, int32_t min_seeds, std::vector<uint64_t>& found, SeedScan scan) const;
    size_t span() const { return offsets_.empty() ? 0 : static_cast<size_t>(offsets_.back()) + 1; }

private:
    // (allele * 2 + strand, diagonal) of every seed match, packed.
    void collect(std::string_view read, std::vector<uint64_t>& out, SeedScan scan) const;
    // The scan behind collect (min_seeds 0) and passes (min_seeds 1 or
    // more: `out` is then scratch, and the scan stops once it passes).
    bool scan_into(std::string_view read, std::vector<uint64_t>& out, SeedScan scan, int32_t min_seeds) const;
    // sink(keys, seed starts, n) for the starts whose counted positions are
    // all bases, a block at a time, until it returns false.
    template <class F>
    void each_key(std::string_view s, F&& f) const;
    friend class SeedSink;

    // A key holds the counted bases in seed order, the first lowest, two
    // bits each (A 0, C 1, T 2, G 3: bits 1 and 2 of the ASCII letter in
    // either case). A read's window of span bases, packed the same way,
    // gives its key by gathering `gather_`'s bits.
    uint64_t gather_ = 0;
    // The same gather as runs of counted offsets, for processors without
    // a bit-gather instruction.
    struct Group {
        unsigned shift;    // the run's first base in the window, times 2
        uint64_t bits;     // the run's mask once shifted down
        unsigned out;      // where the run goes in the key
    };
    std::vector<Group> groups_;
    uint32_t counted_ = 0;   // bit o set for each counted offset o
    std::vector<int32_t> offsets_;
    std::vector<uint64_t> present_;   // one bit per key
    // Set bits of `present_` before each of its words: a present key's
    // rank numbers its run of matches directly, with no search.
    std::vector<uint32_t> rank_;
    // One bit per run of keys sharing their top 20 bits (128 KiB for
    // weight 11): small enough to stay in the second-level cache, it turns
    // most keys of a random read away before `present_`, which does not.
    unsigned near_shift_ = 0;
    std::vector<uint64_t> near_;
    // Where each present key's matches start in `matches_` (by rank; one
    // more at the end).
    std::vector<uint32_t> first_;
    // Each seed of the alleles as the packed match it gives at read offset
    // 0 (forward strand) or read length 0 (reverse strand, bit 32 set): a
    // match is this plus the seed start, or plus the read length minus the
    // seed start.
    std::vector<uint64_t> matches_;
    bool default_shape_ = false;   // the mask is the annotation's: keys come from a fixed gather
};

}  // namespace obel::placement
