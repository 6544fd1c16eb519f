#include "vorn/map_batch.h"

#include "common/bases.h"
#include "common/worker_split.h"
#include "vorn/packed_bases.h"

namespace obel::vorn {

void map_read(const SegmentIndex& index, const char* read, size_t len, const MapParams& params,
              MapScratch& scratch) {
    scratch.hits.clear();
    if (len < static_cast<size_t>(index.k())) return;
    // Seed counts matter only to the split flag.
    // The reads of one batch are alike: after the prefilter nearly all
    // receptor reads, in a bulk file nearly all background. The read before
    // says which way of finding the keys suits this one.
    const bool all_bases = seed_read(index, read, len, params.max_indel >= 1, scratch.linked, scratch.fwd_seeds,
                                     scratch.rc_seeds, scratch.seed_stats);
    scratch.linked = 10 * scratch.seed_stats.found >= scratch.seed_stats.windows && scratch.seed_stats.found;
    if (scratch.fwd_seeds.empty() && scratch.rc_seeds.empty()) return;  // most background reads end here

    scratch.diagonals.clear();
    list_diagonals(index, scratch.fwd_seeds, scratch.diagonals);
    const size_t n_fwd = scratch.diagonals.size();
    list_diagonals(index, scratch.rc_seeds, scratch.diagonals);
    const size_t n = scratch.diagonals.size();

    StrandSeq strands[2] = {{read, nullptr, false}, {nullptr, nullptr, false}};
    if (n_fwd) {
        scratch.chunks[0].resize(len);
        strands[0].plain = fill_chunks(read, len, scratch.chunks[0].data());
        strands[0].chunks = scratch.chunks[0].data();
    }
    if (n > n_fwd) {
        scratch.rc.resize(len);
        reverse_complement(read, len, scratch.rc.data());
        scratch.chunks[1].resize(len);
        const bool plain = fill_chunks(scratch.rc.data(), len, scratch.chunks[1].data());
        strands[1] = {scratch.rc.data(), scratch.chunks[1].data(), plain};
    }
    Diagonal* dg = scratch.diagonals.data();
    score_diagonals(index, strands, len, all_bases, params, dg, n_fwd, n, scratch.bests);

    scratch.candidates.clear();
    emit_candidates(dg, dg + n_fwd, 0, params, scratch.candidates);
    emit_candidates(dg + n_fwd, dg + n, 1, params, scratch.candidates);
    select_hits(index, scratch.candidates, params.max_tied, scratch.groups, scratch.hits);
}

std::vector<std::vector<MappedHit>> map_batch(const SegmentIndex& index, const ByteView* reads, size_t n,
                                 const MapParams& params, long long threads) {
    std::vector<std::vector<MappedHit>> blocks(worker_count(n, threads));
    run_split(n, threads, [&](size_t block, size_t lo, size_t hi) {
        // Filled locally and moved in at the end: the vector headers of
        // neighbouring blocks share a cache line, which every push_back
        // would otherwise bounce between the workers' cores.
        std::vector<MappedHit> out;
        MapScratch scratch;
        for (size_t i = lo; i < hi; ++i) {
            map_read(index, reads[i].data, reads[i].size, params, scratch);
            for (const Candidate& c : scratch.hits) out.push_back(MappedHit{i, c});
        }
        blocks[block] = std::move(out);
    });
    return blocks;
}

}  // namespace obel::vorn
