// Every placement kernel against the plain search it replaces: each allele
// searched alone over every diagonal, the end rule on that placement, the
// tied best kept in allele order. Python reaches only the processor's best
// kernel; the others are checked here on the same inputs.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "placement/placement.h"
#include "placement_models.h"

namespace pl = obel::placement;

#include "check.h"

namespace {

using pl::models::fold;
using pl::models::is_base;
using pl::models::reverse_complement;
using pl::models::seed_model;

// The search one allele at a time, diagonal after diagonal, with no bound.
std::vector<pl::Placement> reference(std::string_view s, const std::vector<std::string_view>& alleles,
                                     const pl::PlaceParams& p) {
    std::vector<pl::Placement> out;
    int32_t top = std::max<int32_t>(p.min_score, 1);
    const int64_t L = static_cast<int64_t>(s.size());
    for (size_t a = 0; a < alleles.size(); ++a) {
        const std::string_view d = alleles[a];
        const int64_t m = static_cast<int64_t>(d.size());
        int64_t best = 0, bs = -1, be = -1, bk = 0;
        for (int64_t k = 1 - m; k <= L - 1; ++k) {
            int64_t r = 0, start = -1;
            for (int64_t j = std::max<int64_t>(k, 0); j <= std::min(k + m - 1, L - 1); ++j) {
                if (r <= 0) start = j;
                r = std::max<int64_t>(r, 0) + (fold(s[static_cast<size_t>(j)]) == fold(d[static_cast<size_t>(j - k)]) ? 1 : -1);
                if (r > best) {
                    best = r;
                    bs = start;
                    be = j;
                    bk = k;
                }
            }
        }
        if (best < top) continue;
        if (p.stretch_end_slack >= 0 || p.allele_end_slack >= 0) {
            const bool ok = (p.stretch_end_slack >= 0 && be >= L - 1 - p.stretch_end_slack) ||
                            (p.allele_end_slack >= 0 && be - bk >= m - 1 - p.allele_end_slack);
            if (!ok) continue;
        }
        if (best > top) {
            out.clear();
            top = static_cast<int32_t>(best);
        }
        out.push_back(pl::Placement{static_cast<int32_t>(a), static_cast<int32_t>(best), static_cast<int32_t>(bs),
                                    static_cast<int32_t>(be), static_cast<int32_t>(bs - bk),
                                    static_cast<int32_t>(be - bk)});
    }
    return out;
}

bool same(const std::vector<pl::Placement>& x, const std::vector<pl::Placement>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const pl::Placement &a = x[i], &b = y[i];
        if (a.allele != b.allele || a.score != b.score || a.i_start != b.i_start || a.i_end != b.i_end ||
            a.d_start != b.d_start || a.d_end != b.d_end)
            return false;
    }
    return true;
}

const pl::Kernel kKernels[] = {pl::Kernel::Portable, pl::Kernel::Sse2, pl::Kernel::Avx2};

void check_all(std::string_view s, const std::vector<std::string_view>& alleles, const pl::PlaceParams& p) {
    const std::vector<pl::Placement> want = reference(s, alleles, p);
    const pl::PlaceIndex index(alleles);
    for (const pl::Kernel k : kKernels) {
        if (!pl::kernel_available(k)) continue;
        const bool ok = same(index.place_best(s, p, k), want);
        if (!ok)
            std::fprintf(stderr, "kernel %d differs: stretch %zu bytes, %zu alleles\n", static_cast<int>(k),
                         s.size(), alleles.size());
        CHECK(ok);
    }
    CHECK(same(pl::place_best(s, alleles, p), want));
}

