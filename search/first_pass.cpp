#include "search/first_pass.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/bases.h"
#include "common/worker_split.h"
#include "markup/markup.h"
#include "placement/placement.h"
#include "search/gapped.h"
#include "search/gapped_trace.h"
#include "search/j_after_v.h"

namespace obel::search {
namespace {

// A V alignment is taken as it stands when it reaches within this many read
// bases of the start of its diagonal's overlap with the allele and within
// kVEndSlack of its end (recombination trims a few bases there), at an
// identity of at least kMinIdentity; the caller's own search uses the same
// bars to decide what it trusts.
constexpr int64_t kVStartSlack = 6;
constexpr int64_t kVEndSlack = 20;
constexpr double kMinIdentity = 0.80;
// Bases after the V end below which a read without a J hit is taken as it
// is: too few to hold a J's junction anchor.
constexpr int64_t kJMinTail = 6;

enum class Segment { kV, kJ, kC };

struct Scratch {
    std::vector<const MapperHit*> v, j, c;
    std::vector<Alignment> found;
    std::string oriented;
    std::optional<TracedAlignment> traced_v;  // look_again's, with trace_lone
};

// Identity of the whole stretch the read shares with the allele along the
// alignment's diagonal: to the read's or the allele's start for a V
// (`toward_start`), to their end otherwise. The mapper's extension stops
// where mismatches pile up, so alleles that differ only beyond it are still
// told apart. Coordinates are checked by the caller, so both windows lie
// inside their strings.
double stretch_identity(std::string_view read, std::string_view germ, const Alignment& a, bool toward_start) {
    const int64_t diag = int64_t{a.t1} - a.q1;
    const int64_t L = static_cast<int64_t>(read.size());
    int64_t q_from, q_to;
    if (toward_start) {
        q_from = std::max<int64_t>(1, 1 - diag);
        q_to = a.q2;
    } else {
        q_from = a.q1;
        q_to = std::min<int64_t>(L, static_cast<int64_t>(germ.size()) - diag);
    }
    const int64_t n = q_to - q_from + 1;
    if (n <= 0) return 0.0;
    const int64_t mm = markup::count_mismatches(read, static_cast<uint64_t>(q_from - 1), germ,
                                                static_cast<uint64_t>(q_from - 1 + diag), static_cast<uint64_t>(n),
                                                static_cast<int32_t>(n));
    return 1.0 - static_cast<double>(mm) / static_cast<double>(n);
}

// The hits' ungapped alignments, then those tied at the best (score,
// identity), in hit order. False when a hit's span leaves the read or the
// allele: the caller's search decides what such a hit means.
bool best_alignments(std::string_view read, const std::vector<std::string>& alleles, int32_t offset,
                     const std::vector<const MapperHit*>& hits, bool toward_start, std::vector<Alignment>& out) {
    out.clear();
    const int64_t L = static_cast<int64_t>(read.size());
    for (const MapperHit* h : hits) {
        const int32_t idx = h->target - offset;
        const std::string& germ = alleles[static_cast<size_t>(idx)];
        const int64_t q1 = h->rc ? L - h->qstart + 1 : h->qstart;
        const int64_t q2 = h->rc ? L - h->qend + 1 : h->qend;
        const int64_t t1 = h->tstart;
        const int64_t t2 = t1 + (q2 - q1);
        if (q1 < 1 || q2 < q1 || q2 > L || t1 < 1 || t2 > static_cast<int64_t>(germ.size())) return false;
        Alignment a{idx, h->score, static_cast<int32_t>(q1), static_cast<int32_t>(t1),
                    static_cast<int32_t>(q2), static_cast<int32_t>(t2), 0.0, false};
        a.identity = stretch_identity(read, germ, a, toward_start);
        out.push_back(a);
    }
    if (out.empty()) return true;
    int32_t top_score = out[0].score;
    double top_identity = out[0].identity;
    for (const Alignment& a : out) {
        if (a.score > top_score || (a.score == top_score && a.identity > top_identity)) {
            top_score = a.score;
            top_identity = a.identity;
        }
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const Alignment& a) { return a.score != top_score || a.identity != top_identity; }),
              out.end());
    return true;
}

