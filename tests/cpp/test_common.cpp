// Checks of the shared helpers that Python cannot reach: the k-mer scan's
// window rules and the worker split's behaviour when threads fail.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/bases.h"
#include "common/bit_array.h"
#include "common/code_index.h"
#include "common/k_dispatch.h"
#include "common/load.h"
#include "common/radix_sort.h"
#include "common/worker_split.h"

#include "check.h"

static std::vector<std::pair<uint64_t, size_t>> kmers(const std::string& s, int k) {
    std::vector<std::pair<uint64_t, size_t>> out;
    obel::scan_kmers(s.data(), s.size(), k, obel::kmer_mask(k),
                     [&](uint64_t c, size_t p) { out.emplace_back(c, p); });
    return out;
}

static void test_scan() {
    CHECK(obel::kmer_mask(32) == ~uint64_t{0});
    CHECK(obel::kmer_mask(12) == (uint64_t{1} << 24) - 1);
    // 11 valid bases, an N, 12 more: one window, starting after the N.
    auto v = kmers("ACGTACGTACG" "N" "ACGTACGTACGT", 12);
    CHECK(v.size() == 1 && v[0].second == 12);
    CHECK(kmers("acgtacgtacgt", 12) == kmers("ACGTACGTACGT", 12));
    auto t = kmers(std::string(32, 'T'), 32);
    CHECK(t.size() == 1 && t[0].first == ~uint64_t{0});
    CHECK(kmers(std::string(14, 'A'), 12).size() == 3);
    // Early stop: the emitter's false ends the scan.
    int seen = 0;
    bool done = obel::scan_kmers("AAAAAAAAAAAAAAA", 15, 12, obel::kmer_mask(12),
                                 [&](uint64_t, size_t) { return ++seen < 2; });
    CHECK(!done && seen == 2);
    CHECK(obel::reverse_complement(std::string_view("ACGTacgtN-")) == "NNACGTACGT");
    // A code's reverse complement is the code of the reversed-complemented
    // text, at both ends of the k range.
    for (int k : {12, 31, 32}) {
        const std::string s =
            std::string("ACGTTGCAAGGCTTACGATCCGATGACCTAGC").substr(0, static_cast<size_t>(k));
        const auto f = kmers(s, k), r = kmers(obel::reverse_complement(std::string_view(s)), k);
        CHECK(f.size() == 1 && r.size() == 1 && obel::revcomp_code(f[0].first, k) == r[0].first);
    }
}

static void test_toolkit() {
    obel::BitArray bits(128);
    CHECK(!bits.empty() && bits.bytes() == 16 && !bits.test(127));
    CHECK(bits.set_new(127) && !bits.set_new(127) && bits.test(127) && !bits.test(63));
    bits.release();
    CHECK(bits.empty() && obel::BitArray().empty());
    for (int k : {12, 20, 32})
        CHECK((obel::with_k<12, 32>(k, [](auto K) { return decltype(K)::value; })) == k);
    const char bytes[] = "xABCDEFGH";
    uint64_t expect = 0;
    std::memcpy(&expect, "ABCDEFGH", 8);
    CHECK(obel::load_u64(bytes + 1) == expect);  // at an odd address
}

static void test_code_index() {
    obel::CodeIndex idx(12);
    idx.assign({0, 5, (uint64_t{1} << 24) - 1});
    CHECK(idx.find(0) == 0 && idx.find(5) == 1 && idx.find((uint64_t{1} << 24) - 1) == 2);
    CHECK(!idx.contains(4) && !idx.contains(6));
    obel::CodeIndex empty(32);
    empty.assign({});
    CHECK(!empty.contains(0) && !empty.contains(~uint64_t{0}));
}

static void test_split() {
    // Blocks: 5 items on 4 threads give 3 threads of 2, 2, 1, numbered in order.
    std::vector<int> owner(5, -1);
    std::atomic<int> calls{0};
    obel::run_split(5, 4, [&](size_t block, size_t lo, size_t hi) {
        ++calls;
        for (size_t i = lo; i < hi; ++i) owner[i] = static_cast<int>(block);
    });
    CHECK(calls == 3);
    CHECK(owner == std::vector<int>({0, 0, 1, 1, 2}));
    // One worker: the whole range is block 0.
    size_t one_block = 9, one_hi = 0;
    obel::run_split(5, 1, [&](size_t block, size_t, size_t hi) { one_block = block; one_hi = hi; });
    CHECK(one_block == 0 && one_hi == 5);

    // A worker's exception reaches the caller after the join, as itself.
    std::atomic<int> finished{0};
    bool got_bad_alloc = false;
    try {
        obel::run_split(8, 4, [&](size_t, size_t lo, size_t) {
            if (lo == 2) throw std::bad_alloc();
            ++finished;
        });
    } catch (const std::bad_alloc&) {
        got_bad_alloc = true;
    }
    CHECK(got_bad_alloc && finished == 3);

    // The third thread cannot start: the two started ones still run to the
    // end and are joined before RuntimeError surfaces.
    int started = 0;
    std::atomic<int> ran{0};
    auto failing_start = [&](auto&& fn) {
        if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::forward<decltype(fn)>(fn));
    };
    bool got_runtime = false;
    try {
        obel::run_split(
            40, 4, [&](size_t, size_t lo, size_t hi) { ran += static_cast<int>(hi - lo); }, failing_start);
    } catch (const std::runtime_error& e) {
        got_runtime = std::string(e.what()).find("could not start a worker thread") != std::string::npos;
    }
    CHECK(got_runtime && ran == 20);
}

// The radix sort must order exactly as a stable comparison sort: keys of
// every width up to 64 bits, many equal keys, digits that are all equal.
static void test_radix_sort() {
    std::mt19937_64 rng(7);
    for (unsigned bits : {1u, 3u, 11u, 12u, 22u, 24u, 32u, 33u, 62u, 64u}) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{5000}}) {
            const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
            std::vector<std::pair<uint64_t, size_t>> items(n), spare;
            for (size_t i = 0; i < n; ++i) {
                // Every third key from a handful of values: long runs of equal keys.
                const uint64_t key = i % 3 ? rng() & mask : (rng() % 5) & mask;
                items[i] = {key, i};
            }
            std::vector<std::pair<uint64_t, size_t>> want = items;
            std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            obel::radix_sort_by(items, bits, [](const std::pair<uint64_t, size_t>& x) { return x.first; }, spare);
            CHECK(items == want);
        }
    }
    // Keys whose high digits are all one value: those passes move nothing.
    std::vector<uint32_t> small = {5, 1, 4, 1, 3}, spare;
    obel::radix_sort_by(small, 32, [](uint32_t x) { return uint64_t{x}; }, spare);
    CHECK((small == std::vector<uint32_t>{1, 1, 3, 4, 5}));
}

int main() {
    test_scan();
    test_code_index();
    test_toolkit();
    test_split();
    test_radix_sort();
    if (failures) {
        std::fprintf(stderr, "%d failed\n", failures);
        return 1;
    }
    std::printf("common helpers: all checks passed\n");
    return 0;
}
