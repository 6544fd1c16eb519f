// The read tests of the prefilter: count a text's indexed k-mers, stopping at
// a limit, and mark each text of a batch range as passing or not.
// Plain C++, no allocation, only reads the index: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_view.h"
#include "prefilter/prefilter_index.h"

namespace obel::prefilter {

// Window positions of `text` whose k-mer is indexed, in text order, stopping
// as soon as the count reaches min_hits (a limit below 1 acts as 1). Only the
// text's own strand is scanned: the index holds both.
int32_t count_hits(const PrefilterIndex& index, const char* text, size_t n, int32_t min_hits);

// flags[i] = 1 when texts[i] has at least min_hits indexed k-mers, else 0,
// for i in [lo, hi). Writes no other slot of `flags`, so workers given
// disjoint ranges share one array without locks.
void mark_passing(const PrefilterIndex& index, const ByteView* texts, size_t lo, size_t hi,
                  int32_t min_hits, uint8_t* flags);

}  // namespace obel::prefilter
