// The compiled first pass, second look and what follows a traced V on
// arbitrary reads, alleles, hits and traced alignments: whatever these
// claim, every alignment returned lies inside its read and its allele, a V
// handed back for tracing names real alleles on a diagonal that meets the
// read, and one thread or three give the same calls. The rows written
// straight from the first pass's calls cover the chunk in order, and the
// seed hits lie inside their reads and name real alleles. Reads are mostly
// pieces of the alleles, so that rows, D placements and the J search after
// a V are reached, not only refusals.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rows/rows.h"
#include "search/call_rows.h"
#include "search/first_pass.h"
#include "search/hard_hits.h"
#include "search/trace_calls.h"

namespace se = obel::search;

namespace {

// Aborts rather than asserts, so the checks still run in a build with NDEBUG, and libFuzzer takes
// the abort as a crash and keeps the input that caused it.
void check(bool ok) {
    if (!ok) std::abort();
}

// Never returns an empty string: once the input is used up the loop adds nothing and "A" is
// returned instead. Callers rely on this when they draw an index from 0 to size() - 1, which would
// wrap around on an empty string.
std::string bases(FuzzedDataProvider& in, size_t max_len) {
    static const char kAlphabet[] = {'A', 'C', 'G', 'T', 'A', 'C', 'G', 'T', 'N', 'a', '\xc3'};
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, max_len);
    std::string s;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
        s += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 3)];
    return s.empty() ? "A" : s;
}

// Compares what the calls say, not how they are stored: each side's alignments are reached through
// its own `first`, so the two lists may be laid out differently and still count as equal.
bool same(const se::ChunkCalls& a, const se::ChunkCalls& b) {
    if (a.reads.size() != b.reads.size()) return false;
    for (size_t r = 0; r < a.reads.size(); ++r) {
        const se::ReadCall &x = a.reads[r], &y = b.reads[r];
        if (x.outcome != y.outcome || x.rc != y.rc || x.junction_start != y.junction_start ||
            x.junction_end != y.junction_end || x.n_v != y.n_v || x.n_d != y.n_d || x.n_j != y.n_j || x.n_c != y.n_c ||
            x.trace_diag != y.trace_diag)
            return false;
        // Alignments are compared only for reads with a row; for the other outcomes the fields
        // above decide alone. The counts are known to be equal here, so x's counts bound the loop
        // for both sides.
        if (x.outcome != se::Outcome::kRow) continue;
        for (uint32_t k = 0; k < x.n_v + x.n_d + x.n_j + x.n_c; ++k) {
            const se::Alignment &p = a.alignments[x.first + k], &q = b.alignments[y.first + k];
            if (p.allele != q.allele || p.score != q.score || p.q1 != q.q1 || p.q2 != q.q2 || p.t1 != q.t1 ||
                p.t2 != q.t2 || p.identity != q.identity || p.named_only != q.named_only)
                return false;
        }
    }
    return true;
}

// For ungapped alignments with 1-based, closed coordinates. Both spans must have the same length:
// q 11 to 30 against t 1 to 20 passes for a read of 50 and an allele of 20, while t 2 to 21 runs
// past the allele.
void check_inside(const se::Alignment& a, size_t read_len, const std::vector<std::string>& alleles) {
    check(a.allele >= 0 && static_cast<size_t>(a.allele) < alleles.size());
    // An alignment that only names an allele has no coordinates. All four must be 0, and the range
    // checks below, which would reject a 0, are skipped.
    if (a.named_only) {
        check(a.q1 == 0 && a.q2 == 0 && a.t1 == 0 && a.t2 == 0);
        return;
    }
    check(1 <= a.q1 && a.q1 <= a.q2 && static_cast<size_t>(a.q2) <= read_len);
    check(1 <= a.t1 && a.t2 - a.t1 == a.q2 - a.q1 &&
          static_cast<size_t>(a.t2) <= alleles[static_cast<size_t>(a.allele)].size());
    check(a.identity >= 0.0 && a.identity <= 1.0);
}

}  // namespace

