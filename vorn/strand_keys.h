// Rank of an indexed k-mer code, for both strands of a read window at once.
// Seeding looks up every window's code and its reverse complement. Keyed
// by the smaller of the two (the canonical code), one open-addressing slot
// holds the ranks of both, so one probe, mostly one cache line, answers
// for both strands: a sorted code array behind a prefix bitmap costs a
// bitmap probe, a bucket and a search per strand, each a likely miss once
// the index outgrows the core's cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bases.h"

namespace obel::vorn {

class StrandKeys {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    struct Slot {
        uint64_t canonical;  // kEmpty marks a free slot
        uint32_t rank[2];    // of the canonical code, of its reverse complement; kAbsent when not indexed
    };

    StrandKeys() = default;

    // `keys`: the index's distinct codes, strictly ascending; rank = position.
    StrandKeys(const std::vector<uint64_t>& keys, int k) {
        size_t slots = 16;
        shift_ = 60;
        // At most 3/4 full: linear probes stay short and mostly in one line.
        while (slots / 4 * 3 < keys.size()) {
            slots *= 2;
            --shift_;
        }
        slots_.assign(slots, Slot{kEmpty, {kAbsent, kAbsent}});
        mask_ = slots - 1;
        for (size_t r = 0; r < keys.size(); ++r) {
            const uint64_t code = keys[r];
            const uint64_t rc = revcomp_code(code, k);
            const uint64_t canonical = code < rc ? code : rc;
            Slot& s = slots_[find(canonical)];
            s.canonical = canonical;
            // A palindrome is its own reverse complement: both ranks are its own.
            if (code == canonical) s.rank[0] = static_cast<uint32_t>(r);
            if (rc == canonical) s.rank[1] = static_cast<uint32_t>(r);
        }
    }

    // Where the probe for `canonical` starts: prefetch it ahead of probe().
    const Slot* home(uint64_t canonical) const { return slots_.data() + slot_of(canonical); }

    // Ranks of `code` and of `rcode`, its reverse complement (kAbsent when not
    // indexed); false when neither is.
    bool probe(uint64_t code, uint64_t rcode, uint32_t& code_rank, uint32_t& rcode_rank) const {
        const bool forward = code <= rcode;
        const uint64_t canonical = forward ? code : rcode;
        const Slot& s = slots_[find(canonical)];
        if (s.canonical != canonical) return false;
        code_rank = s.rank[forward ? 0 : 1];
        rcode_rank = s.rank[forward ? 1 : 0];
        return true;
    }

    size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    // No k-mer code of k <= 31 has its top bits set.
    static constexpr uint64_t kEmpty = ~uint64_t{0};

    size_t slot_of(uint64_t canonical) const {
        return static_cast<size_t>((canonical * 0x9E3779B97F4A7C15ULL) >> shift_);  // the product's top bits
    }
    // The slot holding `canonical`, or the free slot that ends its probe.
    size_t find(uint64_t canonical) const {
        size_t i = slot_of(canonical);
        while (slots_[i].canonical != canonical && slots_[i].canonical != kEmpty) i = (i + 1) & mask_;
        return i;
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;  // 64 - log2(slots)
};

}  // namespace obel::vorn
