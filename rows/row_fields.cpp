// One read's alignments to its row's fields: the calls, the alignment rows
// (IMGT layout for a gapped V, the ungapped one otherwise), each segment's
// CIGAR, identity and coordinates, the regions, the junction, the
// translations and the flags.
#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "markup/markup.h"
#include "rows/row_math.h"
#include "rows/row_slots.h"
#include "rows/rows.h"

namespace obel::rows {

namespace {

using std::string_view;

// Thrown inside a row whose alignments break what the reference builder
// takes for granted (an index it would take from the end or fail on): the
// read is left to that builder, which decides what such a row is.
struct NotPlain {};

string_view view(const ByteView& b) { return string_view(b.data, b.size); }

// A position handed to the markup kernels, which take 32 bits.
int32_t narrow(int64_t x) {
    if (x < INT32_MIN || x > INT32_MAX) throw NotPlain{};
    return static_cast<int32_t>(x);
}

bool has(string_view s, char c) { return s.find(c) != string_view::npos; }

struct Span {
    SegmentKind kind;
    int64_t lo, hi;   // 1-based closed columns of the alignment rows
};

class RowBuilder {
public:
    RowBuilder(const SetFacts& facts, const std::vector<Segment>& segments) : facts_(facts), segments_(segments) {}

    // Fills `row` for `read`, or throws NotPlain.
    void build(const ReadInput& read, Row& row);

    bool called() const { return called_; }
    bool productive() const { return productive_; }

private:
    const Segment* first(const ReadInput& read, SegmentKind kind) const {
        if (read.count[kind] == 0) return nullptr;
        return &segment(read.first[kind]);
    }
    const Segment& segment(uint64_t i) const {
        if (i >= segments_.size()) throw NotPlain{};
        return segments_[static_cast<size_t>(i)];
    }
    const AlleleFacts& allele(SegmentKind kind, int64_t index) const {
        const std::vector<AlleleFacts>& all = facts_.alleles(kind);
        if (index < 0 || static_cast<size_t>(index) >= all.size()) throw NotPlain{};
        return all[static_cast<size_t>(index)];
    }
    // The names of the tied alleles, comma-separated.
    std::string calls(const ReadInput& read, SegmentKind kind) const;
    // The gapped index of ungapped allele base t (1-based).
    static int64_t column(const GappedFacts& g, int64_t t) {
        if (t < 1 || static_cast<uint64_t>(t) > g.columns.size()) throw NotPlain{};
        return g.columns[static_cast<size_t>(t - 1)];
    }
    // Frame (0-2) of the allele's codons on the read at the alignment's
    // start or end (they differ after a frameshifting indel).
    static int64_t read_frame(const Segment& a, const AlleleFacts& al, bool at_end);
    void segment_fields(SegmentKind kind, const Segment& a, int64_t qlen, int64_t glen);
    void alignment_fields(const std::vector<Span>& spans, string_view seq, string_view germ, string_view seq_aa,
                          string_view germ_aa, int64_t frame, const AlleleFacts* ja, const Segment* j);
    void set_region(string_view read, int region, int64_t start, int64_t end, int64_t frame, string_view read_aa,
                    int64_t grid);
    void v_regions(string_view read, const Segment& v, const GappedFacts& vf, string_view read_aa, int64_t grid);
    void junction_regions(string_view read, const Segment* j, int64_t js, int64_t je, string_view read_aa,
                          int64_t grid);
    void junction(const ReadInput& read, const Segment& v, const Segment& j, const AlleleFacts& va,
                  const AlleleFacts& ja, string_view read_aa, int64_t grid);

