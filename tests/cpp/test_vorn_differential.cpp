// The segment mapper against the build it replaced (kept in vorn_before/,
// untouched but for its namespace): every hit, field by field and in order,
// on random cases that mix random targets with families of near-identical
// alleles, reads cut from them with substitutions, indels, N, lower case
// and tandem repeats, on both strands, for k from 12 to 31 and every
// parameter, chain mode and the split flag included.
//
//   test_vorn_differential [CASES [SEED]]
//   test_vorn_differential --files TARGETS READS [K]
//
// The second form maps a real set: TARGETS holds one "group<TAB>sequence"
// per line, READS one read per line; every parameter table below is run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/bases.h"
#include "common/byte_view.h"
#include "tests/cpp/vorn_before/map_batch.h"
#include "vorn/map_batch.h"

namespace {

int failures = 0;

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
};

const char kBases[] = "ACGT";

std::string random_bases(Rng& r, size_t n) {
    std::string s(n, 'A');
    for (auto& c : s) c = kBases[r.below(4)];
    return s;
}

// Substitutions at `percent` of the bases, and now and then an indel.
std::string mutate(Rng& r, std::string s, int percent, bool indels) {
    for (auto& c : s)
        if (r.chance(percent)) c = kBases[r.below(4)];
    if (indels && s.size() > 40 && r.chance(40)) {
        const size_t at = 10 + r.below(s.size() - 20);
        if (r.chance(50))
            s.insert(at, random_bases(r, 1 + r.below(6)));
        else
            s.erase(at, 1 + r.below(6));
    }
    return s;
}

// Lower case, N and other bytes sprinkled in, as reads and targets may hold.
std::string spoil(Rng& r, std::string s) {
    if (r.chance(25))
        for (auto& c : s)
            if (r.chance(30)) c = static_cast<char>(c | 0x20);
    if (r.chance(25)) {
        const char odd[] = "NNNNn-.RYx";
        const size_t n = 1 + r.below(3);
        for (size_t i = 0; i < n && !s.empty(); ++i) s[r.below(s.size())] = odd[r.below(sizeof odd - 1)];
    }
    return s;
}

struct Case {
    std::vector<std::string> targets;
    std::vector<int32_t> groups;
    std::vector<std::string> reads;
    int k;
};

Case make_case(Rng& r) {
    Case c;
    c.k = 12 + static_cast<int>(r.below(20));
    const size_t n_groups = 1 + r.below(4);
    // Families of alleles: a random root, members a few substitutions
    // apart, sometimes shorter or longer at an end, which is what makes a
    // k-mer land in many targets at the same position.
    const size_t families = 1 + r.below(6);
    for (size_t f = 0; f < families; ++f) {
        const std::string root = random_bases(r, 30 + r.below(320));
        const int32_t group = static_cast<int32_t>(r.below(n_groups));
        const size_t members = 1 + r.below(12);
        for (size_t m = 0; m < members; ++m) {
            std::string a = mutate(r, root, r.chance(50) ? 1 : 4, r.chance(20));
            if (r.chance(30)) a = a.substr(r.below(10));
            if (r.chance(30)) a += random_bases(r, r.below(12));
            if (r.chance(10)) {  // a tandem repeat: many seeds on many diagonals
                const std::string unit = random_bases(r, 1 + r.below(6));
                std::string rep;
                while (rep.size() < 60) rep += unit;
                a.insert(r.below(a.size()), rep);
            }
            c.targets.push_back(r.chance(15) ? spoil(r, a) : a);
            c.groups.push_back(group);
        }
    }
    for (size_t i = r.below(4); i > 0; --i) {
        c.targets.push_back(r.chance(20) ? std::string(r.below(c.k), 'A') : random_bases(r, 5 + r.below(200)));
        c.groups.push_back(static_cast<int32_t>(r.below(n_groups)));
    }
    // Reads: pieces of one target or two joined (a V and a J), mutated,
    // maybe reverse complemented; random ones; short ones.
    const size_t n_reads = 5 + r.below(40);
    for (size_t i = 0; i < n_reads; ++i) {
        std::string read;
        const size_t kind = r.below(10);
        if (kind == 0) {
            read = random_bases(r, r.below(200));
        } else if (kind == 1) {
            read = random_bases(r, r.below(static_cast<size_t>(c.k) + 2));
        } else {
            const std::string& t = c.targets[r.below(c.targets.size())];
            const size_t from = r.below(t.size() / 2 + 1);
            read = t.substr(from, 20 + r.below(t.size() + 1));
            if (kind >= 7) {
                const std::string& u = c.targets[r.below(c.targets.size())];
                read += random_bases(r, r.below(15)) + u.substr(0, r.below(u.size() + 1));
            }
            read = mutate(r, read, static_cast<int>(r.below(12)), r.chance(40));
            if (r.chance(10)) read += read.substr(0, r.below(read.size() + 1));  // a repeat inside the read
            if (r.chance(50)) read = obel::reverse_complement(read);
            if (r.chance(20)) read = spoil(r, read);
        }
        c.reads.push_back(read);
    }
    return c;
}