// The alignment with its columns before read position `first_q` cut off
// (ungapped: both starts move together); score and identity stay.
void clip_read_start(Alignment& a, int32_t first_q) {
    if (a.q1 >= first_q) return;
    a.t1 += first_q - a.q1;
    a.q1 = first_q;
}

}  // namespace

FirstPass::FirstPass(GermlineSet germline, Thresholds thresholds, std::string_view seed_mask)
    : germline_(std::move(germline)), thresholds_(thresholds) {
    prepare();
    std::vector<std::string_view> vj;
    for (const std::string& s : germline_.v) vj.emplace_back(s);
    vj.insert(vj.end(), j_views_.begin(), j_views_.end());
    own_seeds_ = std::make_unique<placement::SeedIndex>(vj, seed_mask);
    seeds_ = own_seeds_.get();
}

FirstPass::FirstPass(GermlineSet germline, Thresholds thresholds, const placement::SeedIndex& seeds)
    : germline_(std::move(germline)), seeds_(&seeds), thresholds_(thresholds) {
    prepare();
}

void FirstPass::prepare() {
    if (germline_.v_anchor.size() != germline_.v.size() || germline_.j_anchor.size() != germline_.j.size())
        throw std::invalid_argument("one anchor per V and per J allele");
    if (thresholds_.max_tied < 1) throw std::invalid_argument("max_tied must be at least 1");
    // Rows are cut from the alleles byte for byte as the caller cuts them
    // character for character: the two agree on ASCII only.
    for (const auto* list : {&germline_.v, &germline_.j, &germline_.c, &germline_.d})
        for (const std::string& s : *list)
            if (!ascii_only(s)) throw std::invalid_argument("allele sequences must be ASCII");
    for (const std::string& s : germline_.d) d_views_.emplace_back(s);
    for (const std::string& s : germline_.j) j_views_.emplace_back(s);
    d_place_ = std::make_unique<placement::PlaceIndex>(d_views_);
    j_place_ = std::make_unique<placement::PlaceIndex>(j_views_);
}

FirstPass::~FirstPass() = default;
FirstPass::FirstPass(FirstPass&&) noexcept = default;

