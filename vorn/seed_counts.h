// The seeds of one strand, counted per distinct seed key. Sorting the whole
// seed list and walking its runs gives, per (target, diagonal), the number
// of seeds on it; counting the keys in a hash table as they are generated
// and ordering only the distinct ones gives the same runs in the same order.
// A receptor read carries hundreds of seeds on a few hundred diagonals of
// near-identical targets, so the distinct keys are put in order by a
// counting pass over their targets rather than by a comparison sort.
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

    void add(uint64_t key, uint32_t seeds) {
        size_t s = slot_of(key);
        for (;;) {
            const uint32_t i = slots_[s];
            if (i == 0) break;
            Entry& e = entries_[i - 1];
            if (e.key == key) {
                e.count = seeds > UINT32_MAX - e.count ? UINT32_MAX : e.count + seeds;
                return;
            }
            s = (s + 1) & (slots_.size() - 1);
        }
        if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();  // indexes are 32-bit
        entries_.push_back(Entry{key, seeds, static_cast<uint32_t>(s)});
        slots_[s] = static_cast<uint32_t>(entries_.size());
        if (2 * entries_.size() > slots_.size()) grow();  // at most half full: short probes
    }

    bool empty() const { return entries_.empty(); }

    // The distinct keys in ascending order, each with its seed count. After
    // this, add() must not be called before clear().
    const std::vector<Entry>& sorted() {
        order_by_target();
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

    // Counting sort on the target (the key's high half, below 2^16), with a
    // bitmap of the targets present to visit them in order, then an
    // insertion sort of each target's few diagonals. The slot fields are
    // carried along, so clear() still finds every key.
    void order_by_target() {
        const size_t n = entries_.size();
        if (n < 2) return;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const Entry& e : entries_) {
            const uint32_t t = static_cast<uint32_t>(e.key >> 32);
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        const size_t first_word = lo >> 6, last_word = hi >> 6;
        // A few entries over a wide target range would make the word walk
        // the larger cost; a comparison sort is cheaper there.
        if (n < 16 || last_word - first_word > n + 64) {
            std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
            return;
        }
        // Every allocation before the first count: a bad_alloc must not
        // leave counts behind for the next strand.
        if (start_.size() <= hi) start_.resize(size_t{hi} + 1, 0);
        if (present_.size() <= last_word) present_.resize(last_word + 1, 0);
        placed_.resize(n);
        for (const Entry& e : entries_) {
            const uint32_t t = static_cast<uint32_t>(e.key >> 32);
            ++start_[t];
            present_[t >> 6] |= uint64_t{1} << (t & 63);
        }
        uint32_t at = 0;
        for (size_t w = first_word; w <= last_word; ++w)
            for (uint64_t bits = present_[w]; bits; bits &= bits - 1) {
                const size_t t = 64 * w + static_cast<size_t>(__builtin_ctzll(bits));
                const uint32_t c = start_[t];
                start_[t] = at;
                at += c;
            }
        for (const Entry& e : entries_) placed_[start_[e.key >> 32]++] = e;
        // start_[t] is now the end of target t's run; walk the runs, sort
        // each, and leave start_ and present_ zero for the next strand.
        uint32_t from = 0;
        for (size_t w = first_word; w <= last_word; ++w) {
            for (uint64_t bits = present_[w]; bits; bits &= bits - 1) {
                const size_t t = 64 * w + static_cast<size_t>(__builtin_ctzll(bits));
                const uint32_t to = start_[t];
                start_[t] = 0;
                Entry* b = placed_.data() + from;
                Entry* e = placed_.data() + to;
                if (to - from > 24) {
                    std::sort(b, e, [](const Entry& x, const Entry& y) { return x.key < y.key; });
                } else {
                    for (Entry* i = b + 1; i < e; ++i)
                        for (Entry* j = i; j > b && j->key < (j - 1)->key; --j) std::swap(*j, *(j - 1));
                }
                from = to;
            }
            present_[w] = 0;
        }
        entries_.swap(placed_);
    }

    std::vector<Entry> entries_;
    std::vector<Entry> placed_;    // the other buffer of the counting sort
    std::vector<uint32_t> slots_;  // 1 + index into entries_; 0 is empty
    std::vector<uint32_t> start_;  // per target: count, then run start, zero between calls
    std::vector<uint64_t> present_;  // bitmap of the targets present, zero between calls
    int shift_;                    // 64 - log2(slots): the multiplicative hash keeps the top bits
};

}  // namespace obel::vorn
