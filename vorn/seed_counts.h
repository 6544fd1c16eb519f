// The seeds of one strand, counted per distinct seed key. Sorting the whole
// seed list and walking its runs gives, per (target, diagonal), the number
// of seeds on it; counting the keys as they are generated and ordering only
// the distinct ones gives the same runs in the same order. A receptor read
// carries hundreds of seeds on a hundred or more diagonals of near-identical
// targets, most of them one or two per target. Mapping needs each target's
// diagonals together and in key order, but not the targets in order, so
// each target's keys are kept together as they arrive and only its own few
// are sorted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace obel::vorn {

// Counts of the keys of targets with many diagonals (repeats): a hash
// table, each target's keys chained in arrival order.
class KeyCounts {
public:
    struct Entry {
        uint64_t key;
        uint64_t mask;   // the family members seeded on the key (see SegmentIndex::has_families)
        uint32_t count;  // saturates: only "at least 3" is ever asked
        uint32_t slot;   // where the key sits in the table, to clear it
        uint32_t next;   // 1 + the target's next key in arrival order; 0 ends the chain
    };

    KeyCounts() : slots_(kMinSlots, 0), shift_(64 - kMinBits) {}

    // Forgets every key; the capacity stays for the next strand.
    void clear() {
        for (const Entry& e : entries_) slots_[e.slot] = 0;
        entries_.clear();
        if (++stamp_ == 0) {  // after 2^32 strands: forget every old stamp once
            std::fill(head_.begin(), head_.end(), 0);
            stamp_ = 1;
        }
    }

    void add(uint64_t key, uint32_t seeds, uint64_t mask) {
        size_t s = slot_of(key);
        for (;;) {
            const uint32_t i = slots_[s];
            if (i == 0) break;
            Entry& e = entries_[i - 1];
            if (e.key == key) {
                e.count = seeds > UINT32_MAX - e.count ? UINT32_MAX : e.count + seeds;
                e.mask |= mask;
                return;
            }
            s = (s + 1) & (slots_.size() - 1);
        }
        if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();  // indexes are 32-bit
        const size_t t = static_cast<size_t>(key >> 32);
        if (t >= head_.size()) head_.resize(t + 1, 0);
        const uint32_t next = head_[t] >> 32 == stamp_ ? static_cast<uint32_t>(head_[t]) : 0;
        entries_.push_back(Entry{key, mask, seeds, static_cast<uint32_t>(s), next});
        const uint32_t at = static_cast<uint32_t>(entries_.size());
        head_[t] = uint64_t{stamp_} << 32 | at;
        slots_[s] = at;
        if (2 * entries_.size() > slots_.size()) grow();  // at most half full: short probes
    }

    bool empty() const { return entries_.empty(); }

    // The distinct keys in arrival order, each with its seed count.
    const std::vector<Entry>& entries() const { return entries_; }
    // 1 + the newest key of the target's chain (the rest follow through
    // Entry::next), or 0 when the target has no key.
    uint32_t chain(size_t t) const { return head_[t] >> 32 == stamp_ ? static_cast<uint32_t>(head_[t]) : 0; }

private:
    static constexpr int kMinBits = 8;
    static constexpr size_t kMinSlots = size_t{1} << kMinBits;

    size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_); }

    void grow() {
        std::vector<uint32_t> wider(slots_.size() * 2, 0);
        slots_.swap(wider);
        --shift_;
        for (size_t i = 0; i < entries_.size(); ++i) {
            size_t s = slot_of(entries_[i].key);
            while (slots_[s]) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = static_cast<uint32_t>(i + 1);
            entries_[i].slot = static_cast<uint32_t>(s);
        }
    }

    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // 1 + index into entries_; 0 is empty
    std::vector<uint64_t> head_;   // per target: stamp << 32 | 1 + its newest entry
    uint32_t stamp_ = 1;
    int shift_;                    // 64 - log2(slots): the multiplicative hash keeps the top bits
};