namespace {

struct Context {
    const GermlineSet& g;
    const std::vector<std::string_view>& d_views;
    const placement::PlaceIndex& d_place;
    const Thresholds& t;
    JAfterV j_search;
    bool trace_lone = false;  // see FirstPass::second_look
};

ReadCall finish(const Context& cx, std::string_view read, bool rc, std::vector<Alignment>& v_best,
                std::vector<Alignment>& j_best, const std::vector<const MapperHit*>& c_hits,
                std::vector<Alignment>& out, const TracedV* gapped);

// One read's first pass; its alignments are appended to `out`.
ReadCall search_read(const Context& cx, std::string_view given, const MapperHit* const* hits, size_t n_hits,
                     Scratch& s, std::vector<Alignment>& out) {
    ReadCall call;
    const GermlineSet& g = cx.g;
    const Thresholds& t = cx.t;
    if (given.size() > kMaxReadLength || !ascii_only(given)) return call;
    const int32_t n_v = static_cast<int32_t>(g.v.size());
    const int32_t n_vj = n_v + static_cast<int32_t>(g.j.size());

    // The read's strand is that of its first V hit in the mapper's order.
    const MapperHit* lead = nullptr;
    for (size_t i = 0; i < n_hits && !lead; ++i)
        if (hits[i]->target < n_v && hits[i]->score >= t.min_v_score) lead = hits[i];
    if (!lead) {
        call.verdict = Verdict::kWeak;
        return call;
    }
    const int32_t rc = lead->rc;
    s.v.clear();
    s.j.clear();
    s.c.clear();
    for (size_t i = 0; i < n_hits; ++i) {
        const MapperHit* h = hits[i];
        if (h->rc != rc) continue;
        if (h->target < n_v) {
            if (h->score >= t.min_v_score) s.v.push_back(h);
        } else if (h->target < n_vj) {
            if (h->score >= t.min_j_score) s.j.push_back(h);
        } else if (h->score >= t.min_c_score) {
            s.c.push_back(h);
        }
    }
    // The mark of an indel on a V or J hit calls for gapped alignment.
    for (const MapperHit* h : s.v) {
        if (!h->split) continue;
        const bool strong = std::any_of(s.v.begin(), s.v.end(),
                                        [](const MapperHit* x) { return x->score >= kStrongVScore; });
        call.verdict = strong ? Verdict::kNeedsGaps : Verdict::kWeak;
        return call;
    }
    for (const MapperHit* h : s.j)
        if (h->split) return call;

    std::string_view read = given;
    if (rc) {
        s.oriented.resize(given.size());
        reverse_complement(given.data(), given.size(), s.oriented.data());
        read = s.oriented;
    }
    const int64_t L = static_cast<int64_t>(read.size());

    std::vector<Alignment> v_best, j_best;
    if (!best_alignments(read, g.v, 0, s.v, true, v_best)) return call;
    if (!best_alignments(read, g.j, n_v, s.j, false, j_best)) return call;
    const Alignment v = v_best[0];
    const int64_t diag = int64_t{v.q1} - v.t1;
    const int64_t overlap_from = std::max<int64_t>(1, 1 + diag);
    const int64_t overlap_to = std::min<int64_t>(L, static_cast<int64_t>(g.v[static_cast<size_t>(v.allele)].size()) + diag);
    if (v.q1 - overlap_from > kVStartSlack || overlap_to - v.q2 > kVEndSlack || v.identity < kMinIdentity) {
        call.verdict = Verdict::kWeak;
        return call;
    }
    if (j_best.empty() && L - v.q2 >= kJMinTail) {
        // A J is short: its hit often scores below min_j_score, or a 16-mer
        // seed misses it. The weak hits' diagonals come first.
        std::vector<std::pair<int32_t, int64_t>> hint;
        for (size_t i = 0; i < n_hits; ++i) {
            const MapperHit* h = hits[i];
            if (h->target < n_v || h->target >= n_vj || h->rc != rc) continue;
            const int64_t q = rc ? L - h->qstart + 1 : h->qstart;
            hint.emplace_back(h->target - n_v, q - h->tstart);
        }
        if (!j_after_v(cx.j_search, read, v.q2, std::move(hint), j_best)) return call;
    }

    return finish(cx, read, rc != 0, v_best, j_best, s.c, out, nullptr);
}

// D, the junction and C once the V (ungapped, tied best first) and J are
// chosen; `c_hits` on the read's strand, above min_c_score.
ReadCall finish(const Context& cx, std::string_view read, bool rc, std::vector<Alignment>& v_best,
                std::vector<Alignment>& j_best, const std::vector<const MapperHit*>& c_hits,
                std::vector<Alignment>& out, const TracedV* gapped) {
    ReadCall call;
    const GermlineSet& g = cx.g;
    const Thresholds& t = cx.t;
    const int64_t L = static_cast<int64_t>(read.size());
    const int32_t n_vj = static_cast<int32_t>(g.v.size() + g.j.size());
    const Alignment v = v_best[0];
    const size_t max_tied = static_cast<size_t>(t.max_tied);
    if (v_best.size() > max_tied) v_best.resize(max_tied);
    if (j_best.size() > max_tied) j_best.resize(max_tied);
    if (!j_best.empty()) {
        if (j_best[0].q2 <= v.q2) {
            j_best.clear();  // a J "upstream" of the V end is a chance match inside the V
        } else {
            clip_read_start(j_best[0], v.q2 + 1);
        }
    }
    call.rc = rc;
    if (j_best.empty() && !t.write_all) {
        call.outcome = Outcome::kNoRow;
        return call;
    }

    std::vector<Alignment> d_best;
    if (!j_best.empty()) {
        const Alignment& j = j_best[0];
        const std::string_view interior = read.substr(static_cast<size_t>(v.q2), static_cast<size_t>(j.q1 - 1 - v.q2));
        if (!cx.d_views.empty() && !interior.empty()) {
            const std::vector<placement::Placement> placed =
                cx.d_place.place_best(interior, placement::PlaceParams{t.min_d_score, -1, -1});
            if (!placed.empty()) {
                const placement::Placement& p = placed[0];
                const int32_t q1 = v.q2 + 1 + p.i_start;
                const int32_t q2 = v.q2 + 1 + p.i_end;
                const int32_t t1 = p.d_start + 1;
                d_best.push_back(Alignment{p.allele, p.score, q1, t1, q2, t1 + (q2 - q1), 0.0, false});
                // The tied alleles only lend their names to the call.
                for (size_t i = 1; i < placed.size(); ++i)
                    d_best.push_back(Alignment{placed[i].allele, p.score, 0, 0, 0, 0, 0.0, true});
            }
        }
        const int32_t va = g.v_anchor[static_cast<size_t>(v.allele)];
        const int32_t ja = g.j_anchor[static_cast<size_t>(j.allele)];
        if (va >= 0 && ja >= 0) {
            // Ungapped: a germline position projects along the diagonal,
            // past the alignment's ends too. A gapped V projects through
            // its columns where it covers the position.
            int64_t start = int64_t{va} + 1 + (int64_t{v.q1} - v.t1);
            const int64_t tpos = int64_t{va} + 1;
            if (gapped && v.t1 <= tpos && tpos <= v.t2) {
                const auto through = markup::transfer_regions(gapped->qaln, gapped->taln, v.q1, v.t1,
                                                              {static_cast<int32_t>(tpos)}, {static_cast<int32_t>(tpos)});
                // Not covered (a read gap there): from the start, as the
                // caller's projection falls back to.
                start = through[0].first > 0 ? through[0].first : v.q1 - (v.t1 - tpos);
            } else if (gapped && tpos > v.t2) {
                start = v.q2 + (tpos - v.t2);
            } else if (gapped) {
                start = v.q1 - (v.t1 - tpos);
            }
            const int64_t end = int64_t{ja} + 3 + (int64_t{j.q1} - j.t1);
            if (1 <= start && end <= L && end - start + 1 >= 6) {
                call.junction_start = static_cast<int32_t>(start);
                call.junction_end = static_cast<int32_t>(end);
            }
        }
    }

    std::vector<Alignment> c_best;
    if (!c_hits.empty()) {
        for (const MapperHit* h : c_hits)
            if (h->split) return ReadCall{};
        if (!best_alignments(read, g.c, n_vj, c_hits, false, c_best)) return ReadCall{};
        const int32_t after = j_best.empty() ? v.q2 : j_best[0].q2;
        c_best.erase(std::remove_if(c_best.begin(), c_best.end(), [&](const Alignment& a) { return a.q2 < after + 1; }),
                     c_best.end());
        for (Alignment& a : c_best) clip_read_start(a, after + 1);
    }

    call.outcome = Outcome::kRow;
    call.first = static_cast<uint32_t>(out.size());
    call.n_v = static_cast<uint32_t>(v_best.size());
    call.n_d = static_cast<uint32_t>(d_best.size());
    call.n_j = static_cast<uint32_t>(j_best.size());
    call.n_c = static_cast<uint32_t>(c_best.size());
    for (const auto* list : {&v_best, &d_best, &j_best, &c_best}) out.insert(out.end(), list->begin(), list->end());
    return call;
}

// The second look's bars (the interpreted search holds the same): V alleles
// followed per strand; what makes the best ungapped V segment worth a
// gapped try, which alleles are tried and what the gapped score must gain.
constexpr size_t kHardVCandidates = 64;
constexpr int32_t kGappedMinScore = 40;
constexpr int64_t kGappedStartSlack = 12;
constexpr int64_t kGappedEndSlack = 30;
constexpr size_t kGappedCandidates = 3;
constexpr int32_t kGappedWithin = 24;
constexpr int32_t kGappedGain = 8;

struct VSegment {
    int32_t score;
    int32_t allele;
    int64_t diag;   // read offset minus allele offset
    int64_t q0, q1; // 0-based inclusive
    bool tied;      // another diagonal of the allele scores the same
};

// Each candidate allele's best ungapped segment over its diagonals, carried
// on to the start of the overlap when what lies before it still matches at
// least every other base; best first, then by allele. A segment tied with
// another diagonal of its allele is marked: which one the interpreted
// search keeps depends on its set order.
void v_segments(std::string_view read, const std::vector<std::string>& alleles,
                const std::vector<std::pair<int32_t, int64_t>>& cands, std::vector<VSegment>& segs) {
    segs.clear();
    if (cands.empty()) return;
    std::vector<std::string_view> views;
    std::vector<int64_t> diags;
    for (const auto& [a, d] : cands) {
        views.emplace_back(alleles[static_cast<size_t>(a)]);
        diags.push_back(d);
    }
    const std::vector<placement::Segment> found = placement::diagonal_segments(read, views, diags, 2, -3);
    for (size_t i = 0; i < cands.size();) {
        size_t k = i;
        VSegment best{0, cands[i].first, 0, -1, -1, false};
        bool tied = false;
        for (; k < cands.size() && cands[k].first == cands[i].first; ++k) {
            const placement::Segment& f = found[k];
            if (f.score <= 0) continue;
            int32_t score = f.score;
            int64_t q0 = f.q_start;
            const int64_t d = cands[k].second;
            const int64_t first = std::max<int64_t>(0, d);
            if (q0 > first) {
                const int64_t n = q0 - first;
                const int64_t mm = markup::count_mismatches(read, static_cast<uint64_t>(first), views[k],
                                                            static_cast<uint64_t>(first - d), static_cast<uint64_t>(n),
                                                            static_cast<int32_t>(n));
                if (2 * (n - mm) >= n) {
                    score += static_cast<int32_t>(2 * (n - mm) - 3 * mm);
                    q0 = first;
                }
            }
            if (best.q0 < 0 || score > best.score) {
                best = VSegment{score, cands[k].first, d, q0, f.q_end, false};
                tied = false;
            } else if (score == best.score) {
                tied = true;
            }
        }
        if (best.q0 >= 0) {
            best.tied = tied;
            segs.push_back(best);
        }
        i = k;
    }
    std::stable_sort(segs.begin(), segs.end(), [](const VSegment& a, const VSegment& b) {
        return a.score != b.score ? a.score > b.score : a.allele < b.allele;
    });
}

// The tied best at (score, identity), by allele.
void keep_tied(std::vector<Alignment>& alns) {
    int32_t top_score = alns[0].score;
    double top_identity = alns[0].identity;
    for (const Alignment& a : alns)
        if (a.score > top_score || (a.score == top_score && a.identity > top_identity)) {
            top_score = a.score;
            top_identity = a.identity;
        }
    alns.erase(std::remove_if(alns.begin(), alns.end(),
                              [&](const Alignment& a) { return a.score != top_score || a.identity != top_identity; }),
               alns.end());
    std::stable_sort(alns.begin(), alns.end(), [](const Alignment& a, const Alignment& b) { return a.allele < b.allele; });
}

// One read's second look: every allele diagonal the hits name, followed
// over its whole overlap, on the strand where the V (then the J hits)
// score best. Left to the caller: a read without a V at min_v_score, one
// whose V a gapped alignment wins (its traceback is the caller's), and ties
// the interpreted search breaks by set order.
ReadCall look_again(const Context& cx, std::string_view given, const MapperHit* const* hits, size_t n_hits,
                     Scratch& s, std::vector<Alignment>& out) {
    const GermlineSet& g = cx.g;
    const Thresholds& t = cx.t;
    if (given.size() > kMaxReadLength || !ascii_only(given)) return ReadCall{};
    const int32_t n_v = static_cast<int32_t>(g.v.size());
    const int32_t n_vj = n_v + static_cast<int32_t>(g.j.size());
    const int64_t L = static_cast<int64_t>(given.size());

    std::vector<std::pair<int32_t, int64_t>> v_cands[2], j_cands[2];
    std::vector<int32_t> v_seen[2], split;
    int32_t j_top[2] = {0, 0};
    for (size_t i = 0; i < n_hits; ++i) {
        const MapperHit* h = hits[i];
        const int rc = h->rc;
        const int64_t diag = (rc ? L - h->qstart + 1 : h->qstart) - int64_t{h->tstart};
        if (h->target < n_v) {
            std::vector<int32_t>& seen = v_seen[rc];
            const bool known = std::find(seen.begin(), seen.end(), h->target) != seen.end();
            if (known || seen.size() < kHardVCandidates) {
                if (!known) seen.push_back(h->target);
                v_cands[rc].emplace_back(h->target, diag);
                if (h->split) split.push_back(h->target);
            }
        } else if (h->target < n_vj) {
            j_cands[rc].emplace_back(h->target - n_v, diag);
            j_top[rc] = std::max(j_top[rc], h->score);
        }
    }
    std::string_view strands[2] = {given, {}};
    s.oriented.resize(given.size());
    reverse_complement(given.data(), given.size(), s.oriented.data());
    strands[1] = s.oriented;
    std::vector<VSegment> segs[2];
    int best_strand = 0;
    std::pair<int32_t, int32_t> best_key{-1, -1};
    for (int rc = 0; rc < 2; ++rc) {
        std::sort(v_cands[rc].begin(), v_cands[rc].end());
        v_cands[rc].erase(std::unique(v_cands[rc].begin(), v_cands[rc].end()), v_cands[rc].end());
        v_segments(strands[rc], g.v, v_cands[rc], segs[rc]);
        const std::pair<int32_t, int32_t> key{segs[rc].empty() ? 0 : segs[rc][0].score, j_top[rc]};
        if (key > best_key) {
            best_strand = rc;
            best_key = key;
        }
    }
    const std::string_view read = strands[best_strand];
    const std::vector<VSegment>& vs = segs[best_strand];
    if (vs.empty()) return ReadCall{};
    const int32_t top = vs[0].score;
    if (top < t.min_v_score) return ReadCall{};
    // Only the segments the choice below looks at must be free of ties.
    size_t n_top = 0;
    while (n_top < vs.size() && vs[n_top].score == top) ++n_top;
    for (size_t i = 0; i < std::min(vs.size(), std::max(n_top, kGappedCandidates)); ++i)
        if (vs[i].tied) return ReadCall{};
    std::vector<Alignment> v_best;
    for (const VSegment& v : vs) {
        if (v.score != top) break;
        v_best.push_back(segment_alignment(read, g.v[static_cast<size_t>(v.allele)], v.allele, v.score, v.diag, v.q0,
                                           v.q1));
    }
    {
        const VSegment& v = vs[0];
        const int64_t germ_len = static_cast<int64_t>(g.v[static_cast<size_t>(v.allele)].size());
        const int64_t overlap_from = std::max<int64_t>(0, v.diag);
        const int64_t overlap_to = std::min<int64_t>(L, germ_len + v.diag) - 1;
        bool marked = false;
        for (size_t i = 0; i < std::min(kGappedCandidates, vs.size()); ++i)
            marked |= std::find(split.begin(), split.end(), vs[i].allele) != split.end();
        if (top >= kGappedMinScore &&
            (v.q0 - overlap_from > kGappedStartSlack || overlap_to - v.q1 > kGappedEndSlack || marked)) {
            // An indel ends the ungapped segment early: where a gapped
            // alignment wins, its traceback (and the rest of the read) is
            // the caller's, which tie it picks being its aligner's.
            const size_t tried = std::min(vs.size(), std::max(kGappedCandidates, v_best.size()));
            size_t scored = 0;
            for (size_t i = 0; i < tried; ++i) scored += vs[i].score >= top - kGappedWithin;
            // A lone allele is traced at once: its traceback (on the window
            // the caller would trace) gives the score too, and when it wins,
            // as all but a few do, the caller need not fill the matrix again.
            std::optional<TracedAlignment> lone;
            std::vector<std::pair<int32_t, int64_t>> winners;   // (allele, diag)
            int32_t best_gapped = -1;
            for (size_t i = 0; i < tried; ++i) {
                if (vs[i].score < top - kGappedWithin) continue;
                const std::string& germ = g.v[static_cast<size_t>(vs[i].allele)];
                const auto [lo, hi] = gapped_window(L, vs[i].diag, static_cast<int64_t>(germ.size()));
                const std::string_view window = read.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
                if (cx.trace_lone && scored == 1 && hi > lo && !germ.empty())
                    lone = gapped_trace(window, germ, kGapOpen, kGapExtend);
                const int32_t score = lone ? lone->score : gapped_score(window, germ, kGapOpen, kGapExtend);
                if (score < 0) return ReadCall{};
                if (score > best_gapped) {
                    best_gapped = score;
                    winners.clear();
                }
                if (score == best_gapped) winners.emplace_back(vs[i].allele, vs[i].diag);
            }
            if (best_gapped >= top + kGappedGain) {
                // Below min_v_score the read has no V: the caller's too.
                if (best_gapped < t.min_v_score) return ReadCall{};
                std::sort(winners.begin(), winners.end());
                ReadCall call;
                call.outcome = Outcome::kNeedsTrace;
                call.rc = best_strand != 0;
                call.trace_diag = winners[0].second;
                call.first = static_cast<uint32_t>(out.size());
                call.n_v = static_cast<uint32_t>(winners.size());
                for (const auto& [allele, diag] : winners)
                    out.push_back(Alignment{allele, best_gapped, 0, 0, 0, 0, 0.0, true});
                s.traced_v = std::move(lone);
                return call;
            }
        }
    }
    keep_tied(v_best);
    std::vector<Alignment> j_best;
    if (!j_after_v(cx.j_search, read, v_best[0].q2, j_cands[best_strand], j_best)) return ReadCall{};
    s.c.clear();
    for (size_t i = 0; i < n_hits; ++i) {
        const MapperHit* h = hits[i];
        if (h->target >= n_vj && h->score >= t.min_c_score && h->rc == best_strand) s.c.push_back(h);
    }
    return finish(cx, read, best_strand != 0, v_best, j_best, s.c, out, nullptr);
}

// The J, D, junction and C of a read whose V the caller traced with gaps,
// as the second look would go on from it.
ReadCall follow_trace(const Context& cx, std::string_view given, const MapperHit* const* hits, size_t n_hits,
                     const TracedV& tv, Scratch& s, std::vector<Alignment>& out) {
    const GermlineSet& g = cx.g;
    const Thresholds& t = cx.t;
    if (given.size() > kMaxReadLength || !ascii_only(given)) return ReadCall{};
    const int32_t n_v = static_cast<int32_t>(g.v.size());
    const int32_t n_vj = n_v + static_cast<int32_t>(g.j.size());
    const int64_t L = static_cast<int64_t>(given.size());
    if (tv.allele < 0 || tv.allele >= n_v) return ReadCall{};
    const int64_t germ_len = static_cast<int64_t>(g.v[static_cast<size_t>(tv.allele)].size());
    if (tv.q1 < 1 || tv.q2 < tv.q1 || tv.q2 > L || tv.t1 < 1 || tv.t2 < tv.t1 || tv.t2 > germ_len) return ReadCall{};
    std::string_view read = given;
    if (tv.rc) {
        s.oriented.resize(given.size());
        reverse_complement(given.data(), given.size(), s.oriented.data());
        read = s.oriented;
    }
    std::vector<std::pair<int32_t, int64_t>> j_cands;
    s.c.clear();
    for (size_t i = 0; i < n_hits; ++i) {
        const MapperHit* h = hits[i];
        if (h->rc != tv.rc) continue;
        if (h->target >= n_v && h->target < n_vj)
            j_cands.emplace_back(h->target - n_v, (h->rc ? L - h->qstart + 1 : h->qstart) - int64_t{h->tstart});
        else if (h->target >= n_vj && h->score >= t.min_c_score)
            s.c.push_back(h);
    }
    std::vector<Alignment> j_best;
    if (!j_after_v(cx.j_search, read, tv.q2, std::move(j_cands), j_best)) return ReadCall{};
    // The V's rows are the caller's: only its coordinates matter here.
    std::vector<Alignment> v_best{Alignment{tv.allele, 0, tv.q1, tv.t1, tv.q2, tv.t2, 0.0, false}};
    return finish(cx, read, tv.rc != 0, v_best, j_best, s.c, out, &tv);
}

}  // namespace

