#include "vorn/segment_index.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/bases.h"
#include "common/radix_sort.h"
#include "vorn/packed_bases.h"

namespace obel::vorn {

namespace {

// Every argument check, in the order callers see them, before anything is
// scanned or reserved; returns k so the constructor can run it first.
int checked_k(const std::vector<std::string>& seqs, const std::vector<int32_t>& groups, int k) {
    // 12 to 31, not the prefilter's 32: see common/k_dispatch.h.
    if (k < 12 || k > 31) throw std::invalid_argument("k must be between 12 and 31");
    if (seqs.size() != groups.size()) throw std::invalid_argument("seqs and groups must be the same length");
    if (seqs.size() > kMaxTargets) throw std::invalid_argument("at most 65535 targets");
    // Selection keeps per-group state indexed by group; a negative group
    // could only be dropped silently, so it is refused up front.
    for (int32_t g : groups)
        if (g < 0) throw std::invalid_argument("groups must be non-negative");
    // All lengths before the pairs are reserved: an over-long target must
    // report itself, not surface as an allocation failure.
    for (const auto& s : seqs)
        if (s.size() > kMaxTargetLength) throw std::invalid_argument("target longer than 65535 nt");
    return k;
}

struct CodePosting {
    uint64_t code;
    uint64_t order;  // left class in the high half, posting in the low
};

}  // namespace

SegmentIndex::SegmentIndex(std::vector<std::string> seqs, std::vector<int32_t> groups, int k)
    : k_(checked_k(seqs, groups, k)),
      code_mask_(kmer_mask(k)),
      seqs_(std::move(seqs)),
      groups_(std::move(groups)) {
    // 64-bit so that group 2^31 - 1 gives 2^31 rather than overflowing.
    for (int32_t g : groups_) n_groups_ = std::max<int64_t>(n_groups_, int64_t{g} + 1);

    std::vector<int32_t> distinct(groups_);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    n_distinct_groups_ = distinct.size();
    group_rank_.resize(groups_.size());
    for (size_t t = 0; t < groups_.size(); ++t)
        group_rank_[t] = static_cast<uint32_t>(
            std::lower_bound(distinct.begin(), distinct.end(), groups_[t]) - distinct.begin());

    fill_packed_targets();
    const std::vector<Placement> placed = find_families();
    const bool by_family = has_families();

    size_t windows = 0;  // an upper bound on the pairs: exact when targets are pure ACGT
    for (const auto& s : seqs_)
        if (s.size() >= static_cast<size_t>(k_)) windows += s.size() - k_ + 1;

    std::vector<CodePosting> pairs;
    pairs.reserve(windows);
    for (size_t t = 0; t < seqs_.size(); ++t) {
        const std::string& s = seqs_[t];
        scan_kmers(s.data(), s.size(), k_, code_mask_, [&](uint64_t code, size_t pos) {
            const int left = pos == 0 ? -1 : kBaseCode[static_cast<unsigned char>(s[pos - 1])];
            const uint64_t cls = left < 0 ? kNoLeft : static_cast<uint64_t>(left);
            pairs.push_back({code, cls << 32 | (t << 16 | pos)});
        });
    }
    // By code, then order. The pairs came in ascending posting (target,
    // then position), the low half of order: stable passes by the left
    // class and then by the code leave them in that order.
    if (pairs.size() < kRadixFrom) {
        std::sort(pairs.begin(), pairs.end(), [](const CodePosting& a, const CodePosting& b) {
            return a.code != b.code ? a.code < b.code : a.order < b.order;
        });
    } else {
        std::vector<CodePosting> spare;
        radix_sort_by(pairs, 3, [](const CodePosting& p) { return p.order >> 32; }, spare);
        radix_sort_by(pairs, static_cast<unsigned>(2 * k_), [](const CodePosting& p) { return p.code; }, spare);
    }

    // Distinct keys: where each one's pairs start, and its first occurrence.
    struct KeyRun {
        uint32_t first;  // least (target << 16 | position) among its postings
        size_t from;     // its pairs are pairs[from, next key's from)
    };
    std::vector<KeyRun> runs;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].code != pairs[i - 1].code) runs.push_back(KeyRun{UINT32_MAX, i});
        runs.back().first = std::min(runs.back().first, static_cast<uint32_t>(pairs[i].order));
    }
    const size_t n_keys = runs.size();
    // Ranks in order of first occurrence: the windows of a read that follow
    // a target take ranks one after the other, so their rows and postings
    // lie one after the other too, which the processor's own prefetching
    // reads ahead.
    // (No two keys share a first posting: the order is total.)
    std::vector<uint32_t> by_first(n_keys);
    for (size_t r = 0; r < n_keys; ++r) by_first[r] = static_cast<uint32_t>(r);
    if (n_keys < kRadixFrom) {
        std::sort(by_first.begin(), by_first.end(),
                  [&](uint32_t x, uint32_t y) { return runs[x].first < runs[y].first; });
    } else {
        std::vector<uint32_t> spare;
        radix_sort_by(by_first, 32, [&](uint32_t r) { return uint64_t{runs[r].first}; }, spare);
    }

    std::vector<uint64_t> keys(n_keys);  // by rank
    n_target_postings_ = pairs.size();
    postings_.reserve(pairs.size());
    after_.reserve(pairs.size());
    if (by_family) masks_.reserve(pairs.size());
    rows_.assign(kRowWords * n_keys + kRowWords, 0);
    rows_at_ = (kRowWords - (reinterpret_cast<uintptr_t>(rows_.data()) / sizeof(uint32_t)) % kRowWords) % kRowWords;
    struct Merged {
        uint32_t posting;
        uint64_t mask;
        uint8_t after;
    };
    std::vector<Merged> merged;
    auto after_base = [&](const std::string& s, size_t at) -> uint8_t {
        const int b = at < s.size() ? kBaseCode[static_cast<unsigned char>(s[at])] : -1;
        return b < 0 ? 0 : static_cast<uint8_t>(kAfterValid | b);
    };
    for (size_t r = 0; r < n_keys; ++r) {
        const size_t from = runs[by_first[r]].from;
        const uint64_t code = pairs[from].code;
        keys[r] = code;
        uint32_t* row = rows_.data() + rows_at_ + kRowWords * r;
        size_t i = from;
        for (uint64_t cls = 0; cls < kLeftClasses; ++cls) {
            row[cls] = static_cast<uint32_t>(postings_.size());
            merged.clear();
            for (; i < pairs.size() && pairs[i].code == code && pairs[i].order >> 32 == cls; ++i) {
                const uint32_t posting = static_cast<uint32_t>(pairs[i].order);
                const std::string& s = seqs_[posting >> 16];
                const size_t at = (posting & 0xFFFF) + static_cast<size_t>(k_);
                const uint8_t first = after_base(s, at);
                const uint8_t after = static_cast<uint8_t>(first | (first ? after_base(s, at + 1) << 3 : 0));
                if (!by_family) {
                    postings_.push_back(posting);
                    after_.push_back(after);
                    continue;
                }
                // The members with this k-mer at one column of their family
                // share one posting. Only a family of one keeps the bases
                // after it: a run's length differs from member to member.
                const Placement& pl = placed[posting >> 16];
                merged.push_back(Merged{pl.family << 16 | ((posting & 0xFFFF) + pl.offset), uint64_t{1} << pl.member,
                                        families_[pl.family].n_members > 1 ? uint8_t{0} : after});
            }
            // A class holds a few postings, most often one.
            if (merged.size() > 24) {
                std::sort(merged.begin(), merged.end(),
                          [](const Merged& x, const Merged& y) { return x.posting < y.posting; });
            } else {
                for (size_t x = 1; x < merged.size(); ++x)
                    for (size_t y = x; y > 0 && merged[y].posting < merged[y - 1].posting; --y)
                        std::swap(merged[y], merged[y - 1]);
            }
            for (size_t m = 0; m < merged.size(); ++m) {
                if (m && merged[m].posting == postings_.back()) {
                    masks_.back() |= merged[m].mask;
                    continue;
                }
                postings_.push_back(merged[m].posting);
                after_.push_back(merged[m].after);
                masks_.push_back(merged[m].mask);
            }
        }
        row[kLeftClasses] = static_cast<uint32_t>(postings_.size());
    }
    std::vector<CodePosting>().swap(pairs);
    postings_.shrink_to_fit();
    after_.shrink_to_fit();
    masks_.shrink_to_fit();
    n_keys_ = n_keys;
    strand_keys_ = StrandKeys(keys, k_);
    // The links: the rank of every code one base on in either direction,
    // and of the reverse complement.
    const int front = 2 * (k_ - 1);
    auto rank_of = [&](uint64_t code) {
        uint32_t rank = StrandKeys::kAbsent, rc_rank = StrandKeys::kAbsent;
        strand_keys_.probe(code, revcomp_code(code, k_), rank, rc_rank);
        return rank;
    };
    for (size_t r = 0; r < n_keys; ++r) {
        uint32_t* row = rows_.data() + rows_at_ + kRowWords * r;
        for (uint64_t b = 0; b < 4; ++b) {
            row[kNext + b] = rank_of((keys[r] << 2 | b) & code_mask_);
            row[kPrevious + b] = rank_of(b << front | keys[r] >> 2);
        }
        row[kReverse] = rank_of(revcomp_code(keys[r], k_));
    }
    build_strand_filter(keys);
}