template <class Hit>
std::vector<std::vector<int64_t>> flatten(const std::vector<std::vector<Hit>>& blocks) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& block : blocks)
        for (const auto& m : block)
            out.push_back({static_cast<int64_t>(m.query), m.hit.target, m.hit.score, m.hit.qstart, m.hit.qend,
                           m.hit.tstart, m.hit.rc, m.hit.split});
    return out;
}

struct Params {
    int32_t max_tied, min_score, max_indel, chain_offset;
};

// Maps `c` with both builds under `p`; true when the hit lists agree.
bool compare(const obel::vorn::SegmentIndex& now, const obel::vorn_before::SegmentIndex& before, const Case& c,
             const Params& p, long long threads, const char* label) {
    std::vector<obel::ByteView> views;
    for (const auto& s : c.reads) views.push_back(obel::ByteView{s.data(), s.size()});
    obel::vorn::MapParams a;
    a.max_tied = p.max_tied;
    a.min_score = p.min_score;
    a.max_indel = p.max_indel;
    a.chain_offset = p.chain_offset;
    obel::vorn_before::MapParams b;
    b.max_tied = p.max_tied;
    b.min_score = p.min_score;
    b.max_indel = p.max_indel;
    b.chain_offset = p.chain_offset;
    auto got = flatten(obel::vorn::map_batch(now, views.data(), views.size(), a, threads));
    const auto want = flatten(obel::vorn_before::map_batch(before, views.data(), views.size(), b, 1));
    if (got == want) {
        // The two ways of finding a read's keys, each on every read: the
        // batch above picks one per read from the read before.
        for (const bool linked : {false, true}) {
            got.clear();
            obel::vorn::MapScratch scratch;
            for (size_t i = 0; i < views.size(); ++i) {
                scratch.linked = linked;
                obel::vorn::map_read(now, views[i].data, views[i].size, a, scratch);
                for (const auto& h : scratch.hits)
                    got.push_back({static_cast<int64_t>(i), h.target, h.score, h.qstart, h.qend, h.tstart, h.rc,
                                   h.split});
            }
            if (got != want) break;
        }
        if (got == want) return true;
    }
    ++failures;
    std::fprintf(stderr, "%s: k %d, max_tied %d, min_score %d, max_indel %d, chain_offset %d: %zu hits, want %zu\n",
                 label, c.k, p.max_tied, p.min_score, p.max_indel, p.chain_offset, got.size(), want.size());
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
        auto show = [](const std::vector<std::vector<int64_t>>& v, size_t j) {
            std::string s;
            if (j < v.size())
                for (int64_t x : v[j]) s += std::to_string(x) + " ";
            return s;
        };
        if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
            std::fprintf(stderr, "  first difference at hit %zu: got [%s] want [%s]\n", i, show(got, i).c_str(),
                         show(want, i).c_str());
            break;
        }
    }
    return false;
}

const Params kTable[] = {
    {8, 40, 0, 0},  {32, 24, 6, 0}, {1, 28, 6, 0},   {1, 40, 0, 0},  {2, 0, 1, 0},  {0, -5, 3, 0},
    {8, 40, 0, 10}, {8, 20, 4, 5},  {3, 60, 0, -3},  {32, 80, 20, 40}, {8, 1, 0, 1}, {-1, 40, 2, 0},
};

int run_random(size_t cases, uint64_t seed) {
    Rng r{seed * 0x9E3779B97F4A7C15ULL + 1};
    size_t with_families = 0;
    for (size_t i = 0; i < cases && failures < 5; ++i) {
        const Case c = make_case(r);
        const obel::vorn::SegmentIndex now(c.targets, c.groups, c.k);
        with_families += now.has_families();
        const obel::vorn_before::SegmentIndex before(c.targets, c.groups, c.k);
        const Params p = r.chance(50) ? kTable[r.below(sizeof kTable / sizeof kTable[0])]
                                      : Params{static_cast<int32_t>(r.below(12)) - 1,
                                               static_cast<int32_t>(r.below(90)) - 5,
                                               static_cast<int32_t>(r.below(10)) - 1,
                                               r.chance(50) ? 0 : static_cast<int32_t>(r.below(50)) - 5};
        const std::string label = "case " + std::to_string(i) + " (seed " + std::to_string(seed) + ")";
        compare(now, before, c, p, r.chance(20) ? 3 : 1, label.c_str());
    }
    // The cases must reach the mapping by allele families, not only the
    // one by targets.
    if (cases >= 20 && 4 * with_families < cases) {
        std::fprintf(stderr, "only %zu of %zu cases had allele families\n", with_families, cases);
        ++failures;
    }
    return failures;
}