    const SetFacts& facts_;
    const std::vector<Segment>& segments_;
    Row* row_ = nullptr;
    bool called_ = false;
    bool productive_ = false;
    bool v_frameshift_ = false;
    std::optional<std::pair<int64_t, int64_t>> fwr3_;   // FWR3's bounds as the V alignment placed them
    std::string seq_, germ_, trimmed_q_, trimmed_t_, scratch_;
};

// translate(s[start:end], (grid - start) % 3) cut out of aa, the translation
// of the whole read from frame `grid`.
string_view codons(string_view aa, int64_t grid, int64_t start, int64_t end) {
    const int64_t f = mod3(grid - start);
    const int64_t k = floordiv3(start + f - grid);
    const int64_t n = end - start - f;
    return n > 0 ? py_slice(aa, k, k + floordiv3(n)) : string_view();
}

// The rows without the columns of read insertions: one column per germline base.
void trimmed(const Segment& a, std::string& q, std::string& t) {
    const string_view qaln = view(a.qaln), taln = view(a.taln);
    if (taln.find('-') == string_view::npos && qaln.size() >= taln.size()) {
        // Most alignments are ungapped: the rows as they are.
        q.assign(qaln.substr(0, taln.size()));
        t.assign(taln);
        return;
    }
    q.clear();
    t.clear();
    for (size_t i = 0; i < taln.size(); ++i) {
        if (taln[i] == '-') continue;
        q += qaln[i];
        t += taln[i];
    }
}

// An alignment row covering germline bases t0, t0+1, ... (0-based, one
// column each) with the germline's '.' runs put back in place.
void insert_gaps(const GappedFacts& g, string_view row, int64_t t0, std::string& out) {
    int64_t last = 0;
    const int64_t n_row = static_cast<int64_t>(row.size());
    for (const auto& [b, n] : g.runs) {
        const int64_t cut = b - t0;
        if (cut <= 0) continue;
        if (cut >= n_row) break;
        out += py_slice(row, last, cut);
        out.append(static_cast<size_t>(n), '.');
        last = cut;
    }
    out += py_slice(row, last, n_row);
}

// translate_aligned(seq, 0) of a read row laid out on the allele's gapped
// numbering: `pad` dots, the V's columns up to gapped index `end`, then
// columns without dots. Its whole-gap codons are those of the padding and
// the allele's own before `end`.
std::string read_row_aa(const GappedFacts& g, string_view seq, int64_t pad, int64_t end) {
    const std::string aa = markup::translate(seq, 0);
    const int64_t first = floordiv3(pad);
    std::string out(static_cast<size_t>(first), '.');
    int64_t last = first;
    for (auto [a, b] : g.dot_codons) {
        if (b <= first) continue;
        if (3 * a >= end) break;
        if (a < first) a = first;
        out += py_slice(aa, last, a);
        out.append(static_cast<size_t>(b - a), '.');
        last = b;
    }
    out += py_slice(aa, last, static_cast<int64_t>(aa.size()));
    return out;
}

std::string RowBuilder::calls(const ReadInput& read, SegmentKind kind) const {
    std::string out;
    for (uint32_t i = 0; i < read.count[kind]; ++i) {
        const Segment& s = segment(uint64_t{read.first[kind]} + i);
        if (i) out += ',';
        out += allele(kind, s.allele).spec.name;
    }
    return out;
}

int64_t RowBuilder::read_frame(const Segment& a, const AlleleFacts& al, bool at_end) {
    const int64_t t = at_end ? a.t2 : a.t1;
    const int64_t phase = al.has_gapped ? column(al.gapped, t) % 3 : mod3(t - 1 - al.spec.frame);
    return mod3((at_end ? a.q2 : a.q1) - 1 - phase);
}

void RowBuilder::segment_fields(SegmentKind kind, const Segment& a, int64_t qlen, int64_t glen) {
    Row& row = *row_;
    const string_view qaln = view(a.qaln), taln = view(a.taln);
    const int64_t n = static_cast<int64_t>(qaln.size());
    const int64_t q1 = a.q1, t1 = a.t1;
    std::string& cigar = row.text[static_cast<size_t>(segment_slot(kind, kCigar))];
    cigar.clear();
    if (n && qaln.size() == taln.size() && q1 >= 1 && t1 >= 1 && t1 + n <= glen + 1 && !has(qaln, '-') &&
        !has(taln, '-')) {
        // Gapless (nearly every segment): one run of M between the clips.
        if (q1 > 1) cigar += std::to_string(q1 - 1) + 'S';
        if (t1 > 1) cigar += std::to_string(t1 - 1) + 'N';
        cigar += std::to_string(n) + 'M';
        if (qlen >= q1 + n) cigar += std::to_string(qlen - q1 - n + 1) + 'S';
    } else {
        const std::map<std::string, std::string> cut =
            markup::segment_cigars(qaln, taln, narrow(a.q1), narrow(a.t1), narrow(qlen), narrow(glen), 0, 0);
        const auto found = cut.find("v_cigar");
        if (found != cut.end()) cigar = found->second;
    }
    row.set_int(segment_slot(kind, kScore), a.score);
    row.set_float(segment_slot(kind, kIdentity), markup::aln_identity(qaln, taln, narrow(a.t1), narrow(a.t1), narrow(a.t2)));
    row.set_int(segment_slot(kind, kSeqStart), a.q1);
    row.set_int(segment_slot(kind, kSeqEnd), a.q2);
    row.set_int(segment_slot(kind, kGermStart), a.t1);
    row.set_int(segment_slot(kind, kGermEnd), a.t2);
}

void RowBuilder::build(const ReadInput& in, Row& row) {
    row_ = &row;
    called_ = productive_ = v_frameshift_ = false;
    fwr3_.reset();
    row.clear();
    const string_view read = view(in.oriented);
    const int64_t L = static_cast<int64_t>(read.size());
    const Segment* v = first(in, kV);
    const Segment* j = first(in, kJ);
    row.set(kSequenceId, view(in.name));
    row.set(kSequence, in.rev_comp ? read : view(in.sequence));
    row.set_bool(kRevComp, in.rev_comp);
    row.set(kVCall, calls(in, kV));
    row.set(kJCall, calls(in, kJ));
    for (const Slot flag : {kProductive, kStopCodon, kVjInFrame, kVFrameshift, kCompleteVdj}) row.set_bool(flag, false);
    const AlleleFacts* va = v ? &allele(kV, v->allele) : nullptr;
    const AlleleFacts* ja = j ? &allele(kJ, j->allele) : nullptr;
    const GappedFacts* vf = va && va->has_gapped ? &va->gapped : nullptr;
    narrow(in.junction_start);
    narrow(in.junction_end);
    for (const Segment* s : {v, j, first(in, kD), first(in, kC)}) {
        if (!s) continue;
        if (s->qaln.size != s->taln.size) throw NotPlain{};
        for (const int64_t x : {s->score, s->q1, s->t1, s->q2, s->t2}) narrow(x);
    }

    // sequence_alignment and germline_alignment, piece by piece, with each
    // segment's (first, last) column.
    std::string& seq = seq_;
    std::string& germ = germ_;
    seq.clear();
    germ.clear();
    std::vector<Span> spans;
    int64_t width = 0;
    int64_t aln_frame = 0;   // frame of the V codons in sequence_alignment
    int64_t pad = -1;        // IMGT layout: the dots before the read's first V base
    int64_t v_germ_len = 0;  // the V's share of the germline row
    if (v) {
        segment_fields(kV, *v, L, va->spec.length);
        row.set(kLocus, va->spec.locus);
        if (vf) {
            // IMGT layout: insertions leave the rows.
            trimmed(*v, trimmed_q_, trimmed_t_);
            pad = column(*vf, v->t1);
            const int64_t end = column(*vf, v->t2) + 1;
            seq.append(static_cast<size_t>(pad), '.');
            insert_gaps(*vf, trimmed_q_, v->t1 - 1, seq);
            germ += py_slice(vf->gapped, 0, end);
            row.set_int(segment_slot(kV, kGermStart), 1);
            row.set_int(segment_slot(kV, kGermEnd), end);
        } else {
            seq += view(v->qaln);
            germ += view(v->taln);
            aln_frame = mod3(-(v->t1 - 1 - int64_t{va->spec.frame}));
        }
        v_germ_len = static_cast<int64_t>(germ.size());
        width = static_cast<int64_t>(seq.size());
        spans.push_back({kV, 1, width});
        const string_view qaln = view(v->qaln), taln = view(v->taln);
        v_frameshift_ = mod3(std::count(taln.begin(), taln.end(), '-') - std::count(qaln.begin(), qaln.end(), '-')) != 0;
        row.set_bool(kVFrameshift, v_frameshift_);
    }
    if (j) {
        segment_fields(kJ, *j, L, ja->spec.length);
        if (row.text[kLocus].empty()) row.set(kLocus, ja->spec.locus);
    }

    // sequence_aa's frame: every other translation of a stretch of the read
    // in that frame is a slice of it.
    int64_t grid = -1;
    if (v)
        grid = read_frame(*v, *va, false);
    else if (j)
        grid = read_frame(*j, *ja, false);
    const std::string read_aa = grid >= 0 ? markup::translate(read, static_cast<int32_t>(grid)) : std::string();

    if (v && j) {
        const Segment* d = first(in, kD);
        auto np = [&](int64_t from, int64_t to, Slot text, Slot length) {
            const string_view s = py_slice(read, from, to);
            row.set(text, s);
            row.set_int(length, static_cast<int64_t>(s.size()));
            seq += s;
            germ.append(s.size(), 'N');
            width += static_cast<int64_t>(s.size());
        };
        if (d) {
            const AlleleFacts& da = allele(kD, d->allele);
            row.set(kDCall, calls(in, kD));
            segment_fields(kD, *d, L, da.spec.length);
            np(v->q2, d->q1 - 1, kNp1, kNp1Length);
            string_view s = view(d->qaln), g = view(d->taln);
            if (pad >= 0) {
                trimmed(*d, trimmed_q_, trimmed_t_);
                s = trimmed_q_;
                g = trimmed_t_;
            }
            seq += s;
            germ += g;
            spans.push_back({kD, width + 1, width + static_cast<int64_t>(s.size())});
            width += static_cast<int64_t>(s.size());
            np(d->q2, j->q1 - 1, kNp2, kNp2Length);
        } else {
            np(v->q2, j->q1 - 1, kNp1, kNp1Length);
        }
        junction(in, *v, *j, *va, *ja, read_aa, grid);
        row.set_bool(kCompleteVdj, v->t1 == 1 && j->t2 >= ja->coding_end);
    }
    if (j) {
        string_view s = view(j->qaln), g = view(j->taln);
        if (pad >= 0) {
            trimmed(*j, trimmed_q_, trimmed_t_);
            s = trimmed_q_;
            g = trimmed_t_;
        }
        seq += s;
        germ += g;
        spans.push_back({kJ, width + 1, width + static_cast<int64_t>(s.size())});
        if (!v) aln_frame = mod3(-(j->t1 - 1 - int64_t{ja->spec.frame}));
    }
    row.set(kSequenceAlignment, seq);
    row.set(kGermlineAlignment, germ);
    if (!seq.empty()) {
        std::string seq_aa, germ_aa;
        if (vf) {
            // IMGT layout, frame 0: the V's codons come from the allele's own
            // translation, and only the padding and its gaps are whole-gap
            // codons in the read's row. A read holding '.' itself (an unknown
            // base in old FASTQ) takes the general translation.
            const int64_t k = floordiv3(v_germ_len);
            seq_aa = has(read, '.') ? translate_aligned(seq, 0) : read_row_aa(*vf, seq, pad, v_germ_len);
            germ_aa = std::string(py_slice(vf->germ_aa, 0, k));
            germ_aa += translate_aligned(py_slice(germ, 3 * k, static_cast<int64_t>(germ.size())), 0);
        } else {
            seq_aa = translate_aligned(seq, aln_frame);
            germ_aa = translate_aligned(germ, aln_frame);
        }
        row.set(kSequenceAlignmentAa, seq_aa);
        row.set(kGermlineAlignmentAa, germ_aa);
        alignment_fields(spans, seq, germ, seq_aa, germ_aa, aln_frame, ja, j);
    }
    if (vf && v) v_regions(read, *v, *vf, read_aa, grid);
    if (in.junction_start > 0 && in.junction_end > 0)
        junction_regions(read, j, in.junction_start, in.junction_end, read_aa, grid);
    if (grid >= 0) row.set(kSequenceAa, read_aa);

    if (const Segment* c = first(in, kC)) {
        row.set(kCCall, calls(in, kC));
        segment_fields(kC, *c, L, allele(kC, c->allele).spec.length);
    }
    called_ = !row.text[kVCall].empty() && !row.text[kJCall].empty();
}

void RowBuilder::alignment_fields(const std::vector<Span>& spans, string_view seq, string_view germ,
                                  string_view seq_aa, string_view germ_aa, int64_t frame, const AlleleFacts* ja,
                                  const Segment* j) {
    Row& row = *row_;
    for (const Span& span : spans) {
        const int64_t lo = span.lo, hi = span.hi;
        const string_view s = py_slice(seq, lo - 1, hi), g = py_slice(germ, lo - 1, hi);
        row.set(segment_slot(span.kind, kSeqAln), s);
        row.set(segment_slot(span.kind, kGermAln), g);
        row.set_int(segment_slot(span.kind, kAlnStart), lo);
        row.set_int(segment_slot(span.kind, kAlnEnd), hi);
        if (lo == 1) {
            // Column 1 on, in the rows' own frame: a prefix of their translation.
            const int64_t n = floordiv3(std::max<int64_t>(hi - frame, 0));
            row.set(segment_slot(span.kind, kSeqAlnAa), py_slice(seq_aa, 0, n));
            row.set(segment_slot(span.kind, kGermAlnAa), py_slice(germ_aa, 0, n));
            continue;
        }
        const int64_t own = mod3(frame - (lo - 1));
        int64_t f = own;
        if (span.kind == kJ && ja && j) {
            // J in its own frame: after an out-of-frame junction the V's
            // frame would translate it as noise.
            f = mod3(-(j->t1 - 1 - int64_t{ja->spec.frame}));
        }
        if (f == own && !has(s, '.') && !has(g, '.')) {
            // On the rows' own codons, none of them a gap: slices of theirs.
            const int64_t k = floordiv3(lo - 1 + f - frame);
            const int64_t n = hi - lo + 1 > f ? floordiv3(hi - lo + 1 - f) : 0;
            row.set(segment_slot(span.kind, kSeqAlnAa), py_slice(seq_aa, k, k + n));
            row.set(segment_slot(span.kind, kGermAlnAa), py_slice(germ_aa, k, k + n));
        } else {
            row.set(segment_slot(span.kind, kSeqAlnAa), translate_aligned(s, f));
            row.set(segment_slot(span.kind, kGermAlnAa), translate_aligned(g, f));
        }
    }
}

void RowBuilder::set_region(string_view read, int region, int64_t start, int64_t end, int64_t frame,
                            string_view read_aa, int64_t grid) {
    if (start < 1 || end < start) return;
    Row& row = *row_;
    const string_view nt = py_slice(read, start - 1, end);
    row.set(region_slot(region, kRegionNt), nt);
    if (frame == grid)
        row.set(region_slot(region, kRegionAa),
                codons(read_aa, grid, start - 1, start - 1 + static_cast<int64_t>(nt.size())));
    else
        row.set(region_slot(region, kRegionAa), markup::translate(nt, static_cast<int32_t>(mod3(frame - (start - 1)))));
    row.set_int(region_slot(region, kRegionStart), start);
    row.set_int(region_slot(region, kRegionEnd), end);
}

void RowBuilder::v_regions(string_view read, const Segment& v, const GappedFacts& vf, string_view read_aa,
                           int64_t grid) {
    Row& row = *row_;
    const int64_t t1 = v.t1, t2 = v.t2, q1 = v.q1;
    const string_view qaln = view(v.qaln), taln = view(v.taln);
    std::vector<std::pair<int64_t, int64_t>> placed;
    if (has(qaln, '-') || has(taln, '-')) {
        std::vector<int32_t> starts, ends;
        for (const auto& [s, e] : vf.regions) {
            starts.push_back(narrow(std::max(s, t1)));
            ends.push_back(narrow(std::min(e, t2)));
        }
        placed = markup::transfer_regions(qaln, taln, narrow(v.q1), narrow(v.t1), starts, ends);
        if (placed.size() < 5) throw NotPlain{};
    }
    const int64_t shift = q1 - t1;  // gapless: germline base t sits at read position t + shift
    const int64_t L = static_cast<int64_t>(read.size());
    for (int i = 0; i < 5; ++i) {
        const int64_t s = std::max(vf.regions[i].first, t1), e = std::min(vf.regions[i].second, t2);
        if (s > e) continue;
        const int64_t qs = placed.empty() ? s + shift : placed[static_cast<size_t>(i)].first;
        const int64_t qe = placed.empty() ? e + shift : placed[static_cast<size_t>(i)].second;
        if (qs < 1 || qe < qs) continue;
        // Each region read in the frame of its own first germline base, so
        // that one after a frameshifting indel still is.
        const int64_t frame = mod3(qs - 1 - column(vf, s));
        const string_view nt = py_slice(read, qs - 1, qe);
        row.set(region_slot(i, kRegionNt), nt);
        if (frame == grid) {
            const int64_t f = mod3(grid - qs + 1);
            const int64_t k = floordiv3(qs - 1 + f - grid);
            const int64_t n = std::min(qe, L) - qs + 1 - f;
            row.set(region_slot(i, kRegionAa), n > 0 ? py_slice(read_aa, k, k + floordiv3(n)) : string_view());
        } else {
            row.set(region_slot(i, kRegionAa), markup::translate(nt, static_cast<int32_t>(mod3(frame - (qs - 1)))));
        }
        row.set_int(region_slot(i, kRegionStart), qs);
        row.set_int(region_slot(i, kRegionEnd), qe);
        if (i == kFwr3) fwr3_ = std::make_pair(qs, qe);
    }
}

void RowBuilder::junction_regions(string_view read, const Segment* j, int64_t js, int64_t je, string_view read_aa,
                                  int64_t grid) {
    set_region(read, kCdr3, js + 3, je - 3, mod3(js - 1), read_aa, grid);
    // FWR4 opens with the junction's last codon (IMGT 118, the W/F).
    if (j && j->q2 >= je) set_region(read, kFwr4, je - 2, j->q2, mod3(je - 3), read_aa, grid);
    // FWR3 ends with the cysteine (IMGT 312) whatever the V alignment covers.
    if (fwr3_ && fwr3_->second != js + 2) set_region(read, kFwr3, fwr3_->first, js + 2, mod3(js - 1), read_aa, grid);
}

void RowBuilder::junction(const ReadInput& in, const Segment& v, const Segment& j, const AlleleFacts& va,
                          const AlleleFacts& ja, string_view read_aa, int64_t grid) {
    Row& row = *row_;
    const string_view read = view(in.oriented);
    const int64_t start = in.junction_start, end = in.junction_end;
    bool in_frame;
    string_view junction;
    if (start > 0 && end > 0) {
        junction = py_slice(read, start - 1, end);
        const int64_t n = static_cast<int64_t>(junction.size());
        in_frame = n % 3 == 0;
        row.set(kJunction, junction);
        row.set_int(kJunctionLength, n);
        // Out of frame: the codons from the cysteine on, the partial one dropped.
        if (mod3(start - 1) == grid) {
            row.set(kJunctionAa, codons(read_aa, grid, start - 1, start - 1 + n));
        } else {
            row.set(kJunctionAa, markup::translate(junction, 0));
        }
        row.set_int(kJunctionAaLength, static_cast<int64_t>(row.text[kJunctionAa].size()));
    } else {
        in_frame = read_frame(v, va, true) == read_frame(j, ja, false);
    }
    row.set_bool(kVjInFrame, in_frame);
    const bool stop = has(codons(read_aa, grid, v.q1 - 1, std::min<int64_t>(j.q2, static_cast<int64_t>(read.size()))), '*');
    row.set_bool(kStopCodon, stop);
    productive_ = !junction.empty() && in_frame && !stop && !v_frameshift_;
    row.set_bool(kProductive, productive_);
}

}  // namespace

void write_rows(const SetFacts& facts, const Columns& columns, const std::vector<ReadInput>& reads,
                const std::vector<Segment>& segments, std::string& out, std::vector<size_t>& ends,
                std::vector<RowResult>& results) {
    RowBuilder builder(facts, segments);
    Row row;
    ends.resize(reads.size());
    results.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        RowResult& result = results[i];
        result = RowResult{};
        if (reads[i].plain && reads[i].oriented.size <= INT32_MAX) {
            try {
                builder.build(reads[i], row);
                append_row(columns, row, out);
                result.written = true;
                result.called = builder.called();
                result.productive = builder.productive();
            } catch (const NotPlain&) {
            }
        }
        ends[i] = out.size();
    }
}

}  // namespace obel::rows
