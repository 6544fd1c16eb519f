// Stable least-significant-digit sorts by unsigned integer keys, for the
// index builders. Building the indexes of a germline set sorts a few
// hundred thousand k-mer codes per index before the first read can be
// mapped; a comparison sort of them is most of the start of a run, and a
// few counting passes over the same items take a fraction of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace obel {

// Below this many items a comparison sort is as fast and needs no buffer.
inline constexpr size_t kRadixFrom = 2048;

// One stable counting pass: the items in the order of digit(item), a value
// below 2^bits, items of equal digits in their order before. `spare` is
// scratch (its contents are lost). A pass whose digits are all equal moves
// nothing.
template <class T, class Digit>
void radix_pass(std::vector<T>& items, std::vector<T>& spare, unsigned bits, Digit digit) {
    std::vector<size_t> at((size_t{1} << bits) + 1, 0);
    for (const T& x : items) ++at[digit(x) + 1];
    for (size_t d = 1; d < at.size(); ++d) {
        if (at[d] == items.size()) return;  // every item has digit d - 1
        at[d] += at[d - 1];
    }
    spare.resize(items.size());
    for (const T& x : items) spare[at[digit(x)]++] = x;
    items.swap(spare);
}

// Stable sort of `items` by key(item), a 64-bit value of which only the low
// `bits` bits may be set: passes of at most 11 bits, lowest first.
template <class T, class Key>
void radix_sort_by(std::vector<T>& items, unsigned bits, Key key, std::vector<T>& spare) {
    if (bits == 0) return;
    const unsigned passes = (bits + 10) / 11;
    const unsigned width = (bits + passes - 1) / passes;
    const uint64_t mask = (uint64_t{1} << width) - 1;
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned shift = p * width;
        radix_pass(items, spare, width, [&](const T& x) { return static_cast<size_t>((key(x) >> shift) & mask); });
    }
}

}  // namespace obel
