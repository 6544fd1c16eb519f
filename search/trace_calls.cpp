/*
 * Works in three passes over the reads still waiting for a V trace: a threaded one traces each V
 * into its own slot, a gathering one packs the traced reads and their hits into dense arrays for a
 * single after_trace call, and a serial one writes the results back into `calls`. Index lists tie
 * the passes together: `wanted` holds read numbers, `sub` holds places in `wanted`, and `place`
 * leads from a read number to its place in `sub`. `calls.alignments` is only read while the
 * workers run and grows afterwards.
 */
#include "search/trace_calls.h"

#include <algorithm>

#include "common/bases.h"
#include "common/worker_split.h"

namespace obel::search {

size_t finish_traces(const FirstPass& pass, const std::string_view* reads, size_t n, const MapperHit* hits,
                     size_t n_hits, const TraceFn& trace, int threads, ChunkCalls& calls,
                     std::vector<TracedAlignment>& traced) {
    const GermlineSet& g = pass.germline();
    std::vector<size_t> wanted;
    for (size_t r = 0; r < n; ++r)
        if (calls.reads[r].outcome == Outcome::kNeedsTrace && ascii_only(reads[r]) && reads[r].size() <= kMaxReadLength)
            wanted.push_back(r);
    if (wanted.empty()) return 0;

    // The traceback of each, on its own thread's share.
    std::vector<std::optional<TracedAlignment>> found(wanted.size());
    // Blocks do not overlap, so each worker writes only its own found[k] without a lock.
    run_split(wanted.size(), threads, [&](size_t, size_t lo, size_t hi) {
        std::string oriented;
        for (size_t k = lo; k < hi; ++k) {
            const ReadCall& c = calls.reads[wanted[k]];
            const std::string_view read = reads[wanted[k]];
            std::string_view on = read;
            if (c.rc) {
                oriented.resize(read.size());
                reverse_complement(read.data(), read.size(), oriented.data());
                on = oriented;
            }
            const int32_t allele = calls.alignments[c.first].allele;
            const std::string& germ = g.v[static_cast<size_t>(allele)];
            const auto [lo_at, hi_at] = gapped_window(static_cast<int64_t>(on.size()), c.trace_diag,
                                                      static_cast<int64_t>(germ.size()));
            if (hi_at == lo_at || germ.empty()) continue;  // nothing aligns
            // Traced already on this window where the second look had this
            // allele alone to score: our kernel's trace, as `trace` gives it.
            std::optional<TracedAlignment>* early =
                calls.traced_v.empty() ? nullptr : &calls.traced_v[wanted[k]];
            std::optional<TracedAlignment> t =
                early && *early ? std::move(*early)
                                : trace(on.substr(static_cast<size_t>(lo_at), static_cast<size_t>(hi_at - lo_at)), germ);
            if (!t) continue;
            // The trace counts from the window's start, but rows need places on the whole oriented
            // read: with lo_at 120, a q1 of 1 becomes 121. t1 and t2 stay, as the germline is
            // passed whole.
            t->q1 += static_cast<int32_t>(lo_at);
            t->q2 += static_cast<int32_t>(lo_at);
            found[k] = std::move(t);
        }
    });

    // The rest of each traced read, from its V: after_trace on those alone,
    // with the hits the second look had.
    std::vector<size_t> sub;   // place among `wanted` of each read followed
    std::vector<int32_t> place(n, -1);
    std::vector<std::string_view> views;
    std::vector<TracedV> vs;
    for (size_t k = 0; k < wanted.size(); ++k) {
        if (!found[k]) continue;
        const size_t r = wanted[k];
        const TracedAlignment& t = *found[k];
        place[r] = static_cast<int32_t>(sub.size());
        sub.push_back(k);
        // The read goes in as given; its strand travels in the TracedV, whose q1 and q2 count on
        // the oriented read.
        views.push_back(reads[r]);
        vs.push_back(TracedV{calls.reads[r].rc ? 1 : 0, calls.alignments[calls.reads[r].first].allele, t.q1, t.t1,
                             t.q2, t.t2, t.qaln, t.taln});
    }
    if (sub.empty()) return 0;
    std::vector<MapperHit> own;
    for (size_t i = 0; i < n_hits; ++i) {
        const int32_t q = hits[i].query;
        // Hits are renumbered to the packed reads: if only reads 4 and 9 are followed, query 9
        // becomes 1. Hits of other reads are dropped.
        if (q < 0 || static_cast<size_t>(q) >= n || place[static_cast<size_t>(q)] < 0) continue;
        own.push_back(hits[i]);
        own.back().query = place[static_cast<size_t>(q)];
    }
    const ChunkCalls after = pass.after_trace(views.data(), views.size(), own.data(), own.size(), vs.data(), threads);

    // At least 1, so the traced V keeps its place whatever the threshold.
    const size_t max_tied = static_cast<size_t>(std::max(pass.thresholds().max_tied, 1));
    size_t changed = 0;
    for (size_t s = 0; s < sub.size(); ++s) {
        const ReadCall& a = after.reads[s];
        const size_t r = wanted[sub[s]];
        ReadCall& c = calls.reads[r];
        if (a.outcome == Outcome::kNoRow) {
            c.outcome = Outcome::kNoRow;
            ++changed;
            continue;
        }
        if (a.outcome != Outcome::kRow) continue;
        TracedAlignment& t = *found[sub[s]];
        // The tied alleles only lend their names, at the score the second
        // look gave them all.
        const Alignment first = calls.alignments[c.first];
        // The read gets a new contiguous block at the end, in the order V, D, J, C. c.first must
        // keep its old value until the loop below has copied the tied alleles' names from the old
        // block.
        const uint32_t at = static_cast<uint32_t>(calls.alignments.size());
        calls.alignments.push_back(Alignment{first.allele, t.score, t.q1, t.t1, t.q2, t.t2, 0.0, false});
        const size_t n_v = std::min<size_t>(c.n_v, max_tied);
        for (size_t k = 1; k < n_v; ++k)
            calls.alignments.push_back(Alignment{calls.alignments[c.first + k].allele, first.score, 0, 0, 0, 0, 0.0,
                                                 true});
        // after_trace's block opens with its own V entries, skipped here because the V rows are
        // written above: first 10 and n_v 1 start the copy at 11.
        const uint32_t rest = a.first + a.n_v;
        for (uint32_t k = 0; k < a.n_d + a.n_j + a.n_c; ++k) calls.alignments.push_back(after.alignments[rest + k]);
        c.outcome = Outcome::kRow;
        c.first = at;
        c.n_v = static_cast<uint32_t>(n_v);
        c.n_d = a.n_d;
        c.n_j = a.n_j;
        c.n_c = a.n_c;
        c.junction_start = a.junction_start;
        c.junction_end = a.junction_end;
        c.traced = static_cast<int32_t>(traced.size());
        traced.push_back(std::move(t));
        ++changed;
    }
    return changed;
}

}  // namespace obel::search
