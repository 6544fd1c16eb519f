// The spaced seeds and the diagonal segments as first written, one offset
// and one column at a time: the models the placement kernel's checks and
// its fuzz target compare every scan with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "placement/placement.h"

namespace obel::placement::models {

inline unsigned char fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 32) : u;
}

inline bool is_base(char c) {
    const unsigned char u = fold(c);
    return u == 'A' || u == 'C' || u == 'G' || u == 'T';
}

inline std::string reverse_complement(std::string_view s) {
    std::string r;
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        const unsigned char u = fold(*it);
        r += u == 'A' ? 'T' : u == 'C' ? 'G' : u == 'G' ? 'C' : u == 'T' ? 'A' : 'N';
    }
    return r;
}

// Each allele's best diagonal on each strand (the lowest of those tied),
// with its seed count, most seeds first: seed matches counted one read
// offset and one allele offset at a time. The allele's reverse complement
// against the read is the allele against the read's reverse complement
// with the mask reversed.
inline std::vector<SeedHit> seed_model(std::string_view read, const std::vector<std::string_view>& alleles,
                                       std::string_view mask) {
    const std::string rc = reverse_complement(read);
    const std::string rmask(mask.rbegin(), mask.rend());
    std::vector<SeedHit> out;
    const int64_t w = static_cast<int64_t>(mask.size());
    for (size_t a = 0; a < alleles.size(); ++a) {
        for (int32_t strand = 0; strand < 2; ++strand) {
            const std::string_view r = strand ? std::string_view(rc) : read;
            const std::string_view m = strand ? std::string_view(rmask) : mask;
            const int64_t L = static_cast<int64_t>(r.size()), n = static_cast<int64_t>(alleles[a].size());
            std::vector<int32_t> count(static_cast<size_t>(L + n + 1), 0);   // by diagonal + n
            for (int64_t i = 0; i + w <= L; ++i)
                for (int64_t p = 0; p + w <= n; ++p) {
                    bool hit = true;
                    for (int64_t o = 0; o < w && hit; ++o)
                        if (m[static_cast<size_t>(o)] == '1') {
                            const char x = r[static_cast<size_t>(i + o)], y = alleles[a][static_cast<size_t>(p + o)];
                            hit = is_base(x) && fold(x) == fold(y);
                        }
                    if (hit) ++count[static_cast<size_t>(i - p + n)];
                }
            int32_t best = 0;
            int64_t diag = 0;
            for (size_t d = 0; d < count.size(); ++d)
                if (count[d] > best) {
                    best = count[d];
                    diag = static_cast<int64_t>(d) - n;
                }
            if (best > 0) out.push_back(SeedHit{static_cast<int32_t>(a), strand, diag, best});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SeedHit& x, const SeedHit& y) { return x.seeds > y.seeds; });
    return out;
}

// The best segment of one diagonal a column at a time: a running score
// that restarts after falling to 0 or below, a strictly higher score
// replacing the best.
inline Segment segment_model(std::string_view read, std::string_view d, int64_t k, int32_t match, int32_t mismatch) {
    Segment best{0, -1, -1};
    const int64_t L = static_cast<int64_t>(read.size()), m = static_cast<int64_t>(d.size());
    if (k >= L || k <= -m) return best;
    int64_t r = 0, start = std::max<int64_t>(k, 0);
    for (int64_t j = std::max<int64_t>(k, 0); j <= std::min(k + m - 1, L - 1); ++j) {
        const char x = read[static_cast<size_t>(j)];
        r += is_base(x) && fold(x) == fold(d[static_cast<size_t>(j - k)]) ? match : mismatch;
        if (r > best.score) best = Segment{static_cast<int32_t>(r), static_cast<int32_t>(start), static_cast<int32_t>(j)};
        if (r <= 0) {
            r = 0;
            start = j + 1;
        }
    }
    return best;
}

}  // namespace obel::placement::models
