/*
 * Turns a read's seed diagonals and a second mapper's results into one kind of hit record, with V
 * and J alleles sharing a single index in which J follows V. For a batch, the mapper runs first
 * over all reads; each read's list is then extended either with seed hits the caller already holds
 * or, when its best V is weak, with freshly computed ones. Seed hits come from scoring the best
 * ungapped segment on each kept diagonal, strand by strand.
 */
#include "search/hard_hits.h"

#include <algorithm>
#include <string>

#include "common/bases.h"
#include "placement/placement.h"
#include "vorn/map_batch.h"
#include "vorn/segment_index.h"

namespace obel::search {

MapperHit mapper_hit(const vorn::MappedHit& m) {
    const vorn::Candidate& h = m.hit;
    return MapperHit{static_cast<int32_t>(m.query), h.target, h.score, h.qstart, h.qend, h.tstart, h.rc,
                     h.split != 0 ? 1 : 0};
}

std::vector<MapperHit> seed_hits(const FirstPass& pass, std::string_view read, int32_t min_seeds,
                                 int32_t max_v_per_strand) {
    const std::vector<placement::SeedHit> found = pass.seeds().diagonals(read, min_seeds);
    std::vector<MapperHit> hits;
    if (found.empty()) return hits;
    const GermlineSet& g = pass.germline();
    const int64_t n_v = static_cast<int64_t>(g.v.size());
    // Most seeds first: the second look follows at most max_v_per_strand V
    // alleles a strand; every J diagonal is kept.
    std::vector<placement::SeedHit> kept;
    int32_t v_count[2] = {0, 0};
    for (const placement::SeedHit& h : found) {
        if (h.allele >= n_v) {
            // Every kept V diagonal uses a slot, so an allele with two diagonals on a strand
            // counts twice. The cap favours the richest diagonals only because the list arrives
            // most seeds first.
            kept.push_back(h);
        } else if (v_count[h.strand] < max_v_per_strand) {
            ++v_count[h.strand];
            kept.push_back(h);
        }
    }
    const std::string flipped = reverse_complement(read);
    const int64_t len = static_cast<int64_t>(read.size());
    // Strand 1 diagonals are offsets on the reverse complement, so each strand is scored against
    // its own sequence. The three vectors stay parallel: segment k belongs to diags[k] and
    // which[k].
    for (int32_t rc = 0; rc < 2; ++rc) {
        std::vector<std::string_view> alleles;
        std::vector<int64_t> diags;
        std::vector<int32_t> which;
        for (const placement::SeedHit& h : kept) {
            if (h.strand != rc) continue;
            alleles.emplace_back(h.allele < n_v ? g.v[static_cast<size_t>(h.allele)]
                                                : g.j[static_cast<size_t>(h.allele - n_v)]);
            diags.push_back(h.diag);
            which.push_back(h.allele);
        }
        if (alleles.empty()) continue;
        const std::vector<placement::Segment> segs =
            placement::diagonal_segments(rc ? std::string_view(flipped) : read, alleles, diags, 2, -3);
        for (size_t k = 0; k < segs.size(); ++k) {
            const placement::Segment& s = segs[k];
            if (s.score <= 0) continue;
            // The mapper's coordinates: 1-based on the read as given.
            const int64_t qs = rc ? len - s.q_start : s.q_start + 1;
            // With 100 bases, a segment at 10 to 39 of the flipped read becomes qstart 90 and qend
            // 61; on the forward strand it would be 11 and 40.
            const int64_t qe = rc ? len - s.q_end : s.q_end + 1;
            // A diagonal is read offset minus allele offset: q_start 10 on diagonal 4 gives tstart
            // 7.
            hits.push_back(MapperHit{-1, which[k], s.score, static_cast<int32_t>(qs), static_cast<int32_t>(qe),
                                     static_cast<int32_t>(s.q_start - diags[k] + 1), rc, 0});
        }
    }
    // Stable, so equal scores keep forward hits ahead of reverse ones.
    std::stable_sort(hits.begin(), hits.end(), [](const MapperHit& a, const MapperHit& b) { return a.score > b.score; });
    return hits;
}

void rescue_hits(const FirstPass& pass, const vorn::SegmentIndex& rescue_mapper, const std::string_view* reads,
                 size_t n, const std::vector<MapperHit>* const* seeded, const HardParams& params, int threads,
                 std::vector<std::vector<MapperHit>>& rescue) {
    rescue.assign(n, {});
    std::vector<ByteView> views(n);
    for (size_t i = 0; i < n; ++i) views[i] = ByteView{reads[i].data(), reads[i].size()};
    vorn::MapParams mp;
    mp.max_tied = 1;
    mp.min_score = params.rescue_min_score;
    mp.max_indel = params.max_indel;
    for (const auto& block : vorn::map_batch(rescue_mapper, views.data(), n, mp, threads))
        for (const vorn::MappedHit& m : block) rescue[m.query].push_back(mapper_hit(m));
    const int32_t n_v = static_cast<int32_t>(pass.germline().v.size());
    for (size_t i = 0; i < n; ++i) {
        std::vector<MapperHit>& hits = rescue[i];
        // A non-null but empty list also counts as seeded and prevents a fresh search.
        if (seeded[i]) {
            hits.insert(hits.end(), seeded[i]->begin(), seeded[i]->end());
            continue;
        }
        // The seeds only where the second mapper's best V is weak: a strong
        // one is followed over its whole overlap anyway.
        int32_t best_v = 0;
        // J hits don't count here; a read with no V hit stays at 0.
        for (const MapperHit& h : hits)
            if (h.target < n_v) best_v = std::max(best_v, h.score);
        if (best_v < params.seeds_unless_v_score) {
            const std::vector<MapperHit> more = seed_hits(pass, reads[i], params.min_seeds, params.max_v_per_strand);
            // These hits keep query -1, so the read is known by its place in rescue. The joined
            // list isn't sorted again.
            hits.insert(hits.end(), more.begin(), more.end());
        }
    }
}

}  // namespace obel::search
