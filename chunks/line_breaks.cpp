#include "chunks/line_breaks.h"

namespace obel::chunks {

size_t count_byte(const unsigned char* data, size_t n, unsigned char value) {
    size_t total = 0;
    size_t i = 0;
    while (i < n) {
        // A byte-wide sum over at most 255 bytes cannot wrap, and the
        // compiler keeps it in vector lanes: sixteen or more bytes a step.
        const size_t m = n - i < 255 ? n - i : 255;
        unsigned char block = 0;
        for (size_t j = 0; j < m; ++j) block = static_cast<unsigned char>(block + (data[i + j] == value));
        total += block;
        i += m;
    }
    return total;
}

}  // namespace obel::chunks
