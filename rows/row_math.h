// Private to the row kernel: integer division, remainder and slicing with
// Python's rules, so that positions the reference row builder computes
// (negative ones included) cut the same bytes here.
#pragma once

#include <cstdint>
#include <string_view>

namespace obel::rows {

// a mod 3 in 0..2 whatever a's sign.
inline int64_t mod3(int64_t a) {
    const int64_t r = a % 3;
    return r < 0 ? r + 3 : r;
}

// a / 3 rounded towards minus infinity.
inline int64_t floordiv3(int64_t a) { return (a - mod3(a)) / 3; }

// s[start:stop]: a negative bound counts from the end, both are clamped to
// the string, and a stop before the start is empty.
inline std::string_view py_slice(std::string_view s, int64_t start, int64_t stop) {
    const int64_t n = static_cast<int64_t>(s.size());
    auto fix = [n](int64_t i) {
        if (i < 0) i += n;
        return i < 0 ? 0 : i > n ? n : i;
    };
    start = fix(start);
    stop = fix(stop);
    if (stop <= start) return {};
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(stop - start));
}

}  // namespace obel::rows