std::vector<SegmentIndex::Placement> SegmentIndex::find_families() {
    const size_t n = seqs_.size();
    std::vector<Placement> placed(n);
    // Founder-relative offsets while families grow (a later member may
    // start before its founder), shifted to start at 0 at the end.
    struct Growing {
        uint32_t founder;
        int64_t lo, hi;  // columns [lo, hi) relative to the founder's base 0
        std::vector<uint32_t> members;
        std::vector<int64_t> offsets;
    };
    std::vector<Growing> fams;
    // Every k-mer of every founder that may still take members: code ->
    // chain of (family, founder position).
    struct Entry {
        uint32_t family, pos, next;
    };
    std::vector<Entry> entries;
    const size_t k = static_cast<size_t>(k_);
    // Only a target whose group holds another can share a family; the
    // second pass's mapper, one group per allele, has none to look for.
    std::vector<int32_t> sorted_groups(groups_);
    std::sort(sorted_groups.begin(), sorted_groups.end());
    auto shares_group = [&](size_t t) {
        const auto r = std::equal_range(sorted_groups.begin(), sorted_groups.end(), groups_[t]);
        return r.second - r.first > 1;
    };
    std::vector<uint8_t> may_join(n);
    size_t founder_windows = 0;
    for (size_t t = 0; t < n; ++t) {
        may_join[t] = plain_[t] && seqs_[t].size() >= k && shares_group(t);
        if (may_join[t]) founder_windows += seqs_[t].size() - k + 1;
    }
    if (founder_windows == 0) return placed;
    // The founders' k-mers: an open-addressing table of code -> 1 + the
    // newest entry of its chain, at most half full.
    size_t slots = 16;
    while (slots < 2 * founder_windows) slots *= 2;
    std::vector<uint64_t> slot_code(slots);
    std::vector<uint32_t> slot_head(slots, 0);
    const int slot_shift = 64 - __builtin_ctzll(slots);
    auto slot_of = [&](uint64_t code) {
        size_t i = static_cast<size_t>((code * 0x9E3779B97F4A7C15ULL) >> slot_shift);
        while (slot_head[i] && slot_code[i] != code) i = (i + 1) & (slots - 1);
        return i;
    };
    // An allele joins a family when a few of its k-mers put it at one
    // offset to the founder, where it differs at no more than one base in
    // eight of those they share (the alleles of a gene differ at a few); a
    // looser family only bounds its members less tightly.
    std::vector<std::pair<uint64_t, uint32_t>> votes;  // (family << 32 | offset + 2^31), count
    constexpr size_t kChainLook = 8, kMaxVotes = 1024;
    for (size_t t = 0; t < n; ++t) {
        const std::string& s = seqs_[t];
        int64_t join = -1, join_off = 0;
        if (may_join[t]) {
            votes.clear();
            scan_kmers(s.data(), s.size(), k_, code_mask_, [&](uint64_t code, size_t pos) {
                if (pos % 8 || votes.size() >= kMaxVotes) return;
                // A low-complexity k-mer can stand in every founder many
                // times over: its newest few say enough.
                size_t looked = 0;
                for (uint32_t at = slot_head[slot_of(code)]; at && looked < kChainLook; at = entries[at - 1].next, ++looked) {
                    const Entry& e = entries[at - 1];
                    const Growing& g = fams[e.family];
                    if (groups_[g.founder] != groups_[t] || g.members.size() >= kMaxMembers) continue;
                    const int64_t off = int64_t{e.pos} - static_cast<int64_t>(pos);
                    votes.push_back({uint64_t{e.family} << 32 | static_cast<uint32_t>(off + (int64_t{1} << 31)), 1});
                }
            });
            std::sort(votes.begin(), votes.end());
            uint64_t best_key = 0;
            size_t best_n = 0;
            for (size_t i = 0; i < votes.size();) {
                size_t j = i;
                while (j < votes.size() && votes[j].first == votes[i].first) ++j;
                if (j - i > best_n) {
                    best_n = j - i;
                    best_key = votes[i].first;
                }
                i = j;
            }
            if (best_n >= 3) {
                const uint32_t f = static_cast<uint32_t>(best_key >> 32);
                const int64_t off = static_cast<int64_t>(best_key & 0xFFFFFFFFu) - (int64_t{1} << 31);
                Growing& g = fams[f];
                const std::string& fs = seqs_[g.founder];
                // off: the founder's position of a k-mer less the
                // target's, so target base p faces founder base p + off.
                const int64_t a = std::max<int64_t>(0, -off);
                const int64_t b = std::min<int64_t>(static_cast<int64_t>(s.size()), static_cast<int64_t>(fs.size()) - off);
                size_t differ = 0;
                for (int64_t p = a; p < b; ++p) differ += s[static_cast<size_t>(p)] != fs[static_cast<size_t>(p + off)];
                const int64_t shared = b - a;
                const int64_t lo = std::min(g.lo, off), hi = std::max(g.hi, off + static_cast<int64_t>(s.size()));
                if (groups_[g.founder] == groups_[t] && g.members.size() < kMaxMembers && 2 * shared >= static_cast<int64_t>(s.size()) &&
                    8 * static_cast<int64_t>(differ) <= shared && hi - lo <= static_cast<int64_t>(kMaxTargetLength)) {
                    join = f;
                    join_off = off;
                }
            }
        }
        if (join >= 0) {
            Growing& g = fams[static_cast<size_t>(join)];
            g.lo = std::min(g.lo, join_off);
            g.hi = std::max(g.hi, join_off + static_cast<int64_t>(s.size()));
            placed[t] = {static_cast<uint32_t>(join), static_cast<uint32_t>(g.members.size()), 0};
            g.members.push_back(static_cast<uint32_t>(t));
            g.offsets.push_back(join_off);
            continue;
        }
        const uint32_t f = static_cast<uint32_t>(fams.size());
        fams.push_back(Growing{static_cast<uint32_t>(t), 0, static_cast<int64_t>(s.size()), {static_cast<uint32_t>(t)}, {0}});
        placed[t] = {f, 0, 0};
        if (may_join[t]) {
            scan_kmers(s.data(), s.size(), k_, code_mask_, [&](uint64_t code, size_t pos) {
                const size_t i = slot_of(code);
                slot_code[i] = code;
                entries.push_back(Entry{f, static_cast<uint32_t>(pos), slot_head[i]});
                slot_head[i] = static_cast<uint32_t>(entries.size());
            });
        }
    }
    bool any = false;
    for (const Growing& g : fams) any |= g.members.size() > 1;
    if (!any) return placed;

    families_.resize(fams.size());
    for (size_t f = 0; f < fams.size(); ++f) {
        const Growing& g = fams[f];
        Family& fam = families_[f];
        fam.group_rank = group_rank_[g.founder];
        fam.width = static_cast<uint32_t>(g.hi - g.lo);
        fam.first_member = static_cast<uint32_t>(member_target_.size());
        fam.n_members = static_cast<uint32_t>(g.members.size());
        for (size_t i = 0; i < g.members.size(); ++i) {
            const uint32_t off = static_cast<uint32_t>(g.offsets[i] - g.lo);
            member_target_.push_back(g.members[i]);
            member_offset_.push_back(off);
            placed[g.members[i]].offset = off;
        }
        std::vector<uint8_t> sets(fam.width, 0);
        std::vector<uint32_t> counts(4 * size_t{fam.width}, 0);
        for (size_t i = 0; i < g.members.size(); ++i) {
            const std::string& s = seqs_[g.members[i]];
            const size_t off = member_offset_[fam.first_member + i];
            for (size_t p = 0; p < s.size(); ++p) {
                const int b = kBaseCode[static_cast<unsigned char>(s[p])];
                if (b < 0) continue;  // only a family of one holds other bytes
                sets[off + p] |= static_cast<uint8_t>(1u << b);
                ++counts[4 * (off + p) + static_cast<size_t>(b)];
            }
        }
        fam.n_layers = 1;
        for (uint8_t x : sets) fam.n_layers = std::max<uint32_t>(fam.n_layers, static_cast<uint32_t>(__builtin_popcount(x)));
        fam.packed_at = family_packed_.size();
        const size_t words = packed_words(fam.width);
        family_packed_.resize(family_packed_.size() + fam.n_layers * words, 0);
        uint64_t* layers = family_packed_.data() + fam.packed_at;
        for (size_t c = 0; c < fam.width; ++c) {
            // The most common base first: a family of one needs one layer.
            uint64_t first = 0;
            for (uint64_t b = 1; b < 4; ++b)
                if (counts[4 * c + b] > counts[4 * c + first]) first = b;
            size_t layer = 0;
            auto put = [&](uint64_t b) { layers[layer++ * words + c / kChunkBases] |= b << (2 * (c % kChunkBases)); };
            put(first);
            for (uint64_t b = 0; b < 4; ++b)
                if (b != first && (sets[c] >> b & 1)) put(b);
            while (layer < fam.n_layers) put(first);
        }
    }
    return placed;
}

