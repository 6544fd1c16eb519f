// 2^24-bit presence filter over the 12-base prefix of indexed k-mer codes.
// A clear bit proves absence; a set bit must be confirmed by a search.
#pragma once

#include <cstdint>
#include <vector>

namespace obel {

class PrefixBitmap {
public:
    static constexpr uint64_t kBits = uint64_t{1} << 24;
    static constexpr size_t kWords = kBits / 64;   // 262,144 words, 2 MiB

    // prefix_shift = 2k - 24, so that code >> prefix_shift is the first 12 bases.
    explicit PrefixBitmap(int prefix_shift = 0) : words_(kWords, 0), shift_(prefix_shift) {}

    void set(uint64_t code) {
        const uint64_t p = code >> shift_;
        words_[p >> 6] |= uint64_t{1} << (p & 63);
    }
    bool test(uint64_t code) const {
        const uint64_t p = code >> shift_;
        return (words_[p >> 6] >> (p & 63)) & 1;
    }
    bool test_bit(uint64_t p) const { return (words_[p >> 6] >> (p & 63)) & 1; }
    int shift() const { return shift_; }
    size_t bytes() const { return words_.size() * sizeof(uint64_t); }

private:
    std::vector<uint64_t> words_;
    int shift_;
};

}  // namespace obel
