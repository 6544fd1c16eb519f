// The reads a second look hands back with a V to trace, completed without
// the interpreter: the V traced in its window, then the rest of the read
// (J, D, junction, C) followed from it, so that their rows can be written
// with the others. What the caller's search did with such a read is done
// here step for step; where it would go its own way (no traceback, a J it
// decides itself) the read is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "search/first_pass.h"
#include "search/gapped_trace.h"

namespace obel::search {

// The traceback of the allele `germ` on the read window `read`; nullopt
// where it declines. Called from several threads at once.
using TraceFn = std::function<std::optional<TracedAlignment>(std::string_view read, std::string_view germ)>;

// For every kNeedsTrace read of `calls`: the first tied V traced on the
// window of its diagonal on the oriented read, then FirstPass::after_trace
// from it. The read's call becomes kRow (the traced V, its rows in
// traced[call.traced]; the other tied V alleles named only, with the
// traced one at most max_tied; after_trace's D, J and C), or kNoRow where
// after_trace gives the read no row. It stays kNeedsTrace, untouched,
// where the read is not ASCII, the trace declines or finds nothing, or
// after_trace leaves it to the caller. `hits` are the ones the second look
// took (query = the read's place in `reads`). Returns the reads changed.
size_t finish_traces(const FirstPass& pass, const std::string_view* reads, size_t n, const MapperHit* hits,
                     size_t n_hits, const TraceFn& trace, int threads, ChunkCalls& calls,
                     std::vector<TracedAlignment>& traced);

}  // namespace obel::search
