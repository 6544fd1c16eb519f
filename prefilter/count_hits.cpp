#include "prefilter/count_hits.h"

#include "common/bases.h"

namespace obel::prefilter {

int32_t count_hits(const PrefilterIndex& index, const char* text, size_t n, int32_t min_hits) {
    const int32_t limit = min_hits < 1 ? 1 : min_hits;
    const CodeIndex& codes = index.codes();
    int32_t count = 0;
    // The count never passes limit <= INT32_MAX, whatever the text's length.
    scan_kmers(text, n, index.k(), index.code_mask(), [&](uint64_t code, size_t) {
        if (!codes.contains(code)) return true;
        return ++count < limit;
    });
    return count;
}

void mark_passing(const PrefilterIndex& index, const ByteView* texts, size_t lo, size_t hi,
                  int32_t min_hits, uint8_t* flags) {
    const int32_t limit = min_hits < 1 ? 1 : min_hits;
    for (size_t i = lo; i < hi; ++i)
        flags[i] = count_hits(index, texts[i].data, texts[i].size, limit) >= limit ? 1 : 0;
}

}  // namespace obel::prefilter