// A target's few diagonals are kept in its own slot, found by its index
// without hashing, and listed from there; a target that gathers more than
// kInline diagonals moves them to the hash table of KeyCounts.
class SeedCounts {
public:
    static constexpr uint32_t kInline = 6;

    // Forgets every key; the capacity stays for the next strand.
    void clear() {
        touched_.clear();
        spilled_.clear();
        if (++stamp_ == 0) {  // after 2^32 strands: forget every old stamp once
            for (auto& sl : slots_) sl.stamp = 0;
            stamp_ = 1;
        }
    }

    // Every seed of a read passes here: the common case, a target already
    // met on a diagonal already held inline, is kept small enough to be
    // inlined into the seeding loop; the rest is out of line.
    void add(uint64_t key, uint32_t seeds, uint64_t mask) {
        const size_t t = static_cast<size_t>(key >> 32);
        if (t < slots_.size()) {
            Slot& sl = slots_[t];
            if (sl.stamp == stamp_ && sl.n != kSpilled) {
                const uint32_t w = static_cast<uint32_t>(key);
                for (uint32_t i = 0; i < sl.n; ++i) {
                    if (sl.wrapped[i] == w) {
                        sl.count[i] = seeds > UINT32_MAX - sl.count[i] ? UINT32_MAX : sl.count[i] + seeds;
                        sl.mask[i] |= mask;
                        return;
                    }
                }
            }
        }
        add_slow(key, seeds, mask);
    }

    bool empty() const { return touched_.empty(); }

    // Calls fn(t, wrapped, count, mask) for every key, a target's keys together
    // (in no particular order), the targets in the order of their first keys.
    template <class Fn>
    void for_each(Fn&& fn) {
        for (uint32_t t : touched_) {
            const Slot& sl = slots_[t];
            if (sl.n != kSpilled) {
                for (uint32_t i = 0; i < sl.n; ++i) fn(t, sl.wrapped[i], sl.count[i], sl.mask[i]);
                continue;
            }
            const std::vector<KeyCounts::Entry>& entries = spilled_.entries();
            for (uint32_t at = spilled_.chain(t); at; at = entries[at - 1].next) {
                const KeyCounts::Entry& e = entries[at - 1];
                fn(t, static_cast<uint32_t>(e.key), e.count, e.mask);
            }
        }
    }

private:
    static constexpr uint32_t kSpilled = ~uint32_t{0};

    __attribute__((noinline)) void add_slow(uint64_t key, uint32_t seeds, uint64_t mask) {
        const size_t t = static_cast<size_t>(key >> 32);
        if (t >= slots_.size()) slots_.resize(t + 1);
        Slot& sl = slots_[t];
        if (sl.stamp != stamp_) {
            sl.stamp = stamp_;
            sl.n = 0;
            touched_.push_back(static_cast<uint32_t>(t));
        }
        if (sl.n == kSpilled) {
            spilled_.add(key, seeds, mask);
            return;
        }
        // add searched the inline keys already: the key is new to the slot.
        const uint32_t w = static_cast<uint32_t>(key);
        if (sl.n < kInline) {
            sl.wrapped[sl.n] = w;
            sl.count[sl.n] = seeds;
            sl.mask[sl.n] = mask;
            ++sl.n;
            return;
        }
        for (uint32_t i = 0; i < kInline; ++i) spilled_.add((key >> 32) << 32 | sl.wrapped[i], sl.count[i], sl.mask[i]);
        spilled_.add(key, seeds, mask);
        sl.n = kSpilled;
    }

    struct Slot {
        uint32_t stamp = 0;
        uint32_t n = 0;                // keys held below, or kSpilled
        uint32_t wrapped[kInline];     // low halves of the keys
        uint32_t count[kInline];       // saturating, as in KeyCounts
        uint64_t mask[kInline];
    };

    std::vector<Slot> slots_;          // by target
    std::vector<uint32_t> touched_;    // targets with keys, in order of their first
    KeyCounts spilled_;
    uint32_t stamp_ = 1;
};

}  // namespace obel::vorn
