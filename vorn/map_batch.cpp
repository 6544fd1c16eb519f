#include "vorn/map_batch.h"

#include <algorithm>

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
    // says which way of finding the keys suits this one: background reads
    // find no window at all, while a heavily mutated receptor read may find
    // only a few, and the links still serve the next receptor read best.
    const bool all_bases = seed_read(index, read, len, params.max_indel >= 1, scratch.linked, scratch.fwd_seeds,
                                     scratch.rc_seeds, scratch.seed_stats);
    scratch.linked = scratch.seed_stats.found > 0;
    if (scratch.fwd_seeds.empty() && scratch.rc_seeds.empty()) return;  // most background reads end here

    const bool families = index.has_families();
    size_t n_fwd = 0, n = 0;  // the diagonals of each strand, then (with families) of its families
    if (families) {
        std::vector<FamilyDiagonal>& fd = scratch.family_diagonals;
        fd.clear();
        list_family_diagonals(scratch.fwd_seeds, fd);
        n_fwd = fd.size();
        list_family_diagonals(scratch.rc_seeds, fd);
        n = fd.size();
    } else {
        scratch.diagonals.clear();
        list_diagonals(index, scratch.fwd_seeds, scratch.diagonals);
        n_fwd = scratch.diagonals.size();
        list_diagonals(index, scratch.rc_seeds, scratch.diagonals);
        n = scratch.diagonals.size();
    }

    StrandSeq strands[2] = {{read, nullptr, false, 0}, {nullptr, nullptr, false, 0}};
    // Each strand's chunks only over the positions its diagonals face (a
    // chunk holds the 31 bases after its own too): the same values as the
    // whole strand's array, at eight bytes a base only where they are read.
    // A family's diagonals face all that its members' do.
    auto fill = [&](int rc, const char* bytes, size_t b, size_t e) {
        size_t lo = len, hi = 0;
        for (size_t i = b; i != e; ++i) {
            const Window w = families ? window_of(len, index.family(scratch.family_diagonals[i].family).width,
                                                  scratch.family_diagonals[i].d)
                                      : window_of(len, index.length(scratch.diagonals[i].target),
                                                  scratch.diagonals[i].d);
            if (w.n == 0) continue;
            lo = std::min(lo, w.a);
            hi = std::max(hi, w.a + w.n);
        }
        if (hi <= lo) lo = hi = 0;
        const size_t m = std::min(len, hi + kChunkBases - 1) - lo;
        std::vector<uint64_t>& chunks = scratch.chunks[rc];
        chunks.resize(std::max<size_t>(m, 1));
        const bool plain = fill_chunks(bytes + lo, m, chunks.data());
        strands[rc] = {bytes, chunks.data(), plain, lo};
    };
    if (n_fwd) fill(0, read, 0, n_fwd);
    if (n > n_fwd) {
        scratch.rc.resize(len);
        reverse_complement(read, len, scratch.rc.data());
        fill(1, scratch.rc.data(), n_fwd, n);
    }
    if (families) {
        expand_families(index, strands, len, all_bases, params, scratch.family_diagonals.data(), n_fwd, n,
                        scratch.bests, scratch.diagonals, n_fwd);
        n = scratch.diagonals.size();
    }
    Diagonal* dg = scratch.diagonals.data();
    score_diagonals(index, strands, len, all_bases, params, dg, n_fwd, n, scratch.bests);
    if (families) fill_member_seeds(index, strands, len, all_bases, params, dg, n_fwd, n, scratch.bests);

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
