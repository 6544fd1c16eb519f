// The seeds of one strand, counted per distinct seed key. Sorting the whole
// seed list and walking its runs gives, per (target, diagonal), the number
// of seeds on it; counting the keys in a hash table as they are generated
// and sorting only the distinct ones gives the same runs in the same order.
// A receptor read carries a few hundred seeds on a handful of diagonals, so
// this replaces a sort of hundreds of keys by one of a few.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace obel::vorn {

class SeedCounts {
public:
    struct Entry {
        uint64_t key;
        uint32_t count;  // saturates: only "at least 3" is ever asked
        uint32_t slot;   // where the key sits in the table, to clear it
    };

    SeedCounts() : slots_(kMinSlots, 0), shift_(64 - kMinBits) {}

    // Forgets every key; the capacity stays for the next strand.
    void clear() {
        for (const Entry& e : entries_) slots_[e.slot] = 0;
        entries_.clear();
    }

    void add(uint64_t key) {
        size_t s = slot_of(key);
        for (;;) {
            const uint32_t i = slots_[s];
            if (i == 0) break;
            Entry& e = entries_[i - 1];
            if (e.key == key) {
                e.count += e.count != UINT32_MAX;
                return;
            }
            s = (s + 1) & (slots_.size() - 1);
        }
        if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();  // indexes are 32-bit
        entries_.push_back(Entry{key, 1, static_cast<uint32_t>(s)});
        slots_[s] = static_cast<uint32_t>(entries_.size());
        if (2 * entries_.size() > slots_.size()) grow();  // at most half full: short probes
    }

    bool empty() const { return entries_.empty(); }

    // The distinct keys in ascending order, each with its seed count. After
    // this, add() must not be called before clear().
    const std::vector<Entry>& sorted() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return entries_;
    }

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
    int shift_;                    // 64 - log2(slots): the multiplicative hash keeps the top bits
};

}  // namespace obel::vorn