std::string random_text(std::mt19937& rng, size_t n, std::string_view alphabet) {
    std::string t(n, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    return t;
}

// Alleles that share pieces with the stretch and with each other, so that
// scores tie across alleles, across diagonals and within one diagonal.
void test_random() {
    std::mt19937 rng(12345);
    const std::string_view alphabets[] = {"ACGT", "ACGTacgtNn", std::string_view("AC\0\xff" "a", 5)};
    for (int round = 0; round < 4000; ++round) {
        const std::string_view abc = alphabets[rng() % 3];
        const size_t L = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
        const std::string s = random_text(rng, L, abc);
        std::vector<std::string> owned;
        const size_t n = rng() % 12;
        for (size_t i = 0; i < n; ++i) {
            std::string a = random_text(rng, rng() % 5 == 0 ? rng() % 280 : rng() % 40, abc);
            if (!s.empty() && rng() % 3 != 0) {
                const size_t from = rng() % s.size();
                a.insert(a.size() / 2, s.substr(from, 1 + rng() % 60));
            }
            if (!owned.empty() && rng() % 4 == 0) a = owned[rng() % owned.size()];
            owned.push_back(a);
        }
        const std::vector<std::string_view> alleles(owned.begin(), owned.end());
        pl::PlaceParams p;
        p.min_score = static_cast<int32_t>(rng() % 14) - 2;
        p.stretch_end_slack = static_cast<int32_t>(rng() % 5) - 1;
        p.allele_end_slack = static_cast<int32_t>(rng() % 5) - 1;
        check_all(s, alleles, p);
    }
}

void test_edges() {
    const pl::PlaceParams p;
    check_all("", {"ACGT"}, p);
    check_all("ACGT", {}, p);
    check_all("ACGT", {"", "A", ""}, p);
    // Lanes hold a score in a byte: whole-length matches around that size,
    // and a repeat where every diagonal ties with its neighbours.
    for (const size_t n : {31, 32, 33, 63, 64, 65, 127, 128, 129, 249, 250, 251, 254, 255, 256, 400}) {
        const std::string a(n, 'C');
        check_all("TT" + a + "TT", {a, a.substr(1), "GG" + a}, p);
        std::string rep;
        while (rep.size() < n) rep += "ACG";
        check_all(rep, {rep, rep.substr(n / 3), rep.substr(1, n / 2)}, p);
    }
    bool refused = false;
    try {
        (void)pl::PlaceIndex({"ACGT"}).place_best("ACGT", p, static_cast<pl::Kernel>(99));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}


bool same_hits(const std::vector<pl::SeedHit>& x, const std::vector<pl::SeedHit>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i].allele != y[i].allele || x[i].strand != y[i].strand || x[i].diag != y[i].diag || x[i].seeds != y[i].seeds)
            return false;
    return true;
}

const pl::SeedScan kScans[] = {pl::SeedScan::Portable, pl::SeedScan::Bmi2};

void check_seeds(std::string_view read, const std::vector<std::string_view>& alleles, std::string_view mask,
                 const pl::SeedIndex& index) {
    std::vector<uint64_t> scratch;
    const std::vector<pl::SeedHit> all = seed_model(read, alleles, mask);
    for (const int32_t min_seeds : {-1, 0, 1, 2, 3, 5}) {
        std::vector<pl::SeedHit> want;
        for (const pl::SeedHit& h : all)
            if (h.seeds >= min_seeds) want.push_back(h);
        for (const pl::SeedScan scan : kScans) {
            if (!pl::seed_scan_available(scan)) continue;
            const bool ok = same_hits(index.diagonals(read, min_seeds, scan), want) &&
                            index.passes(read, min_seeds, scratch, scan) == !want.empty();
            if (!ok)
                std::fprintf(stderr, "seed scan %d differs: mask %.*s, read %zu bytes, %zu alleles, min_seeds %d\n",
                             static_cast<int>(scan), static_cast<int>(mask.size()), mask.data(), read.size(),
                             alleles.size(), min_seeds);
            CHECK(ok);
        }
    }
}

// A mask that starts and ends with '1', of the given span and about half
// its offsets counted, at most 12 (an index of weight 14 takes 48 MiB).
std::string random_mask(std::mt19937& rng, size_t span) {
    std::string m(span, '0');
    m.front() = m.back() = '1';
    size_t weight = span == 1 ? 1 : 2;
    for (size_t i = 1; i + 1 < span && weight < 12; ++i)
        if (rng() % 2 == 0) {
            m[i] = '1';
            ++weight;
        }
    return m;
}

