// The rows of the reads a pass decided, written from its calls as they lie
// in memory: no alignment object is made for them, and the whole chunk is
// written without the interpreter lock. A read the pass did not decide, or
// one the row kernel leaves to the caller, gets no text here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rows/rows.h"
#include "search/first_pass.h"
#include "search/gapped_trace.h"

namespace obel::search {

// One read as the row takes it: its name (the first word of the record's),
// the sequence as given and the upper-case read the pass searched.
struct RowRead {
    std::string_view name;
    std::string_view given;
    std::string_view read;
    bool plain = true;   // false: the caller's own row builder writes this read
};

// Appends to `out` the row of every read whose call is kRow, and with
// `write_all` also the empty row of every kNoRow read; ends[i] and
// results[i] as rows::write_rows leaves them (an empty stretch and
// written == false for every other read). `traced`: the rows of the V
// alignments traced with gaps that calls name (ReadCall::traced).
void write_call_rows(const GermlineSet& germline, const rows::RowTable& table, const RowRead* reads, size_t n,
                     const ChunkCalls& calls, bool write_all, std::string& out, std::vector<size_t>& ends,
                     std::vector<rows::RowResult>& results, const std::vector<TracedAlignment>* traced = nullptr);

}  // namespace obel::search
