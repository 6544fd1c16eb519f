// A contig's scaffold alignment stitched from its reads' alignments: each
// scaffold column goes to the first read (in list order) that reaches it, and
// the query row is written with the contig's own residues.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "markup/alignment_walk.h"
#include "markup/markup.h"

namespace obel::markup {

namespace {

// Column ownership lives in the contig-position array, never in a residue
// byte: a contig may hold any byte, NUL included.
constexpr int64_t kUnowned = 0;        // aligned columns always hold a position >= 1
constexpr int64_t kDeletionOwned = -1;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Zero-filled by calloc, whose large blocks come from fresh pages that are
// only touched when used: a span that reads claim but never fill (a coverage
// gap millions of columns wide) then costs address space, not memory.
template <class T>
std::unique_ptr<T[], FreeDeleter> zeroed_array(size_t n) {
    void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

template <class List>
void require_entries(const List& list, size_t n, const char* name) {
    if (list.size() < n)
        throw std::invalid_argument(std::string("merge_alignment: ") + name +
                                    " has fewer entries than qalns");
}

int64_t residue_count(std::string_view row) {
    return static_cast<int64_t>(row.size() - static_cast<size_t>(std::count(row.begin(), row.end(), kGap)));
}

}  // namespace

MergedAlignment merge_alignment(const std::vector<std::string>& qalns, const std::vector<std::string>& talns,
                                const std::vector<int32_t>& qstarts, const std::vector<int32_t>& tstarts,
                                const std::vector<int32_t>& offsets, std::string_view contig) {
    const size_t nreads = qalns.size();
    if (nreads == 0) throw std::invalid_argument("merge_alignment: no reads");
    require_entries(talns, nreads, "talns");
    require_entries(qstarts, nreads, "qstarts");
    require_entries(tstarts, nreads, "tstarts");
    require_entries(offsets, nreads, "offsets");

    // The span counts every scaffold residue of each row, even past the end
    // of a shorter query row. 64-bit: starts 2^31 apart give a 2^32 span.
    int64_t min_t = tstarts[0], max_t = int64_t{tstarts[0]} + residue_count(talns[0]) - 1;
    for (size_t m = 1; m < nreads; ++m) {
        min_t = std::min<int64_t>(min_t, tstarts[m]);
        max_t = std::max(max_t, int64_t{tstarts[m]} + residue_count(talns[m]) - 1);
    }
    const size_t span = max_t >= min_t ? static_cast<size_t>(max_t - min_t + 1) : 0;

    auto contig_pos = zeroed_array<int64_t>(span);  // kUnowned, kDeletionOwned or a 1-based contig position
    auto scaffold = zeroed_array<char>(span);
    std::vector<std::pair<int64_t, std::string>> insertions;  // (scaffold position, residues before it)
    std::string pending;
    const int64_t clen = static_cast<int64_t>(contig.size());

    for (size_t m = 0; m < nreads; ++m) {
        const std::string_view qa = qalns[m], ta = talns[m];
        const size_t n = column_count(qa, ta);
        int64_t u = qstarts[m], i = tstarts[m];
        const int64_t off = offsets[m];
        pending.clear();
        for (size_t c = 0; c < n; ++c) {
            const bool qr = is_residue(qa[c]), tr = is_residue(ta[c]);
            if (!qr && !tr) continue;  // an empty column keeps the pending insertion
            if (!qr) {                 // deletion
                const size_t col = static_cast<size_t>(i - min_t);
                if (contig_pos[col] == kUnowned) {
                    contig_pos[col] = kDeletionOwned;
                    scaffold[col] = ta[c];
                }
                pending.clear();
                ++i;
            } else if (!tr) {  // insertion: residues outside the contig are dropped
                const int64_t cpos = off + u;
                if (cpos >= 1 && cpos <= clen) pending += contig[static_cast<size_t>(cpos - 1)];
                ++u;
            } else {  // aligned
                const size_t col = static_cast<size_t>(i - min_t);
                if (contig_pos[col] == kUnowned) {
                    const int64_t cpos = off + u;
                    if (cpos < 1 || cpos > clen)
                        throw std::invalid_argument("merge_alignment: read offset outside contig");
                    contig_pos[col] = cpos;
                    scaffold[col] = ta[c];
                    // Each column is taken once, so no position gets two entries.
                    if (!pending.empty()) insertions.emplace_back(i, pending);
                }
                pending.clear();
                ++u;
                ++i;
            }
        }
    }

    std::sort(insertions.begin(), insertions.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t inserted = 0;
    for (const auto& e : insertions) inserted += e.second.size();

    MergedAlignment out;
    out.tstart = min_t;
    out.tend = max_t;
    if (span == 0) return out;
    out.qaln.reserve(span + inserted);
    out.taln.reserve(span + inserted);
    auto next_ins = insertions.begin();
    for (size_t col = 0; col < span; ++col) {
        const int64_t p = min_t + static_cast<int64_t>(col);
        if (next_ins != insertions.end() && next_ins->first == p) {
            out.qaln += next_ins->second;
            out.taln.append(next_ins->second.size(), kGap);
            ++next_ins;
        }
        const int64_t cpos = contig_pos[col];
        if (cpos == kUnowned)
            throw std::invalid_argument("merge_alignment: uncovered scaffold column (coverage gap)");
        out.taln += scaffold[col];
        if (cpos == kDeletionOwned) {
            out.qaln += kGap;
        } else {
            out.qaln += contig[static_cast<size_t>(cpos - 1)];
            if (out.qstart < 0) out.qstart = cpos;
            out.qend = cpos;
        }
    }
    return out;
}

}  // namespace obel::markup