// More alleles of one gene than a family holds (64): the rest go to a
// family of their own, and reads of either must map as before. Also a
// second gene of the same group close enough to share k-mers but not a
// family.
void check_large_family(uint64_t seed) {
    Rng r{seed * 0x9E3779B97F4A7C15ULL + 11};
    Case c;
    c.k = 16;
    const std::string root = random_bases(r, 300);
    for (int m = 0; m < 150; ++m) {
        std::string a = mutate(r, root, 1, false);
        if (r.chance(30)) a = a.substr(r.below(20));
        c.targets.push_back(a);
        c.groups.push_back(0);
    }
    c.targets.push_back(mutate(r, root, 30, false));
    c.groups.push_back(0);
    c.targets.push_back(random_bases(r, 50));
    c.groups.push_back(1);
    for (int i = 0; i < 60; ++i) {
        const std::string& t = c.targets[r.below(c.targets.size())];
        std::string read = mutate(r, t.substr(r.below(t.size() / 2)), static_cast<int>(r.below(15)), r.chance(30));
        if (r.chance(50)) read = obel::reverse_complement(read);
        c.reads.push_back(read);
    }
    const obel::vorn::SegmentIndex now(c.targets, c.groups, c.k);
    const obel::vorn_before::SegmentIndex before(c.targets, c.groups, c.k);
    if (!now.has_families()) {
        std::fprintf(stderr, "150 alleles of one gene made no family\n");
        ++failures;
    }
    for (const Params& p : kTable) compare(now, before, c, p, 1, "150 alleles of one gene");
}

// The selection order of candidates, sorted as packed keys where they fit
// and by fields where they do not (scores past 2^18, orders that do not
// rise with the place), against a stable sort on the fields.
void check_candidate_order(uint64_t seed) {
    Rng r{seed * 0x9E3779B97F4A7C15ULL + 7};
    obel::vorn::GroupTable table;
    for (int round = 0; round < 300 && failures < 5; ++round) {
        std::vector<obel::vorn::Candidate> cands(r.below(400));
        const bool shuffled = r.chance(20);
        for (size_t i = 0; i < cands.size(); ++i) {
            auto& c = cands[i];
            // Few distinct scores and targets, so ties are the rule; now and
            // then the largest values a key must hold, or one too large.
            const int32_t top = r.chance(10) ? (r.chance(50) ? 262143 : 262144) : 0;
            c.score = top ? top - static_cast<int32_t>(r.below(2)) : 1 + static_cast<int32_t>(r.below(6));
            c.target = r.chance(5) ? 65534 : static_cast<int32_t>(r.below(8));
            c.qstart = static_cast<int32_t>(i);
            c.order = shuffled ? static_cast<uint32_t>(r.below(1000)) : static_cast<uint32_t>(2 * i + r.below(2));
        }
        std::vector<obel::vorn::Candidate> want = cands;
        std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.target != b.target) return a.target < b.target;
            return a.order < b.order;
        });
        obel::vorn::sort_candidates(cands, table);
        bool same = cands.size() == want.size();
        for (size_t i = 0; same && i < cands.size(); ++i)
            same = cands[i].score == want[i].score && cands[i].target == want[i].target &&
                   cands[i].order == want[i].order && (shuffled || cands[i].qstart == want[i].qstart);
        if (!same) {
            std::fprintf(stderr, "candidate order differs (round %d, seed %llu)\n", round,
                         static_cast<unsigned long long>(seed));
            ++failures;
        }
    }
}

int run_files(const char* targets_path, const char* reads_path, int k) {
    Case c;
    c.k = k;
    std::ifstream tf(targets_path), rf(reads_path);
    std::string line;
    while (std::getline(tf, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        c.groups.push_back(std::atoi(line.substr(0, tab).c_str()));
        c.targets.push_back(line.substr(tab + 1));
    }
    while (std::getline(rf, line)) c.reads.push_back(line);
    const obel::vorn::SegmentIndex now(c.targets, c.groups, c.k);
    const obel::vorn_before::SegmentIndex before(c.targets, c.groups, c.k);
    for (const Params& p : kTable) compare(now, before, c, p, 2, reads_path);
    std::printf("%zu targets, %zu reads\n", c.targets.size(), c.reads.size());
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--files") {
        run_files(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 16);
    } else {
        const size_t cases = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 400;
        const uint64_t seed = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
        run_random(cases, seed);
        check_large_family(seed);
        check_candidate_order(seed);
    }
    if (failures) {
        std::fprintf(stderr, "%d differences\n", failures);
        return 1;
    }
    std::printf("segment mapper: same hits as the build before\n");
    return 0;
}
