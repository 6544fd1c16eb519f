// One scaffold alignment cut into AIRR CIGARs for V, J and C, plus the point
// substitutions in V and J, in a single walk. Counters are 64-bit so that a
// start near 2^31 - 1 plus the row length, or qlen minus a negative position,
// cannot wrap.
#include <string>

#include "markup/alignment_walk.h"
#include "markup/markup.h"

namespace obel::markup {

namespace {

enum Segment { kV, kJ, kC, kSegments, kNone = kSegments };

struct SegmentTrack {
    std::string ops;          // run-length encoded op letters seen so far
    char run_op = 0;          // current run, not yet in ops
    int64_t run_len = 0;
    bool has_body = false;    // some column of this segment holds a query residue
    int64_t first_q = 0;      // 1-based query positions of the first/last such residue
    int64_t last_q = 0;
    int64_t first_ref = 0;    // segment-relative position of the first target residue; 0 = unseen
    std::string mutations;

    void push_op(char op) {
        if (op == run_op) {
            ++run_len;
            return;
        }
        flush_run();
        run_op = op;
        run_len = 1;
    }
    void flush_run() {
        if (run_len > 0) {
            ops += std::to_string(run_len);
            ops += run_op;
        }
        run_len = 0;
    }
};

bool is_acgt(unsigned char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace

std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  int32_t qstart, int32_t tstart, int32_t qlen,
                                                  int32_t t_vend, int32_t t_jstart, int32_t t_vjend) {
    SegmentTrack seg[kSegments];
    const size_t n = column_count(qaln, taln);
    int64_t q = qstart, t = tstart;

    for (size_t i = 0; i < n; ++i) {
        const bool qr = is_residue(qaln[i]), tr = is_residue(taln[i]);
        // An insertion sees the next scaffold position in t, so it joins the
        // segment that follows it. V is tested first: it wins any overlap.
        Segment s;
        int64_t rel = 0;  // segment-relative position of t
        if (t_vend != 0 && t <= t_vend) {
            s = kV;
            rel = t;
        } else if (t_vjend == 0) {
            s = kNone;
        } else if (t > t_vjend) {
            s = kC;
            rel = t - t_vjend;
        } else if (t_jstart != 0 && t >= t_jstart) {
            s = kJ;
            rel = t - t_jstart + 1;
        } else {
            s = kNone;
        }

        if (s != kNone) {
            SegmentTrack& g = seg[s];
            // A gap over a gap is a D too: the query holds nothing there.
            const char op = !qr ? 'D' : (tr ? 'M' : 'I');
            g.push_op(op);
            if (qr) {
                if (!g.has_body) {
                    g.has_body = true;
                    g.first_q = q;
                }
                g.last_q = q;
            }
            if (tr && g.first_ref == 0) g.first_ref = rel;
            if (op == 'M' && s != kC) {
                const unsigned char tb = fold_case(taln[i]), qb = fold_case(qaln[i]);
                if (tb != qb && is_acgt(tb) && is_acgt(qb)) {
                    std::string& m = g.mutations;
                    if (!m.empty()) m += ',';
                    m += static_cast<char>(tb);
                    m += std::to_string(rel);
                    m += static_cast<char>(qb);
                }
            }
        }
        q += qr;
        t += tr;
    }

    static const char* const kCigarKey[kSegments] = {"v_cigar", "j_cigar", "c_cigar"};
    std::map<std::string, std::string> out;
    for (int s = kV; s < kSegments; ++s) {
        SegmentTrack& g = seg[s];
        if (!g.has_body) continue;
        g.flush_run();
        std::string cigar;
        if (g.first_q - 1 > 0) cigar += std::to_string(g.first_q - 1) + 'S';
        const int64_t f = g.first_ref == 0 ? 1 : g.first_ref;
        if (f - 1 > 0) cigar += std::to_string(f - 1) + 'N';
        cigar += g.ops;
        if (int64_t{qlen} - g.last_q > 0) cigar += std::to_string(int64_t{qlen} - g.last_q) + 'S';
        out.emplace(kCigarKey[s], std::move(cigar));
    }
    if (!seg[kV].mutations.empty()) out.emplace("v_mutations", std::move(seg[kV].mutations));
    if (!seg[kJ].mutations.empty()) out.emplace("j_mutations", std::move(seg[kJ].mutations));
    return out;
}

}  // namespace obel::markup