void SegmentIndex::fill_packed_targets() {
    lengths_.resize(seqs_.size());
    packed_at_.resize(seqs_.size());
    size_t words = 0;
    for (size_t t = 0; t < seqs_.size(); ++t) {
        lengths_[t] = static_cast<uint32_t>(seqs_[t].size());
        packed_at_[t] = words;
        words += packed_words(seqs_[t].size());
    }
    packed_.resize(words);
    plain_.resize(seqs_.size());
    for (size_t t = 0; t < seqs_.size(); ++t) {
        fill_packed(seqs_[t].data(), seqs_[t].size(), packed_.data() + packed_at_[t]);
        plain_[t] = plain_bases(seqs_[t].data(), seqs_[t].size());
    }
}

void SegmentIndex::build_strand_filter(const std::vector<uint64_t>& keys) {
    // At least 16 bits per key and strand keep the filter at most ~6 % full;
    // an index too large for that probes the key table for every window.
    const uint64_t bits = uint64_t{1} << (2 * kStrandFilterBases);
    if (bits < 32 * static_cast<uint64_t>(keys.size())) return;
    strand_filter_ = BitArray(bits);
    code_filter_ = BitArray(uint64_t{1} << kCodeFilterBits);
    const int shift = 2 * (k_ - kStrandFilterBases);
    for (uint64_t c : keys) {
        const uint64_t canonical = std::min(c, revcomp_code(c, k_));
        strand_filter_.set(canonical >> shift);
        code_filter_.set(code_filter_bit(canonical));
    }
}

}  // namespace obel::vorn