// Every scan against the model: the annotation's mask and random ones of
// every span (past 29 the packed scan reads a ninth byte), reads of every
// length around the packing's 16-byte blocks, non-bases and lower case,
// reads longer than the packed scan keeps on its stack, and alleles that
// share pieces so that matches tie across diagonals and alleles.
void test_seed_index() {
    std::mt19937 rng(99);
    const std::string_view alphabets[] = {"ACGT", "ACGTacgt", "ACGTNacgt-", std::string_view("AC\0\xff" "Ta", 6)};
    for (int round = 0; round < 600; ++round) {
        const std::string_view abc = alphabets[rng() % 4];
        const size_t span = round % 3 == 0 ? 18 : 1 + rng() % 32;
        const std::string mask = round % 3 == 0 ? "111010010100110111" : random_mask(rng, span);
        std::vector<std::string> owned;
        const size_t n = rng() % 5;
        for (size_t i = 0; i < n; ++i) owned.push_back(random_text(rng, rng() % 90, "ACGT"));
        std::string read = random_text(rng, rng() % 8 == 0 ? 1000 + rng() % 300 : rng() % 70, abc);
        // Pieces of the alleles, mutated, on either strand, in the read.
        for (const std::string& a : owned) {
            if (a.empty() || read.empty() || rng() % 3 == 0) continue;
            std::string piece = a.substr(rng() % a.size());
            for (char& c : piece)
                if (rng() % 8 == 0) c = abc[rng() % abc.size()];
            if (rng() % 2) piece = reverse_complement(piece);
            read.replace(rng() % read.size(), std::min(piece.size(), read.size()), piece);
        }
        if (!owned.empty() && rng() % 4 == 0) owned.push_back(owned[0]);
        if (rng() % 5 == 0)
            for (char& c : read) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::vector<std::string_view> alleles(owned.begin(), owned.end());
        check_seeds(read, alleles, mask, pl::SeedIndex(alleles, mask));
    }
    // Reads around the packing's block sizes, one allele covering them.
    const std::string allele = random_text(rng, 1200, "ACGT");
    for (const std::string_view mask : {"111010010100110111", "1", "11111111111111", "10000000000000000000000000000001",
                                        "1000000000000000000000000000011"}) {
        const pl::SeedIndex index({allele}, mask);
        for (size_t L : {0, 1, 15, 16, 17, 18, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 1040, 1100})
            check_seeds(std::string_view(allele).substr(100, L), {allele}, mask, index);
    }
    // Far more keys than one block of the scan, all in one allele.
    const std::string repeat(2000, 'A');
    const std::vector<std::string_view> repeats{std::string_view(repeat).substr(0, 500), "ACGT"};
    check_seeds(std::string_view(repeat).substr(0, 300), repeats, "111010010100110111",
                pl::SeedIndex(repeats, "111010010100110111"));
    // Enough seeds for the index's radix sort, most of them one key
    // repeated along each strand of one allele: the order within a key
    // must still be the allele's, then the strand's, then the diagonal's.
    const std::vector<std::string_view> many{repeat, allele, std::string_view(repeat).substr(0, 700)};
    for (size_t L : {size_t{40}, size_t{300}})
        check_seeds(std::string_view(repeat).substr(0, L), many, "111010010100110111",
                    pl::SeedIndex(many, "111010010100110111"));
    bool refused = false;
    try {
        (void)pl::SeedIndex({"ACGT"}, "1").diagonals("ACGT", 1, static_cast<pl::SeedScan>(99));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}


// Reads and alleles of every length around the 16- and 64-column blocks,
// near-identical so that runs are long, with non-bases and bytes that equal
// a base once their case bit is cleared; scores of every sign, and match
// scores so large that a segment's score would not fit.
void test_diagonal_segments() {
    std::mt19937 rng(2024);
    const std::string_view alphabets[] = {"ACGT", "ACGTacgtN", std::string_view("ACGT\0\xff \x01\xc1\xe1", 10)};
    const int32_t scores[][2] = {{2, -3}, {1, -1}, {1, 0}, {5, -1}, {0, -1}, {-1, 2}, {3, 4}, {1 << 24, -1}, {INT32_MAX, INT32_MIN}};
    for (int round = 0; round < 3000; ++round) {
        const std::string_view abc = alphabets[rng() % 3];
        const std::string allele = random_text(rng, rng() % 4 == 0 ? rng() % 400 : rng() % 140, abc);
        std::string read = random_text(rng, rng() % 8, abc) + allele + random_text(rng, rng() % 8, abc);
        for (char& c : read)
            if (rng() % (2 + rng() % 20) == 0) c = abc[rng() % abc.size()];
        std::vector<std::string_view> alleles;
        std::vector<int64_t> diags;
        for (int i = 0; i < 6; ++i) {
            alleles.push_back(std::string_view(allele).substr(rng() % (allele.size() + 1)));
            diags.push_back(static_cast<int64_t>(rng() % (read.size() + alleles.back().size() + 3)) -
                            static_cast<int64_t>(alleles.back().size()) - 1);
        }
        // Whole blocks of 64 matching columns: no mismatch bit to count to.
        if (round % 10 == 0) {
            alleles.push_back(read);
            diags.push_back(0);
        }
        const auto& sc = scores[rng() % (sizeof scores / sizeof scores[0])];
        const std::vector<pl::Segment> got = pl::diagonal_segments(read, alleles, diags, sc[0], sc[1]);
        CHECK(got.size() == alleles.size());
        for (size_t i = 0; i < got.size() && i < alleles.size(); ++i) {
            const pl::Segment want = pl::models::segment_model(read, alleles[i], diags[i], sc[0], sc[1]);
            const bool ok = got[i].score == want.score && got[i].q_start == want.q_start && got[i].q_end == want.q_end;
            if (!ok)
                std::fprintf(stderr, "diagonal_segments differs: read %zu bytes, allele %zu, diag %lld, scores %d %d\n",
                             read.size(), alleles[i].size(), static_cast<long long>(diags[i]), sc[0], sc[1]);
            CHECK(ok);
        }
    }
}

// The seed keys' counting sort against std::sort: dense and sparse spans,
// lists around the size where counting starts, duplicates, the extremes of
// both halves of a key.
void test_seed_key_sort() {
    std::mt19937_64 rng(7);
    const uint64_t half = uint64_t{1} << 32;
    for (int round = 0; round < 400; ++round) {
        const size_t n = round % 4 == 0 ? static_cast<size_t>(rng() % 300) : static_cast<size_t>(rng() % 5000);
        const uint64_t hi_base = round % 7 == 0 ? half - 1 - rng() % 4 : rng() % 1000;
        const uint64_t lo_base = round % 5 == 0 ? half - 1 - rng() % 8 : (half >> 1) - rng() % 500;
        const uint64_t hi_span = round % 9 == 0 ? uint64_t{1} << 20 : 1 + rng() % 700;
        const uint64_t lo_span = round % 11 == 0 ? uint64_t{1} << 31 : 1 + rng() % 900;
        std::vector<uint64_t> keys;
        for (size_t i = 0; i < n; ++i) {
            uint64_t hi = hi_base + rng() % hi_span, lo = lo_base + rng() % lo_span;
            hi = std::min(hi, half - 1);
            lo = std::min(lo, half - 1);
            keys.push_back(hi << 32 | lo);
            if (i && rng() % 3 == 0) keys.push_back(keys[rng() % keys.size()]);
        }
        std::vector<uint64_t> want = keys;
        std::sort(want.begin(), want.end());
        pl::sort_seed_keys(keys);
        CHECK(keys == want);
    }
}

}  // namespace

int main() {
    test_random();
    test_edges();
    test_seed_key_sort();
    test_seed_index();
    test_diagonal_segments();
    if (failures) {
        std::fprintf(stderr, "%d failed\n", failures);
        return 1;
    }
    std::printf("placement kernels: all checks passed\n");
    return 0;
}
