// The read tests of the prefilter: count a text's indexed k-mers, stopping at
// a limit, and mark each text of a batch as passing or not, on the batch's
// own worker threads. Only reads the index: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_view.h"
#include "prefilter/prefilter_index.h"

namespace obel::prefilter {

// The binding's defaults.
struct ScanParams {
    int32_t min_hits = 1;  // below 1 acts as 1
};

// Window positions of `text` whose k-mer is indexed, in text order, stopping
// as soon as the count reaches min_hits (a limit below 1 acts as 1). Only the
// text's own strand is scanned: the index holds both.
int32_t count_hits(const PrefilterIndex& index, const char* text, size_t n, int32_t min_hits);

// One flag per text of texts[0, n): 1 when it has at least min_hits indexed
// k-mers (a limit below 1 acts as 1), else 0. The texts are split over
// `threads` workers as run_split does; a worker's exception or a thread-start
// failure is rethrown only after every started thread has finished. The
// caller keeps the texts alive and unchanged for the whole call.
std::vector<uint8_t> mark_batch(const PrefilterIndex& index, const ByteView* texts, size_t n,
                                int32_t min_hits, long long threads);

}  // namespace obel::prefilter
