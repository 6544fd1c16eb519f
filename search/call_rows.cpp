#include "search/call_rows.h"

#include "common/bases.h"

namespace obel::search {

namespace {

ByteView view(std::string_view s) { return ByteView{s.data(), s.size()}; }

}  // namespace

void write_call_rows(const GermlineSet& germline, const rows::RowTable& table, const RowRead* reads, size_t n,
                     const ChunkCalls& calls, bool write_all, std::string& out, std::vector<size_t>& ends,
                     std::vector<rows::RowResult>& results, const std::vector<TracedAlignment>* traced) {
    std::vector<rows::ReadInput> inputs(n);
    std::vector<rows::Segment> segments;
    segments.reserve(calls.alignments.size());
    // The reverse-complemented reads the rows view: one string each, made
    // before any is viewed, so that none moves afterwards.
    std::vector<std::string> flipped(n);
    for (size_t i = 0; i < n; ++i) {
        const ReadCall& c = calls.reads[i];
        if (c.outcome == Outcome::kRow && c.rc) flipped[i] = reverse_complement(reads[i].read);
    }
    const std::vector<std::string>* alleles[rows::kSegmentKinds] = {&germline.v, &germline.d, &germline.j,
                                                                    &germline.c};
    for (size_t i = 0; i < n; ++i) {
        const ReadCall& c = calls.reads[i];
        rows::ReadInput& in = inputs[i];
        in.name = view(reads[i].name);
        in.sequence = view(reads[i].given);
        if (!reads[i].plain || (c.outcome != Outcome::kRow && c.outcome != Outcome::kNoRow)) {
            in.plain = false;
            continue;
        }
        if (c.outcome == Outcome::kNoRow) {
            // With write_all, the row of a read with no calls: the read as
            // searched, forward; without, no row.
            if (write_all) in.oriented = view(reads[i].read);
            else in.plain = false;
            continue;
        }
        const std::string_view oriented = c.rc ? std::string_view(flipped[i]) : reads[i].read;
        in.oriented = view(oriented);
        in.rev_comp = c.rc;
        in.junction_start = c.junction_start;
        in.junction_end = c.junction_end;
        const uint32_t counts[rows::kSegmentKinds] = {c.n_v, c.n_d, c.n_j, c.n_c};
        uint32_t at = c.first;
        for (int k = 0; k < rows::kSegmentKinds; ++k) {
            in.first[k] = static_cast<uint32_t>(segments.size());
            in.count[k] = counts[k];
            for (uint32_t m = 0; m < counts[k]; ++m, ++at) {
                const Alignment& a = calls.alignments[at];
                rows::Segment s;
                s.allele = a.allele;
                s.score = a.score;
                s.q1 = a.q1;
                s.t1 = a.t1;
                s.q2 = a.q2;
                s.t2 = a.t2;
                // The pass checked every aligned stretch against its read
                // and allele; an alignment that only names its allele has
                // empty rows, as the search's own objects do.
                if (k == 0 && m == 0 && c.traced >= 0 && traced) {
                    const TracedAlignment& t = (*traced)[static_cast<size_t>(c.traced)];
                    s.qaln = view(t.qaln);
                    s.taln = view(t.taln);
                } else if (!a.named_only) {
                    const std::string& germ = (*alleles[k])[static_cast<size_t>(a.allele)];
                    s.qaln = ByteView{oriented.data() + a.q1 - 1, static_cast<size_t>(a.q2 - a.q1 + 1)};
                    s.taln = ByteView{germ.data() + a.t1 - 1, static_cast<size_t>(a.t2 - a.t1 + 1)};
                }
                segments.push_back(s);
            }
        }
    }
    rows::write_rows(table.facts, table.columns, inputs, segments, out, ends, results);
}

}  // namespace obel::search