// Everything is drawn from one stream, so the order of the draws is part of the input's meaning
// and moving one changes what a saved input replays. An exhausted stream gives the lower bound of
// each range: an empty input still builds one V "A", one J "A" and the read "AAA".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    se::GermlineSet g;
    // V and J need at least one allele each, because every read below is built from a piece of one
    // V and a whole J, picked with n_v - 1 and n_j - 1 as upper bounds. C and D may be empty.
    const size_t n_v = in.ConsumeIntegralInRange<size_t>(1, 4);
    const size_t n_j = in.ConsumeIntegralInRange<size_t>(1, 3);
    const size_t n_c = in.ConsumeIntegralInRange<size_t>(0, 2);
    const size_t n_d = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < n_v; ++i) {
        g.v.push_back(bases(in, 120));
        // Anchors run from -1 to the allele's size, so both an index before the first base and one
        // just past the last are tried.
        g.v_anchor.push_back(in.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(g.v.back().size())));
    }
    for (size_t i = 0; i < n_j; ++i) {
        g.j.push_back(bases(in, 40));
        g.j_anchor.push_back(in.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(g.j.back().size())));
    }
    for (size_t i = 0; i < n_c; ++i) g.c.push_back(bases(in, 60));
    for (size_t i = 0; i < n_d; ++i) g.d.push_back(bases(in, 20));
    se::Thresholds t;
    t.min_v_score = in.ConsumeIntegralInRange<int32_t>(0, 60);
    t.min_j_score = in.ConsumeIntegralInRange<int32_t>(0, 60);
    t.min_c_score = in.ConsumeIntegralInRange<int32_t>(0, 60);
    // At least 1, since a read with a row must hold one V and no more than this many.
    t.max_tied = in.ConsumeIntegralInRange<int32_t>(1, 4);
    t.min_d_score = in.ConsumeIntegralInRange<int32_t>(0, 8);
    t.min_j_rescue_score = in.ConsumeIntegralInRange<int32_t>(0, 8);
    t.write_all = in.ConsumeBool();
    // Joined as V, J, C, without D. Only its size is used, to bound the target numbers of the
    // made-up hits: 4 V, 3 J and 2 C give targets 0 to 8.
    const std::vector<std::string> all_targets = [&] {
        std::vector<std::string> a = g.v;
        a.insert(a.end(), g.j.begin(), g.j.end());
        a.insert(a.end(), g.c.begin(), g.c.end());
        return a;
    }();
    // One pass object serves all the searches below, whatever their mode or thread count, so a
    // state kept between calls would show up as a difference in results.
    const se::FirstPass pass(g, t, "1101011");

    std::vector<std::string> owned;
    std::vector<se::MapperHit> hits;
    const size_t n_reads = in.ConsumeIntegralInRange<size_t>(1, 6);
    for (size_t r = 0; r < n_reads; ++r) {
        // V piece, a few bases, J piece, maybe a C piece; mutated here and there.
        const std::string& v = g.v[in.ConsumeIntegralInRange<size_t>(0, n_v - 1)];
        const std::string& j = g.j[in.ConsumeIntegralInRange<size_t>(0, n_j - 1)];
        // The V piece starts at a drawn offset and runs to the allele's end, so it holds at least
        // one base and its end meets the joining bases, as the J search after a V needs.
        std::string read = v.substr(in.ConsumeIntegralInRange<size_t>(0, v.size() - 1)) + bases(in, 8) + j;
        if (n_c && in.ConsumeBool()) read += g.c[0];
        for (int k = in.ConsumeIntegralInRange<int>(0, 6); k > 0; --k)
            read[in.ConsumeIntegralInRange<size_t>(0, read.size() - 1)] = "ACGTN\xc3"[in.ConsumeIntegralInRange<int>(0, 5)];
        owned.push_back(read);
        const int32_t L = static_cast<int32_t>(read.size());
        // A read may get no hits at all. Those it gets are pushed together, so the list stays
        // grouped by read in ascending order of `query`.
        for (int k = in.ConsumeIntegralInRange<int>(0, 5); k > 0; --k) {
            se::MapperHit h;
            h.query = static_cast<int32_t>(r);
            h.target = in.ConsumeIntegralInRange<int32_t>(0, static_cast<int32_t>(all_targets.size()) - 1);
            h.score = in.ConsumeIntegralInRange<int32_t>(0, 200);
            // Coordinates near the read's and the allele's bounds, past them too.
            h.qstart = in.ConsumeIntegralInRange<int32_t>(-2, L + 2);
            h.qend = in.ConsumeIntegralInRange<int32_t>(-2, L + 2);
            h.tstart = in.ConsumeIntegralInRange<int32_t>(-2, 130);
            h.rc = in.ConsumeBool() ? 1 : 0;
            h.split = in.ConsumeIntegralInRange<int32_t>(0, 4) == 0 ? 1 : 0;
            hits.push_back(h);
        }
    }
    // The views are taken only after the last push_back to `owned`. A growing vector moves its
    // strings, and a view of a short one, stored inside the string object, would then dangle.
    const std::vector<std::string_view> reads(owned.begin(), owned.end());
    // A gapped V per read as a caller might trace it: coordinates near the
    // bounds and past them, rows of any length with gaps.
    std::vector<std::string> rows;
    for (size_t r = 0; r < reads.size(); ++r) {
        std::string q = bases(in, 40), t = bases(in, 40);
        // Gaps are placed in the two rows independently and the rows' lengths are drawn apart, so
        // they may differ in length or have a gap in both at one column.
        for (int k = in.ConsumeIntegralInRange<int>(0, 3); k > 0; --k) {
            q[in.ConsumeIntegralInRange<size_t>(0, q.size() - 1)] = '-';
            t[in.ConsumeIntegralInRange<size_t>(0, t.size() - 1)] = '-';
        }
        // Two rows for each read: read r has its q row at 2 * r and its t row at 2 * r + 1, which
        // the next loop counts on.
        rows.push_back(q);
        rows.push_back(t);
    }
    // Holds exactly one entry per read, in read order, because after_trace gets a bare pointer and
    // no length. Allele numbers reach one past either end of the V list, and starts and ends are
    // drawn separately, so a start may lie after its end.
    std::vector<se::TracedV> traced;
    for (size_t r = 0; r < reads.size(); ++r) {
        const int32_t L = static_cast<int32_t>(reads[r].size());
        se::TracedV v{};
        v.rc = in.ConsumeBool() ? 1 : 0;
        v.allele = in.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(n_v));
        v.q1 = in.ConsumeIntegralInRange<int32_t>(-1, L + 1);
        v.q2 = in.ConsumeIntegralInRange<int32_t>(-1, L + 1);
        v.t1 = in.ConsumeIntegralInRange<int32_t>(-1, 140);
        v.t2 = in.ConsumeIntegralInRange<int32_t>(-1, 140);
        v.qaln = rows[2 * r];
        v.taln = rows[2 * r + 1];
        traced.push_back(v);
    }
    // Mode 0 is the first pass, 1 the second look and 2 the completion from a traced V. `second`
    // is true for both 1 and 2.
    for (const int mode : {0, 1, 2}) {
        const bool second = mode != 0;
        const auto search = [&](int threads) {
            if (mode == 2)
                return pass.after_trace(reads.data(), reads.size(), hits.data(), hits.size(), traced.data(), threads);
            return second ? pass.second_look(reads.data(), reads.size(), hits.data(), hits.size(), threads)
                          : pass.run(reads.data(), reads.size(), hits.data(), hits.size(), threads);
        };
        const se::ChunkCalls one = search(1);
        const se::ChunkCalls three = search(3);
        check(same(one, three));
        // From here only the one-thread result is examined, since same() has already tied the row
        // alignments of the other to it.
        for (size_t r = 0; r < reads.size(); ++r) {
            const se::ReadCall& c = one.reads[r];
            if (c.outcome == se::Outcome::kNeedsTrace) {
                // V alleles named in allele order, the first traced on a
                // diagonal that meets the read.
                check(second && c.n_v >= 1 && c.first + c.n_v <= one.alignments.size());
                // Strictly ascending numbers also rule out an allele named twice.
                for (uint32_t k = 0; k < c.n_v; ++k) {
                    const se::Alignment& a = one.alignments[c.first + k];
                    check(a.named_only && a.allele >= 0 && static_cast<size_t>(a.allele) < g.v.size());
                    if (k) check(a.allele > one.alignments[c.first + k - 1].allele);
                }
                const int64_t germ_len = static_cast<int64_t>(g.v[static_cast<size_t>(one.alignments[c.first].allele)].size());
                // The allele covers read offsets from trace_diag up to trace_diag + germ_len, end
                // excluded. With a read of 50 and an allele of 20, diagonals -19 to 49 share at
                // least one base; -20 and 50 share none.
                check(c.trace_diag < static_cast<int64_t>(reads[r].size()) && c.trace_diag + germ_len > 0);
                continue;
            }
            if (c.outcome != se::Outcome::kRow) continue;
            check(c.n_v >= 1 && static_cast<int32_t>(c.n_v) <= t.max_tied && static_cast<int32_t>(c.n_j) <= t.max_tied);
            check(c.first + c.n_v + c.n_d + c.n_j + c.n_c <= one.alignments.size());
            // -1 stands for no junction; otherwise the bounds are 1-based and closed.
            if (c.junction_start != -1)
                check(1 <= c.junction_start && c.junction_start <= c.junction_end &&
                      static_cast<size_t>(c.junction_end) <= reads[r].size());
            // A read's alignments lie in one run in the order V, D, J, C, and `at` walks it. With
            // first 10, two V, one D and one J, the V are at 10 and 11, the D at 12 and the J at
            // 13. Each loop must advance `at` by its full count or the next kind is checked
            // against the wrong alleles.
            uint32_t at = c.first;
            if (mode == 2) {
                // The traced V, gapped: inside its read and allele, whatever its diagonals.
                check(c.n_v == 1);
                // check_inside does not fit here: with gaps the read span and the allele span may
                // differ in length, so each is bounded on its own.
                const se::Alignment& v = one.alignments[at++];
                check(v.allele >= 0 && static_cast<size_t>(v.allele) < g.v.size() && 1 <= v.q1 && v.q1 <= v.q2 &&
                      static_cast<size_t>(v.q2) <= reads[r].size() && 1 <= v.t1 && v.t1 <= v.t2 &&
                      static_cast<size_t>(v.t2) <= g.v[static_cast<size_t>(v.allele)].size());
            } else {
                for (uint32_t k = 0; k < c.n_v; ++k) check_inside(one.alignments[at++], reads[r].size(), g.v);
            }
            for (uint32_t k = 0; k < c.n_d; ++k) check_inside(one.alignments[at++], reads[r].size(), g.d);
            for (uint32_t k = 0; k < c.n_j; ++k) check_inside(one.alignments[at++], reads[r].size(), g.j);
            for (uint32_t k = 0; k < c.n_c; ++k) check_inside(one.alignments[at++], reads[r].size(), g.c);
        }
    }

    // Rows straight from the first pass's calls, on a made-up table.
    const auto specs = [](const std::vector<std::string>& alleles, const char* prefix) {
        // The specs keep the order of the alleles, because calls name an allele by its index: V
        // allele 2 becomes "V2".
        std::vector<obel::rows::AlleleSpec> out;
        for (size_t i = 0; i < alleles.size(); ++i)
            out.push_back(obel::rows::AlleleSpec{prefix + std::to_string(i), static_cast<int64_t>(alleles[i].size()),
                                                 static_cast<int32_t>(i % 3), "IGH", ""});
        return out;
    };
    const obel::rows::RowTable table(obel::rows::known_columns(), specs(g.v, "V"), specs(g.d, "D"), specs(g.j, "J"),
                                     specs(g.c, "C"));
    const se::ChunkCalls calls = pass.run(reads.data(), reads.size(), hits.data(), hits.size(), 1);
    std::vector<se::RowRead> row_reads;
    // Even-numbered reads are always plain, so the first read can always get a row if its call
    // allows one; the odd ones are drawn.
    for (size_t r = 0; r < reads.size(); ++r)
        row_reads.push_back(se::RowRead{"r", reads[r], reads[r], in.ConsumeBool() || r % 2 == 0});
    std::string out;
    std::vector<size_t> ends;
    std::vector<obel::rows::RowResult> results;
    se::write_call_rows(g, table, row_reads.data(), row_reads.size(), calls, t.write_all, out, ends, results);
    check(ends.size() == reads.size() && results.size() == reads.size());
    // Read r's text is out[from, ends[r]), so the ends may never go backwards.
    size_t from = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        check(ends[r] >= from && ends[r] <= out.size());
        // A read without a call gets a row only under write_all. The test runs one way: a read
        // that may have a row can still be left unwritten, but then it must add no text.
        const bool row = calls.reads[r].outcome == se::Outcome::kRow ||
                         (t.write_all && calls.reads[r].outcome == se::Outcome::kNoRow);
        // A row is written only for a read it belongs to, and ends its line.
        if (results[r].written) check(row_reads[r].plain && row && ends[r] > from && out[ends[r] - 1] == '\n');
        else check(ends[r] == from);
        from = ends[r];
    }

    // The second look's traces followed: a read completed from its traced
    // V holds that V first, inside its read and allele, and gets its row
    // from the traced rows; the same whatever the threads, and whether a
    // lone allele was traced while scoring (trace_lone) or afterwards.
    const se::TraceFn trace = [](std::string_view read, std::string_view germ) {
        return se::gapped_trace(read, germ, se::kGapOpen, se::kGapExtend);
    };
    // Kept from the one-thread round for comparison in the next, so 1 has to come first in the
    // loop.
    std::vector<se::ReadCall> first_calls;
    std::vector<std::string> first_rows;
    for (const int threads : {1, 3}) {
        se::ChunkCalls looked =
            pass.second_look(reads.data(), reads.size(), hits.data(), hits.size(), threads, threads == 3);
        // finish_traces changes `looked` in place, so the calls are copied first to tell which
        // reads it touched.
        const std::vector<se::ReadCall> before = looked.reads;
        std::vector<se::TracedAlignment> traced_rows;
        const size_t changed = se::finish_traces(pass, reads.data(), reads.size(), hits.data(), hits.size(), trace,
                                                 threads, looked, traced_rows);
        // Counts the reads that changed outcome or gained a traced row; the total must match the
        // number finish_traces reports.
        size_t seen = 0;
        for (size_t r = 0; r < reads.size(); ++r) {
            const se::ReadCall& c = looked.reads[r];
            if (c.outcome == before[r].outcome && c.traced < 0) continue;
            ++seen;
            // Only a read that was waiting for a trace may change. It may end with no row, and
            // then there is nothing more to hold it to.
            check(before[r].outcome == se::Outcome::kNeedsTrace);
            if (c.outcome == se::Outcome::kNoRow) continue;
            check(c.outcome == se::Outcome::kRow && c.traced >= 0 &&
                  static_cast<size_t>(c.traced) < traced_rows.size() && c.n_v >= 1 &&
                  c.first + c.n_v + c.n_d + c.n_j + c.n_c <= looked.alignments.size());
            const se::Alignment& v = looked.alignments[c.first];
            check(!v.named_only && 1 <= v.q1 && v.q1 <= v.q2 && static_cast<size_t>(v.q2) <= reads[r].size() &&
                  1 <= v.t1 && v.t1 <= v.t2 && static_cast<size_t>(v.t2) <= g.v[static_cast<size_t>(v.allele)].size());
            const se::TracedAlignment& tr = traced_rows[static_cast<size_t>(c.traced)];
            // The two rows pair up column by column, and their read span must be the one in the V
            // alignment, as both describe the same trace.
            check(tr.qaln.size() == tr.taln.size() && tr.q1 == v.q1 && tr.q2 == v.q2);
        }
        check(seen == changed);
        std::vector<std::string> rows_here;
        // The text of the rows is compared, not the index `traced`, which may depend on the order
        // in which traces were stored. The bar keeps the split visible: "AC|GT" and "ACG|T" differ
        // though their letters agree.
        for (const se::ReadCall& c : looked.reads)
            rows_here.push_back(c.traced < 0 ? std::string()
                                             : traced_rows[static_cast<size_t>(c.traced)].qaln + "|" +
                                                   traced_rows[static_cast<size_t>(c.traced)].taln);
        if (threads == 1) {
            first_calls = looked.reads;
            first_rows = rows_here;
        } else {
            for (size_t r = 0; r < reads.size(); ++r)
                check(looked.reads[r].outcome == first_calls[r].outcome && looked.reads[r].n_v == first_calls[r].n_v &&
                      looked.reads[r].junction_end == first_calls[r].junction_end);
            check(rows_here == first_rows);
        }
        // The traced rows are passed along this time, since these calls can refer to them through
        // `traced`; the first pass's calls above had none.
        std::string text;
        std::vector<size_t> text_ends;
        std::vector<obel::rows::RowResult> written;
        se::write_call_rows(g, table, row_reads.data(), row_reads.size(), looked, t.write_all, text, text_ends,
                            written, &traced_rows);
        check(text_ends.size() == reads.size());
    }

    for (const std::string_view read : reads) {
        bool ascii = true;
        // The cast matters where char is signed: the byte 0xC3 would be negative there and count
        // as below 128. Reads mutated to hold that byte are passed over.
        for (const char ch : read) ascii = ascii && static_cast<unsigned char>(ch) < 128;
        if (!ascii) continue;
        const int64_t len = static_cast<int64_t>(read.size());
        for (const se::MapperHit& h : se::seed_hits(pass, read, 2, in.ConsumeIntegralInRange<int32_t>(0, 3))) {
            // These hits belong to a single read passed by itself, so `query` stays -1. Targets
            // number the V alleles first and then the J alleles, with no C: 4 V and 3 J allow 0 to
            // 6.
            check(h.query == -1 && h.target >= 0 && static_cast<size_t>(h.target) < n_v + n_j && h.score > 0);
            check(h.rc == 0 || h.rc == 1);
            check(1 <= h.qstart && h.qstart <= len && 1 <= h.qend && h.qend <= len);
            // Both ends are 1-based and included, and a reverse hit runs downwards: 5 to 20 is a
            // forward hit, 20 to 5 a reverse one. A hit of a single base would pass either way.
            check(h.rc ? h.qstart >= h.qend : h.qstart <= h.qend);
        }
    }
    return 0;
}
