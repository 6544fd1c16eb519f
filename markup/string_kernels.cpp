// Byte-exact comparison kernels of the read assembler. Each makes one pass
// over at most the common length, eight bytes at a time where the bytes
// agree; the mismatch kernels stop as soon as the cap is passed, since most
// candidates fail within the first few bases.
#include <cstddef>
#include <cstdint>

#include "common/load.h"
#include "markup/markup.h"

namespace obel::markup {

namespace {

using obel::load_u64;

// Number of non-zero bytes in x, in any byte order.
inline uint64_t nonzero_bytes(uint64_t x) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t y = (((x & kLow7) + kLow7) | x) & ~kLow7;  // high bit of each byte set iff the byte is non-zero
    return static_cast<uint64_t>(__builtin_popcountll(y));
}

}  // namespace

uint64_t common_prefix(std::string_view a, std::string_view b) {
    const size_t m = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    while (i + 8 <= m && load_u64(a.data() + i) == load_u64(b.data() + i)) i += 8;
    while (i < m && a[i] == b[i]) ++i;
    return i;
}

uint64_t common_suffix(std::string_view a, std::string_view b) {
    const size_t m = a.size() < b.size() ? a.size() : b.size();
    const char* ea = a.data() + a.size();          // the strings are aligned at their ends
    const char* eb = b.data() + b.size();
    size_t i = 0;
    while (i + 8 <= m && load_u64(ea - i - 8) == load_u64(eb - i - 8)) i += 8;
    while (i < m && ea[-1 - static_cast<ptrdiff_t>(i)] == eb[-1 - static_cast<ptrdiff_t>(i)]) ++i;
    return i;
}

bool within_mismatches(std::string_view a, std::string_view b, uint64_t max_mm) {
    const size_t m = a.size() < b.size() ? a.size() : b.size();
    uint64_t count = 0;                            // at most m, so it cannot wrap
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        const uint64_t x = load_u64(a.data() + i) ^ load_u64(b.data() + i);
        if (x != 0) {
            count += nonzero_bytes(x);
            if (count > max_mm) return false;
        }
    }
    for (; i < m; ++i) {
        if (a[i] != b[i] && ++count > max_mm) return false;
    }
    return true;
}

int64_t count_mismatches(std::string_view a, uint64_t a_off, std::string_view b, uint64_t b_off, uint64_t n,
                         int32_t max_mm) {
    // 64-bit so that max_mm = 2^31 - 1 reports 2^31 instead of wrapping negative.
    const int64_t cap = static_cast<int64_t>(max_mm) + 1;
    if (a_off > a.size() || b_off > b.size()) return cap;  // an offset equal to the length is an empty window
    uint64_t len = n;                              // clipped to what both strings hold
    if (len > a.size() - a_off) len = a.size() - a_off;
    if (len > b.size() - b_off) len = b.size() - b_off;
    const char* pa = a.data() + a_off;
    const char* pb = b.data() + b_off;
    // The count is tested only after a mismatch, so a negative max_mm with no
    // mismatch still returns the true count 0.
    int64_t count = 0;
    size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        const uint64_t x = load_u64(pa + j) ^ load_u64(pb + j);
        if (x != 0) {
            count += static_cast<int64_t>(nonzero_bytes(x));
            if (count > max_mm) return cap;
        }
    }
    for (; j < len; ++j) {
        if (pa[j] != pb[j] && ++count > max_mm) return cap;
    }
    return count;
}

}  // namespace obel::markup
