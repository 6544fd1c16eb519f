#include "vorn/map_batch.h"

#include "common/bases.h"
#include "common/worker_split.h"

namespace obel::vorn {

void map_read(const SegmentIndex& index, const char* read, size_t len, const MapParams& params,
              MapScratch& scratch) {
    scratch.hits.clear();
    if (len < static_cast<size_t>(index.k())) return;
    const bool all_bases = seed_read(index, read, len, scratch.fwd_seeds, scratch.rc_seeds);
    if (scratch.fwd_seeds.empty() && scratch.rc_seeds.empty()) return;  // most background reads end here

    scratch.candidates.clear();
    scratch.diagonals.clear();
    extend_seeds(index, read, len, 0, all_bases, scratch.fwd_seeds, scratch.diagonals);
    emit_candidates(scratch.diagonals.data(), scratch.diagonals.data() + scratch.diagonals.size(), 0, params,
                    scratch.candidates);
    if (!scratch.rc_seeds.empty()) {
        scratch.rc.resize(len);
        reverse_complement(read, len, scratch.rc.data());
        scratch.diagonals.clear();
        extend_seeds(index, scratch.rc.data(), len, 1, all_bases, scratch.rc_seeds, scratch.diagonals);
        emit_candidates(scratch.diagonals.data(), scratch.diagonals.data() + scratch.diagonals.size(), 1, params,
                        scratch.candidates);
    }
    select_hits(index, scratch.candidates, params.max_tied, scratch.groups, scratch.hits);
}

std::vector<std::vector<MappedHit>> map_batch(const SegmentIndex& index, const ByteView* reads, size_t n,
                                 const MapParams& params, long long threads) {
    const size_t t = worker_count(n, threads);
    std::vector<std::vector<MappedHit>> blocks(t);
    const size_t chunk = t ? (n + t - 1) / t : 0;
    run_split(n, threads, [&](size_t lo, size_t hi) {
        // Filled locally and moved in at the end: the vector headers of
        // neighbouring blocks share a cache line, which every push_back
        // would otherwise bounce between the workers' cores.
        std::vector<MappedHit> out;
        MapScratch scratch;
        for (size_t i = lo; i < hi; ++i) {
            map_read(index, reads[i].data, reads[i].size, params, scratch);
            for (const Candidate& c : scratch.hits) out.push_back(MappedHit{i, c});
        }
        blocks[lo / chunk] = std::move(out);
    });
    return blocks;
}

}  // namespace obel::vorn
