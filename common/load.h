// Unaligned 8-byte load for the comparison loops that step eight bytes at a
// time. memcpy is the defined way to read through a char pointer at any
// alignment; it compiles to a single load.
#pragma once

#include <cstdint>
#include <cstring>

namespace obel {

inline uint64_t load_u64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace obel
