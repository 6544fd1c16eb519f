// The column convention every alignment kernel shares: two rows, '-' is the
// only gap byte (no '.', no case games), and the walk stops at the end of the
// shorter row without complaint.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace obel::markup {

constexpr char kGap = '-';

inline bool is_residue(char c) { return c != kGap; }

inline size_t column_count(std::string_view qaln, std::string_view taln) {
    return std::min(qaln.size(), taln.size());
}

// ASCII a-z to upper case and nothing else: bytes >= 0x80 are parts of UTF-8
// sequences and must compare as they are. A table, because the D search folds
// two bytes per cell in its inner loop.
namespace detail {
constexpr std::array<unsigned char, 256> make_fold_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    return t;
}
}  // namespace detail

inline constexpr std::array<unsigned char, 256> kFoldCase = detail::make_fold_table();

inline unsigned char fold_case(char c) { return kFoldCase[static_cast<unsigned char>(c)]; }

}  // namespace obel::markup
