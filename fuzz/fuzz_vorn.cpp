// Segment mapper against a naive model built from the description of the
// mapping alone: every k-mer window of every strand compared with every
// window of every target, an ordered map for the diagonals, a byte-by-byte
// extension, and selection by stable sort. Targets, groups, parameters and
// reads (pieces of targets, mutated, reversed, cut by invalid bytes) come
// from the fuzzer's bytes; neighbouring targets may be near-identical
// alleles, whose diagonals the mapper bounds rather than extends. Also
// checks the eight-byte extension against the byte loop and that the
// worker split does not change the result.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/bases.h"
#include "common/byte_view.h"
#include "vorn/map_batch.h"

using namespace obel::vorn;

namespace {

// The fuzzer's bytes, then, once they run out, a stream seeded by them: a
// short input still describes every kind of read, deterministically.
struct Bytes {
    const uint8_t* p;
    size_t n;
    uint64_t state = 0x2545F4914F6CDD1DULL;
    // Each input byte is folded into state as it is handed out, so the stream that follows depends
    // on the input as a whole and the same input replays the same run. After that, xorshift steps
    // supply the bytes.
    uint8_t next() {
        if (n) {
            --n;
            state = state * 31 + *p;
            return *p++;
        }
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 24);
    }
};

const char kAlphabet[] = "ACGTACGTACGTACGTACGTACGTACGTACGTacgtN";

// Sequence letters come from a generator seeded by the input, so that a few
// bytes describe targets and reads long enough to share k-mers.
struct Letters {
    uint64_t state;
    char next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return kAlphabet[(state >> 8) % (sizeof kAlphabet - 1)];
    }
    std::string take(size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) s += next();
        return s;
    }
};

// Coordinates are 1-based and inclusive. On the reverse strand qstart is at or above qend, while
// tstart still counts along the target as given.
struct Hit {
    int32_t target, score, qstart, qend, tstart, rc, split;
    bool operator==(const Hit& o) const {
        return target == o.target && score == o.score && qstart == o.qstart && qend == o.qend && tstart == o.tstart &&
               rc == o.rc && split == o.split;
    }
};

// Returns (code, start) for each k-letter window, packing two bits per letter, so the largest k
// used here, 16, fills 32 bits. A window with an invalid byte is left out, and a string shorter
// than k yields none.
std::vector<std::pair<uint64_t, size_t>> windows(const std::string& s, int k) {
    std::vector<std::pair<uint64_t, size_t>> out;
    for (size_t p = 0; p + k <= s.size(); ++p) {
        uint64_t code = 0;
        bool ok = true;
        for (int j = 0; j < k && ok; ++j) {
            const int b = obel::base_code(static_cast<unsigned char>(s[p + j]));
            ok = b >= 0;
            code = code << 2 | static_cast<uint64_t>(b < 0 ? 0 : b);
        }
        if (ok) out.emplace_back(code, p);
    }
    return out;
}

struct Ext {
    int32_t score;
    int64_t f, g;
};

Ext naive_extend(const std::string& s, const std::string& t, int64_t d) {
    // d is strand position minus target position, so s[i] pairs with t[i - d] and i stays where
    // both exist. With 50 strand bytes, 30 target bytes and d = 10, i runs from 10 to 39.
    const int64_t f0 = std::max<int64_t>(0, d);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(t.size()) + d, static_cast<int64_t>(s.size()));
    int32_t best = 0, sum = 0;
    int64_t bf = f0, bg = f0 - 1, st = f0;
    for (int64_t i = f0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Raw bytes are compared, so 'a' against 'A' costs 3, and so do two equal invalid bytes.
        sum += (c == static_cast<unsigned char>(t[i - d]) && obel::base_code(c) >= 0) ? 2 : -3;
        if (sum > best) {
            best = sum;
            bf = st;
            bg = i;
        }
        // A negative sum restarts the segment after this byte, while a sum of exactly 0 keeps its
        // start. Otherwise the walk ends once it is more than 20 below the best: from a best of
        // 40, six mismatches in a row cost 18 and it goes on, and the seventh makes 21.
        if (sum < 0) {
            sum = 0;
            st = i + 1;
        } else if (best - sum > 20) {
            break;
        }
    }
    // bg starts one below bf, so a diagonal that never reaches a positive sum arrives here as an
    // empty range and scores 0.
    return bg >= bf ? Ext{best, bf, bg} : Ext{0, 0, 0};
}

