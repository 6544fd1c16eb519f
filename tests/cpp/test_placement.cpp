// Every placement kernel against the plain search it replaces: each allele
// searched alone over every diagonal, the end rule on that placement, the
// tied best kept in allele order. Python reaches only the processor's best
// kernel; the others are checked here on the same inputs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "placement/placement.h"

namespace pl = obel::placement;

#include "check.h"

namespace {

unsigned char fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 32) : u;
}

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
    if (failures) {
        std::fprintf(stderr, "%d failed\n", failures);
        return 1;
    }
    std::printf("placement kernels: all checks passed\n");
    return 0;
}