ChunkCalls FirstPass::run(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                          int threads) const {
    return run_chunk(reads, n_reads, hits, n_hits, threads, false, nullptr);
}

ChunkCalls FirstPass::second_look(const std::string_view* reads, size_t n_reads, const MapperHit* hits,
                                  size_t n_hits, int threads, bool trace_lone) const {
    return run_chunk(reads, n_reads, hits, n_hits, threads, true, nullptr, trace_lone);
}

ChunkCalls FirstPass::after_trace(const std::string_view* reads, size_t n_reads, const MapperHit* hits,
                                  size_t n_hits, const TracedV* traced, int threads) const {
    return run_chunk(reads, n_reads, hits, n_hits, threads, true, traced);
}

ChunkCalls FirstPass::run_chunk(const std::string_view* reads, size_t n_reads, const MapperHit* hits,
                                size_t n_hits, int threads, bool second, const TracedV* traced,
                                bool trace_lone) const {
    const int64_t n_targets = static_cast<int64_t>(germline_.v.size() + germline_.j.size() + germline_.c.size());
    // Each read's hits, in the order given: a stable counting sort by read.
    std::vector<size_t> start(n_reads + 1, 0);
    for (size_t i = 0; i < n_hits; ++i) {
        const MapperHit& h = hits[i];
        if (h.query < 0 || static_cast<size_t>(h.query) >= n_reads)
            throw std::invalid_argument("hit " + std::to_string(i) + " names read " + std::to_string(h.query) +
                                        " of " + std::to_string(n_reads));
        if (h.target < 0 || h.target >= n_targets)
            throw std::invalid_argument("hit " + std::to_string(i) + " names allele " + std::to_string(h.target) +
                                        " of " + std::to_string(n_targets));
        ++start[static_cast<size_t>(h.query) + 1];
    }
    for (size_t r = 0; r < n_reads; ++r) start[r + 1] += start[r];
    std::vector<const MapperHit*> by_read(n_hits);
    {
        std::vector<size_t> at(start.begin(), start.end() - 1);
        for (size_t i = 0; i < n_hits; ++i) by_read[at[static_cast<size_t>(hits[i].query)]++] = &hits[i];
    }

    ChunkCalls calls;
    calls.reads.resize(n_reads);
    const size_t blocks = worker_count(n_reads, threads);
    std::vector<std::vector<Alignment>> found(blocks);
    std::vector<std::pair<size_t, size_t>> spans(blocks, {0, 0});
    const bool lone = trace_lone && second && !traced;
    const Context cx{germline_, d_views_, *d_place_, thresholds_,
                     JAfterV{j_views_, *j_place_, *seeds_, static_cast<int32_t>(germline_.v.size()),
                             thresholds_.min_j_rescue_score},
                     lone};
    if (lone) calls.traced_v.resize(n_reads);  // each worker fills only its own reads'
    run_split(n_reads, threads, [&](size_t block, size_t lo, size_t hi) {
        spans[block] = {lo, hi};
        Scratch s;
        std::vector<Alignment>& out = found[block];
        for (size_t r = lo; r < hi; ++r) {
            const MapperHit* const* own = by_read.data() + start[r];
            const size_t n_own = start[r + 1] - start[r];
            s.traced_v.reset();
            calls.reads[r] = traced ? follow_trace(cx, reads[r], own, n_own, traced[r], s, out)
                             : second ? look_again(cx, reads[r], own, n_own, s, out)
                                      : search_read(cx, reads[r], own, n_own, s, out);
            if (s.traced_v) calls.traced_v[r] = std::move(s.traced_v);  // set only with a kNeedsTrace call
        }
    });
    // One list for the chunk: each block's alignments after the previous ones'.
    size_t total = 0;
    for (const auto& f : found) total += f.size();
    calls.alignments.reserve(total);
    for (size_t b = 0; b < blocks; ++b) {
        const uint32_t base = static_cast<uint32_t>(calls.alignments.size());
        for (size_t r = spans[b].first; r < spans[b].second; ++r)
            if (calls.reads[r].outcome == Outcome::kRow || calls.reads[r].outcome == Outcome::kNeedsTrace)
                calls.reads[r].first += base;
        calls.alignments.insert(calls.alignments.end(), found[b].begin(), found[b].end());
    }
    return calls;
}

}  // namespace obel::search