std::vector<Hit> naive_map(const std::vector<std::string>& seqs, const std::vector<int32_t>& groups, int k,
                           const std::string& read, const MapParams& p) {
    std::vector<Hit> cands;
    const int64_t e = static_cast<int64_t>(read.size());
    if (read.size() < static_cast<size_t>(k)) return cands;
    for (int rc = 0; rc < 2; ++rc) {
        const std::string strand = rc ? obel::reverse_complement(read) : read;
        const auto sw = windows(strand, k);
        // Counts the matching window pairs on each diagonal of each target. The key's upper 32
        // bits are the target, so the map's order keeps a target's diagonals together, which the
        // grouping loop below relies on.
        std::map<uint64_t, uint32_t> seeds;
        for (size_t t = 0; t < seqs.size(); ++t)
            for (const auto& tw : windows(seqs[t], k))
                for (const auto& qw : sw)
                    if (qw.first == tw.first)
                        ++seeds[seed_key(static_cast<uint32_t>(t), static_cast<int64_t>(qw.second) -
                                                                       static_cast<int64_t>(tw.second))];
        for (auto it = seeds.begin(); it != seeds.end();) {
            const uint64_t t = it->first >> 32;
            auto stop = it;
            while (stop != seeds.end() && (stop->first >> 32) == t) ++stop;
            int32_t split = 0;
            if (p.max_indel >= 1) {
                int64_t prev = -1;
                for (auto j = it; j != stop; ++j) {
                    // Diagonals with fewer than 3 seeds are passed over without clearing prev.
                    // With max_indel 5, diagonals 100 (4 seeds), 102 (1) and 104 (3) set split, as
                    // 104 - 100 is 4. Ascending order makes the last supported diagonal the
                    // nearest one below.
                    if (j->second < 3) continue;
                    const int64_t w = static_cast<uint32_t>(j->first);
                    if (prev >= 0 && w - prev <= p.max_indel) {
                        split = 1;
                        break;
                    }
                    prev = w;
                }
            }
            std::vector<std::pair<int64_t, Hit>> results;
            for (auto j = it; j != stop; ++j) {
                const int64_t d = seed_diagonal(j->first);
                const Ext x = naive_extend(strand, seqs[t], d);
                if (x.score <= 0) continue;
                // For a 100-byte read with f = 10 and g = 39, the forward strand gives 11 to 40
                // and the reverse strand 90 to 61.
                Hit h{static_cast<int32_t>(t), x.score, static_cast<int32_t>(rc ? e - x.f : x.f + 1),
                      static_cast<int32_t>(rc ? e - x.g : x.g + 1), static_cast<int32_t>(x.f - d + 1), rc, split};
                results.emplace_back(d, h);
            }
            // At 0 each extension competes on its own; otherwise a target offers at most one
            // candidate per strand.
            if (p.chain_offset == 0) {
                for (const auto& r : results)
                    if (r.second.score >= p.min_score) cands.push_back(r.second);
            } else if (!results.empty()) {
                size_t best = 0;
                long second = -1;
                for (size_t j = 1; j < results.size(); ++j) {
                    // Strict comparisons let the earlier diagonal keep a tie, and a beaten best
                    // becomes the runner-up.
                    if (results[j].second.score > results[best].second.score) {
                        second = static_cast<long>(best);
                        best = j;
                    } else if (second < 0 || results[j].second.score > results[second].second.score) {
                        second = static_cast<long>(j);
                    }
                }
                Hit h = results[best].second;
                if (second >= 0 && std::llabs(results[best].first - results[second].first) <= p.chain_offset) {
                    const Hit& o = results[second].second;
                    // Reverse hits run backwards, hence min and max. Read ranges 11 to 40 and 41
                    // to 60 are disjoint, so the scores add up; sharing position 40 would prevent
                    // it. The coordinates stay those of the best, and min_score is tested on the
                    // sum.
                    const int32_t lo1 = std::min(h.qstart, h.qend), hi1 = std::max(h.qstart, h.qend);
                    const int32_t lo2 = std::min(o.qstart, o.qend), hi2 = std::max(o.qstart, o.qend);
                    if (hi1 < lo2 || hi2 < lo1) h.score += o.score;
                }
                if (h.score >= p.min_score) cands.push_back(h);
            }
            it = stop;
        }
    }
    // Hits equal in score and target keep their insertion order, forward strand first and then map
    // order, so the stability of the sort is part of the expected result.
    std::stable_sort(cands.begin(), cands.end(), [](const Hit& a, const Hit& b) {
        return a.score != b.score ? a.score > b.score : a.target < b.target;
    });
    std::map<int32_t, std::pair<int32_t, int32_t>> seen;  // group -> (best, count)
    std::vector<Hit> kept;
    for (const Hit& c : cands) {
        // Since cands is sorted, a group's first hit sets its best score. Later hits must equal it
        // and fit within max_tied, which counts as 1 when lower: with max_tied 2, scores 40, 40,
        // 40, 30 keep the first two.
        auto it = seen.find(groups[c.target]);
        if (it == seen.end()) {
            seen[groups[c.target]] = {c.score, 1};
        } else if (c.score == it->second.first && it->second.second < std::max(p.max_tied, 1)) {
            ++it->second.second;
        } else {
            continue;
        }
        kept.push_back(c);
    }
    return kept;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_vorn: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    const int k = 12 + in.next() % 5;
    MapParams p;
    p.max_tied = in.next() % 4 - 1;
    p.min_score = static_cast<int8_t>(in.next()) / 2;
    p.max_indel = in.next() % 8 - 2;
    const uint8_t c = in.next();
    p.chain_offset = c < 128 ? 0 : static_cast<int8_t>(c) % 16;

    // The two bytes alter only the low 16 bits of the seed, so the state cannot start at zero, a
    // value xorshift would never leave.
    Letters gen{0x9E3779B97F4A7C15ULL ^ (uint64_t{in.next()} << 8 | in.next())};
    const size_t n_targets = 1 + in.next() % 5;
    std::vector<std::string> seqs;
    std::vector<int32_t> groups;
    for (size_t t = 0; t < n_targets; ++t) {
        const uint8_t len = in.next();
        if (len < 16 && !seqs.empty()) {  // a neighbour's tail: shared k-mers, tied scores
            seqs.push_back(seqs.back().substr(std::min<size_t>(len, seqs.back().size())));
        } else if (len >= 232 && !seqs.empty() && !seqs.back().empty()) {
            // An allele of the neighbour: a substitution or two, so that
            // reads seed both at one offset and most diagonals tie or lose.
            std::string allele = seqs.back();
            for (int n = len & 1; n >= 0; --n) allele[in.next() % allele.size()] = gen.next();
            seqs.push_back(allele);
        } else
            seqs.push_back(gen.take(len % 160));
        const uint8_t g = in.next();
        groups.push_back(g < 250 ? g % 3 : 1000000000 + g);  // a few dense groups, now and then a sparse one
    }
    const SegmentIndex index(seqs, groups, k);
    // The expected count is one more than the highest id, not the number of distinct ids: groups 0
    // and 2 alone give 3.
    require(index.n_groups() == 1 + *std::max_element(groups.begin(), groups.end()), "n_groups");
    size_t windows_total = 0;
    for (const auto& s : seqs) windows_total += windows(s, k).size();
    require(index.postings_count() == windows_total, "one posting per window");

    // Reads: pieces of targets, mutated or random, some continuing the
    // previous piece a few bases off (an indel: neighbouring diagonals), some
    // reverse-complemented or lower-cased whole.
    std::vector<std::string> reads;
    for (int n_reads = 1 + in.next() % 8; n_reads > 0; --n_reads) {
        std::string r;
        const uint8_t shape = in.next();
        size_t last_target = SIZE_MAX, last_end = 0;
        for (int piece = shape % 4; piece >= 0; --piece) {
            const uint8_t op = in.next();
            const size_t t = op % seqs.size();
            const std::string& src = seqs[t];
            // An empty source must be caught here, before the position is taken modulo its size.
            // Random letters also clear last_target, so the next piece cannot count as a
            // continuation.
            if (op & 0x80 || src.empty()) {
                r += gen.take(in.next() % 24);
                last_target = SIZE_MAX;
                continue;
            }
            const uint8_t at = in.next();
            size_t a = at % src.size();
            // The new start lies 4 below to 4 above the previous end: from 60, a remainder of 7
            // gives 63 and skips three bases, while 1 gives 57 and repeats three. Both min calls
            // guard the range, against wrapping below 0 and against starting past the last base,
            // so cut is never empty.
            if (op & 0x10 && t == last_target) a = std::min(src.size() - 1, last_end + at % 9 - std::min<size_t>(last_end, 4));
            std::string cut = src.substr(a, 10 + (in.next() + 50) % 90);
            if (op & 0x40) cut[in.next() % cut.size()] = gen.next();
            r += cut;
            last_target = t;
            last_end = a + cut.size();
        }
        if (shape & 0x10) r = obel::reverse_complement(r);
        if (shape & 0x20) std::transform(r.begin(), r.end(), r.begin(), [](char ch) { return ch | 0x20; });
        reads.push_back(r);
    }

    // Shared by all reads, so anything left over from one read would show up as a difference in a
    // later one.
    MapScratch scratch;
    std::vector<obel::ByteView> views;
    for (const auto& r : reads) {
        map_read(index, r.data(), r.size(), p, scratch);
        const std::vector<Hit> want = naive_map(seqs, groups, k, r, p);
        require(scratch.hits.size() == want.size(), "hit count differs from the model");
        for (size_t i = 0; i < want.size(); ++i) {
            const Candidate& h = scratch.hits[i];
            require(want[i] == Hit{h.target, h.score, h.qstart, h.qend, h.tstart, h.rc, h.split},
                    "hit differs from the model");
        }
        // The pointers are taken only after reads has stopped growing; a reallocation could move
        // short strings and leave them dangling.
        views.push_back({r.data(), r.size()});

        // The eight-byte extension equals the byte loop on all-base strands.
        for (size_t t = 0; t < seqs.size(); ++t) {
            const bool all_bases = std::all_of(r.begin(), r.end(), [](char ch) {
                return obel::base_code(static_cast<unsigned char>(ch)) >= 0;
            });
            // The sweep starts where strand and target do not overlap at all and samples every
            // third diagonal, so empty and partial overlaps are covered too.
            for (int64_t d = -static_cast<int64_t>(seqs[t].size()); d <= static_cast<int64_t>(r.size()); d += 3) {
                int64_t f1, g1, f2, g2;
                const int32_t a = extend_diagonal(r.data(), r.size(), seqs[t].data(), seqs[t].size(), d, false, f1, g1);
                if (!all_bases) continue;
                const int32_t b = extend_diagonal(r.data(), r.size(), seqs[t].data(), seqs[t].size(), d, true, f2, g2);
                // Positions are compared only for a nonzero score, as a zero score has no segment
                // to place.
                require(a == b && (a == 0 || (f1 == f2 && g1 == g2)), "fast extension differs");
            }
        }
    }

    const auto one = map_batch(index, views.data(), views.size(), p, 1);
    const auto three = map_batch(index, views.data(), views.size(), p, 3);
    std::vector<MappedHit> a, b;
    // Blocks are joined in the order returned, so the work may be divided differently but the
    // sequence of hits must be the same.
    for (const auto& blk : one) a.insert(a.end(), blk.begin(), blk.end());
    for (const auto& blk : three) b.insert(b.end(), blk.begin(), blk.end());
    require(a.size() == b.size(), "thread count changes the hit count");
    for (size_t i = 0; i < a.size(); ++i)
        require(a[i].query == b[i].query && a[i].hit.target == b[i].hit.target && a[i].hit.score == b[i].hit.score &&
                    a[i].hit.qstart == b[i].hit.qstart && a[i].hit.tstart == b[i].hit.tstart,
                "thread count changes a hit");
    return 0;
}
