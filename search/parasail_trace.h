// parasail's local alignment with traceback (striped, 16-bit lanes), called
// through the C interface of the library that parasail's Python package
// ships: the same function the package's own call reaches, with the same
// arguments, so the alignment is the one the package gives, bit for bit,
// while no interpreter is needed and no lock is held.
//
// The library is opened at run time from a path the caller finds; a build
// of this package needs no parasail headers or libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "search/gapped_trace.h"

namespace obel::search {

class ParasailTrace {
public:
    // Opens the library and finds its functions; throws std::runtime_error
    // naming the library and what is missing.
    explicit ParasailTrace(const std::string& library);
    ~ParasailTrace();
    ParasailTrace(const ParasailTrace&) = delete;
    ParasailTrace& operator=(const ParasailTrace&) = delete;

    // The best local alignment of `germ` to `read` (+2/-3 over A, C, G, T,
    // N in either case; gap of k columns open + (k - 1) * extend), with the
    // skipped ends parasail may write as leading or trailing indel runs
    // taken off; nullopt when no column is left. Throws std::bad_alloc when
    // the library cannot allocate, std::length_error for texts too long for
    // its int lengths. Safe from any number of threads.
    std::optional<TracedAlignment> trace(std::string_view read, std::string_view germ, int gap_open,
                                         int gap_extend) const;

    // The traceback the search uses: our own (gapped_trace, a fraction of
    // the time, breaking ties as parasail does), and parasail's for what
    // ours declines (nothing aligned, a pair past its size, other gap costs).
    std::optional<TracedAlignment> trace_v(std::string_view read, std::string_view germ, int gap_open,
                                           int gap_extend) const;

private:
    struct Api;
    void* handle_ = nullptr;
    Api* api_ = nullptr;
    void* matrix_ = nullptr;
};

}  // namespace obel::search
