// A fixed number of bits in 64-bit words, for the presence filters of the
// k-mer indexes (prefix bitmap, window filter, strand filter). Sized once;
// the probe is one load and a shift, inlined into every scan loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace obel {

class BitArray {
public:
    BitArray() = default;
    // `bits` is a multiple of 64 in every use; a partial word is rounded up.
    explicit BitArray(uint64_t bits) : words_(static_cast<size_t>((bits + 63) / 64), 0) {}

    void set(uint64_t p) { words_[p >> 6] |= uint64_t{1} << (p & 63); }
    // Sets bit p; true when it was clear before.
    bool set_new(uint64_t p) {
        uint64_t& w = words_[p >> 6];
        const uint64_t bit = uint64_t{1} << (p & 63);
        if (w & bit) return false;
        w |= bit;
        return true;
    }
    bool test(uint64_t p) const { return (words_[p >> 6] >> (p & 63)) & 1; }
    void prefetch(uint64_t p) const { __builtin_prefetch(words_.data() + (p >> 6)); }

    // A default-constructed or released array has no bits: filters use that
    // for "not built".
    bool empty() const { return words_.empty(); }
    void release() { std::vector<uint64_t>().swap(words_); }
    size_t bytes() const { return words_.capacity() * sizeof(uint64_t); }

private:
    std::vector<uint64_t> words_;
};

}  // namespace obel
