// Whether text is all ASCII, a word at a time with no branch on a byte:
// every read is tested (positions count bytes in the compiled code and
// characters in Python, which agree on ASCII alone), and so is every
// table's text before it becomes a Python str.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace obel {

inline bool ascii_only(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t high = 0;
    for (; n >= 32; p += 32, n -= 32) {
        uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) return false;
    }
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        high |= w;
    }
    for (; n; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace obel
