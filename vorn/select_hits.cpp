#include "vorn/select_hits.h"

#include <algorithm>
#include <cstdlib>

namespace obel::vorn {

namespace {

// 1 when two diagonals with at least 3 seeds lie at most max_indel apart.
// Visiting order is ascending, so neighbours suffice; the distance is taken
// between wrapped positions, the order the diagonals are visited in.
int32_t split_flag(const Diagonal* b, const Diagonal* e, int32_t max_indel) {
    if (max_indel < 1) return 0;
    bool have_prev = false;
    int64_t prev = 0;
    for (; b != e; ++b) {
        if (b->seeds < 3) continue;
        const int64_t w = b->wrapped;
        if (have_prev && w - prev <= max_indel) return 1;
        prev = w;
        have_prev = true;
    }
    return 0;
}

Candidate candidate_of(const Diagonal& dg, int rc, int32_t split) {
    return Candidate{static_cast<int32_t>(dg.target), dg.score, dg.qstart, dg.qend, dg.tstart, rc, split, 0};
}

void push(std::vector<Candidate>& out, Candidate c) {
    c.order = static_cast<uint32_t>(out.size());
    out.push_back(c);
}

// Chain mode for one target: one candidate at the best diagonal, carrying
// the chain score.
void emit_chain(const Diagonal* b, const Diagonal* e, int rc, int32_t split, const MapParams& p,
                std::vector<Candidate>& out) {
    const Diagonal* best = nullptr;
    const int64_t s = chain_score(b, e, p.chain_offset, best);
    if (s < 0 || s < p.min_score) return;
    Candidate c = candidate_of(*best, rc, split);
    c.score = static_cast<int32_t>(s);  // two scores of at most 2 * 65535 each
    push(out, c);
}

}  // namespace

int64_t chain_score(const Diagonal* b, const Diagonal* e, int32_t chain_offset, const Diagonal*& best) {
    best = nullptr;
    const Diagonal* second = nullptr;
    for (const Diagonal* dg = b; dg != e; ++dg) {
        if (dg->score <= 0) continue;
        if (!best || dg->score > best->score) {  // strict: ties keep the earlier diagonal
            second = best;
            best = dg;
        } else if (!second || dg->score > second->score) {
            second = dg;
        }
    }
    if (!best) return -1;
    int64_t s = best->score;
    if (second && std::llabs(best->d - second->d) <= chain_offset) {
        const int32_t lo1 = std::min(best->qstart, best->qend), hi1 = std::max(best->qstart, best->qend);
        const int32_t lo2 = std::min(second->qstart, second->qend), hi2 = std::max(second->qstart, second->qend);
        if (hi1 < lo2 || hi2 < lo1) s += second->score;  // sharing even one base is not disjoint
    }
    return s;
}

void emit_candidates(const Diagonal* begin, const Diagonal* end, int rc, const MapParams& params,
                     std::vector<Candidate>& out) {
    if (params.chain_offset == 0 && params.max_indel < 1) {
        // No flag and no chains: each diagonal stands alone.
        for (const Diagonal* dg = begin; dg != end; ++dg)
            if (dg->score > 0 && dg->score >= params.min_score) push(out, candidate_of(*dg, rc, 0));
        return;
    }
    for (const Diagonal* b = begin; b != end;) {
        const Diagonal* e = b + 1;
        bool scored = b->score > 0;
        for (; e != end && e->target == b->target; ++e) scored |= e->score > 0;
        // Most targets of a read have every diagonal unscored, and neither
        // a candidate nor a use for the flag.
        if (scored) {
            const int32_t split = split_flag(b, e, params.max_indel);
            if (params.chain_offset != 0) {
                emit_chain(b, e, rc, split, params, out);
            } else {
                for (const Diagonal* dg = b; dg != e; ++dg)
                    if (dg->score > 0 && dg->score >= params.min_score) push(out, candidate_of(*dg, rc, split));
            }
        }
        b = e;
    }
}

namespace {

// Positive scores below 2^18 (a chain sums two of at most 2 * 65535), a
// target below 2^16 and 2^30 candidates at most: then score, target and
// place fit one 64-bit key whose ascending order is the selection order,
// as long as the candidates stand in ascending generation order, as
// emit_candidates leaves them. A read with one group per allele has
// hundreds of candidates, and integers sort several times faster than
// records compared field by field.
constexpr int kPlaceBits = 30;
constexpr int kTargetBits = 16;
constexpr int64_t kScoreLimit = int64_t{1} << (64 - kPlaceBits - kTargetBits);

bool keys_fit(const std::vector<Candidate>& candidates) {
    if (candidates.size() >= size_t{1} << kPlaceBits) return false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (c.score < 0 || c.score >= kScoreLimit || c.target < 0 || c.target >= (1 << kTargetBits)) return false;
        if (i && c.order <= candidates[i - 1].order) return false;
    }
    return true;
}

}  // namespace

void sort_candidates(std::vector<Candidate>& candidates, GroupTable& table) {
    if (!keys_fit(candidates)) {
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.target != b.target) return a.target < b.target;
            return a.order < b.order;
        });
        return;
    }
    std::vector<uint64_t>& keys = table.keys;
    keys.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        keys[i] = static_cast<uint64_t>(kScoreLimit - 1 - c.score) << (kPlaceBits + kTargetBits) |
                  static_cast<uint64_t>(c.target) << kPlaceBits | i;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Candidate>& sorted = table.sorted;
    sorted.resize(candidates.size());
    for (size_t i = 0; i < keys.size(); ++i)
        sorted[i] = candidates[static_cast<size_t>(keys[i] & ((uint64_t{1} << kPlaceBits) - 1))];
    candidates.swap(sorted);
}

GroupTable::Entry* GroupTable::begin_read(size_t groups) {
    if (entries_.size() < groups) entries_.resize(groups);
    if (++stamp_ == 0) {  // after 2^32 reads: forget every old stamp once
        for (auto& en : entries_) en.stamp = 0;
        stamp_ = 1;
    }
    return entries_.data();
}

void select_hits(const SegmentIndex& index, std::vector<Candidate>& candidates, int32_t max_tied,
                 GroupTable& table, std::vector<Candidate>& hits) {
    if (candidates.empty()) return;
    sort_candidates(candidates, table);
    GroupTable::Entry* groups = table.begin_read(index.distinct_groups());
    const uint32_t stamp = table.stamp();
    const int64_t cap = std::max<int32_t>(max_tied, 1);
    for (const Candidate& c : candidates) {
        GroupTable::Entry& g = groups[index.group_rank(static_cast<size_t>(c.target))];
        if (g.stamp != stamp) {
            g.stamp = stamp;
            g.best = c.score;
            g.count = 1;
            hits.push_back(c);
        } else if (c.score == g.best && g.count < cap) {
            ++g.count;
            hits.push_back(c);
        }
    }
}

}  // namespace obel::vorn
