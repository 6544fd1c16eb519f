// place_best, with every kernel this processor runs, against its model:
// each allele searched alone by the markup module's d_local_align, the end
// rule applied to that placement, the tied best kept in allele order. Alphabet mostly bases, both cases, so that
// many alleles tie and the pruning bars are often exactly at a tie.
// The spaced-seed index on the same stretch and alleles, with every scan
// this processor runs, against seed matches counted one read offset and
// one allele offset at a time; and each allele's best segment on a chosen
// diagonal against the column-by-column scan.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "markup/markup.h"
#include "placement/placement.h"
#include "tests/cpp/placement_models.h"

namespace pl = obel::placement;
namespace mk = obel::markup;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using pl::models::seed_model;

void check_seeds(FuzzedDataProvider& in, std::string_view read, const std::vector<std::string_view>& alleles) {
    // A mask of span 1 to 32, weight at most 10 so that an index stays
    // small enough to build for every input.
    const size_t span = in.ConsumeIntegralInRange<size_t>(1, 32);
    std::string mask(span, '0');
    mask.front() = mask.back() = '1';
    size_t weight = span == 1 ? 1 : 2;
    for (size_t i = 1; i + 1 < span && weight < 10; ++i)
        if (in.ConsumeBool()) {
            mask[i] = '1';
            ++weight;
        }
    const pl::SeedIndex index(alleles, mask);
    const std::vector<pl::SeedHit> all = seed_model(read, alleles, mask);
    const int32_t min_seeds = in.ConsumeIntegralInRange<int32_t>(-1, 4);
    std::vector<pl::SeedHit> want;
    for (const pl::SeedHit& h : all)
        if (h.seeds >= min_seeds) want.push_back(h);
    std::vector<uint64_t> scratch;
    for (const pl::SeedScan scan : {pl::SeedScan::Portable, pl::SeedScan::Bmi2}) {
        if (!pl::seed_scan_available(scan)) continue;
        const std::vector<pl::SeedHit> got = index.diagonals(read, min_seeds, scan);
        check(got.size() == want.size());
        for (size_t i = 0; i < got.size(); ++i)
            check(got[i].allele == want[i].allele && got[i].strand == want[i].strand && got[i].diag == want[i].diag &&
                  got[i].seeds == want[i].seeds);
        check(index.passes(read, min_seeds, scratch, scan) == !want.empty());
    }
}

void check_segments(FuzzedDataProvider& in, std::string_view read, const std::vector<std::string_view>& alleles) {
    std::vector<int64_t> diags;
    const int64_t L = static_cast<int64_t>(read.size());
    for (const std::string_view a : alleles)
        diags.push_back(in.ConsumeIntegralInRange<int64_t>(-static_cast<int64_t>(a.size()) - 1, L + 1));
    const int32_t match = in.ConsumeIntegralInRange<int32_t>(-2, 6);
    const int32_t mismatch = in.ConsumeIntegralInRange<int32_t>(-6, 2);
    const std::vector<pl::Segment> got = pl::diagonal_segments(read, alleles, diags, match, mismatch);
    check(got.size() == alleles.size());
    for (size_t i = 0; i < alleles.size(); ++i) {
        const std::string_view d = alleles[i];
        const pl::Segment best = pl::models::segment_model(read, d, diags[i], match, mismatch);
        check(got[i].score == best.score && got[i].q_start == best.q_start && got[i].q_end == best.q_end);
    }
}

std::string text(FuzzedDataProvider& in, size_t max_len) {
    static const char kAlphabet[] = {'A', 'C', 'G', 'T', 'A', 'C', 'G', 'T', 'a', 'c', 'g', 't', 'N', 'n', '\0', '\xc3'};
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_len);
    std::string s;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
        s += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 1)];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string stretch = text(in, 200);
    std::vector<std::string> owned;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n; ++i) {
        std::string a = text(in, in.ConsumeBool() ? 80 : 24);
        // Copy a piece of the stretch in, so real placements exist.
        if (!stretch.empty() && in.ConsumeBool()) {
            const size_t from = in.ConsumeIntegralInRange<size_t>(0, stretch.size() - 1);
            a.insert(a.size() / 2, stretch.substr(from, in.ConsumeIntegralInRange<size_t>(1, 40)));
        }
        owned.push_back(a);
    }
    pl::PlaceParams params;
    params.min_score = in.ConsumeIntegralInRange<int32_t>(-2, 12);
    params.stretch_end_slack = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    params.allele_end_slack = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    std::vector<std::string_view> alleles(owned.begin(), owned.end());

    std::vector<std::vector<pl::Placement>> results{pl::place_best(stretch, alleles, params)};
    const pl::PlaceIndex index(alleles);
    for (const pl::Kernel k : {pl::Kernel::Portable, pl::Kernel::Sse2, pl::Kernel::Avx2})
        if (pl::kernel_available(k)) results.push_back(index.place_best(stretch, params, k));

    std::vector<pl::Placement> want;
    int32_t top = params.min_score < 1 ? 1 : params.min_score;
    const int64_t L = static_cast<int64_t>(stretch.size());
    for (size_t a = 0; a < alleles.size(); ++a) {
        const mk::DLocalHit h = mk::d_local_align(stretch, alleles[a]);
        if (h.score < top) continue;
        const bool rule = params.stretch_end_slack >= 0 || params.allele_end_slack >= 0;
        const bool ok = (params.stretch_end_slack >= 0 && h.i_end >= L - 1 - params.stretch_end_slack) ||
                        (params.allele_end_slack >= 0 &&
                         h.d_end >= static_cast<int64_t>(alleles[a].size()) - 1 - params.allele_end_slack);
        if (rule && !ok) continue;
        if (h.score > top) {
            want.clear();
            top = h.score;
        }
        want.push_back(pl::Placement{static_cast<int32_t>(a), h.score, h.i_start, h.i_end, h.d_start, h.d_end});
    }
    for (const std::vector<pl::Placement>& got : results) {
        check(got.size() == want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            check(got[i].allele == want[i].allele && got[i].score == want[i].score);
            check(got[i].i_start == want[i].i_start && got[i].i_end == want[i].i_end);
            check(got[i].d_start == want[i].d_start && got[i].d_end == want[i].d_end);
        }
    }
    check_segments(in, stretch, alleles);
    check_seeds(in, stretch, alleles);
    return 0;
}
