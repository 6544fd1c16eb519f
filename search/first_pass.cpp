#include "search/first_pass.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/bases.h"
#include "common/worker_split.h"
#include "markup/markup.h"
#include "placement/placement.h"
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
};

bool ascii_only(std::string_view s) {
    for (const char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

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
    std::vector<std::string_view> vj;
    for (const std::string& s : germline_.v) vj.emplace_back(s);
    vj.insert(vj.end(), j_views_.begin(), j_views_.end());
    seeds_ = std::make_unique<placement::SeedIndex>(vj, seed_mask);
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
};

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
    if (!lead) return call;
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
    for (const MapperHit* h : s.v)
        if (h->split) return call;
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
    if (v.q1 - overlap_from > kVStartSlack || overlap_to - v.q2 > kVEndSlack || v.identity < kMinIdentity)
        return call;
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

    // The call stands: D, junction and C follow from V and J.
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
    call.rc = rc != 0;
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
            // past the alignment's ends too.
            const int64_t start = int64_t{va} + 1 + (int64_t{v.q1} - v.t1);
            const int64_t end = int64_t{ja} + 3 + (int64_t{j.q1} - j.t1);
            if (1 <= start && end <= L && end - start + 1 >= 6) {
                call.junction_start = static_cast<int32_t>(start);
                call.junction_end = static_cast<int32_t>(end);
            }
        }
    }

    std::vector<Alignment> c_best;
    if (!s.c.empty()) {
        for (const MapperHit* h : s.c)
            if (h->split) return ReadCall{};
        if (!best_alignments(read, g.c, n_vj, s.c, false, c_best)) return ReadCall{};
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

}  // namespace

ChunkCalls FirstPass::run(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                          int threads) const {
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
    const Context cx{germline_, d_views_, *d_place_, thresholds_,
                     JAfterV{j_views_, *j_place_, *seeds_, static_cast<int32_t>(germline_.v.size()),
                             thresholds_.min_j_rescue_score}};
    run_split(n_reads, threads, [&](size_t block, size_t lo, size_t hi) {
        spans[block] = {lo, hi};
        Scratch s;
        std::vector<Alignment>& out = found[block];
        for (size_t r = lo; r < hi; ++r)
            calls.reads[r] = search_read(cx, reads[r], by_read.data() + start[r], start[r + 1] - start[r], s, out);
    });
    // One list for the chunk: each block's alignments after the previous ones'.
    size_t total = 0;
    for (const auto& f : found) total += f.size();
    calls.alignments.reserve(total);
    for (size_t b = 0; b < blocks; ++b) {
        const uint32_t base = static_cast<uint32_t>(calls.alignments.size());
        for (size_t r = spans[b].first; r < spans[b].second; ++r)
            if (calls.reads[r].outcome == Outcome::kRow) calls.reads[r].first += base;
        calls.alignments.insert(calls.alignments.end(), found[b].begin(), found[b].end());
    }
    return calls;
}

}  // namespace obel::search
