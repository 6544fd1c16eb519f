// The column convention every alignment kernel shares: two rows, '-' is the
// only gap byte (no '.', no case games), and the walk stops at the end of the
// shorter row without complaint.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace obel::markup {

constexpr char kGap = '-';

inline bool is_residue(char c) { return c != kGap; }

inline size_t column_count(std::string_view qaln, std::string_view taln) {
    return std::min(qaln.size(), taln.size());
}

// ASCII a-z to upper case and nothing else: bytes >= 0x80 are parts of UTF-8
// sequences and must compare as they are.
inline unsigned char fold_case(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

}  // namespace obel::markup
