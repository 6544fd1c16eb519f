// 2^24-bit presence filter over the 12-base prefix of indexed k-mer codes.
// A clear bit proves absence; a set bit must be confirmed by a search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bit_array.h"

namespace obel {

class PrefixBitmap {
public:
    static constexpr uint64_t kBits = uint64_t{1} << 24;
    static constexpr size_t kWords = kBits / 64;   // 262,144 words, 2 MiB

    // prefix_shift = 2k - 24, so that code >> prefix_shift is the first 12 bases.
    explicit PrefixBitmap(int prefix_shift = 0) : bits_(kBits), shift_(prefix_shift) {}

    void set(uint64_t code) { bits_.set(code >> shift_); }
    bool test(uint64_t code) const { return bits_.test(code >> shift_); }
    bool test_bit(uint64_t p) const { return bits_.test(p); }
    int shift() const { return shift_; }
    size_t bytes() const { return bits_.bytes(); }

private:
    BitArray bits_;
    int shift_;
};

}  // namespace obel
