// write_rows on arbitrary sets and alignments: alleles with and without
// gapped forms (gaps anywhere, also at the ends), rows of any bytes and
// lengths, positions near and far outside the read and the allele, segment
// indices past the list. The sanitizers watch every read of a buffer; the
// checks below hold the text to its shape: each row the kernel writes has
// one field per column and ends its line, and a read left to the caller
// adds nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rows/rows.h"

namespace rw = obel::rows;

namespace {

#define check(ok) require(ok, __LINE__)
void require(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_rows.cpp:%d: check failed\n", line);
    std::abort();
}

std::string text(FuzzedDataProvider& in, size_t max_len, const char* alphabet) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_len);
    const size_t k = std::string(alphabet).size();
    std::string s;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) s += alphabet[in.ConsumeIntegralInRange<size_t>(0, k - 1)];
    return s;
}

rw::AlleleSpec allele(FuzzedDataProvider& in, bool may_gap) {
    rw::AlleleSpec a;
    const std::string seq = text(in, 60, "ACGTN");
    a.name = "a" + text(in, 6, "VDJC*-01");  // the loader refuses an empty name
    a.length = static_cast<int64_t>(seq.size());
    a.frame = in.ConsumeIntegralInRange<int32_t>(0, 2);
    a.locus = in.ConsumeBool() ? "IGH" : "";
    if (may_gap && in.ConsumeBool()) {
        for (const char c : seq) {
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) a.gapped.append(in.ConsumeIntegralInRange<size_t>(1, 6), '.');
            a.gapped += c;
        }
        if (in.ConsumeBool()) a.gapped += "...";
    }
    return a;
}

// A position near `base` + `add` (base clamped so the sum cannot overflow),
// or anywhere.
int64_t position(FuzzedDataProvider& in, int64_t base, int64_t add = 0) {
    constexpr int64_t kFar = int64_t{1} << 40;
    const int64_t near = (base < -kFar ? -kFar : base > kFar ? kFar : base) + add;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in.ConsumeIntegral<int64_t>();
        case 1: return in.ConsumeIntegralInRange<int64_t>(-3, 3);
        case 2: return INT32_MAX - in.ConsumeIntegralInRange<int64_t>(0, 2);
        default: return near + in.ConsumeIntegralInRange<int64_t>(-8, 8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<rw::AlleleSpec> sets[rw::kSegmentKinds];
    for (int k = 0; k < rw::kSegmentKinds; ++k) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(k == rw::kV || k == rw::kJ ? 1 : 0, 3);
        for (size_t i = 0; i < n; ++i) sets[k].push_back(allele(in, true));
    }
    const rw::SetFacts facts(sets[rw::kV], sets[rw::kD], sets[rw::kJ], sets[rw::kC]);
    std::vector<std::string> names = rw::known_columns();
    names.push_back("not_a_field");
    const rw::Columns columns(names);

    // Texts live in `owned` (reserved, so views stay put).
    std::vector<std::string> owned;
    owned.reserve(256);
    auto keep = [&](std::string s) {
        owned.push_back(std::move(s));
        return obel::ByteView{owned.back().data(), owned.back().size()};
    };
    std::vector<rw::Segment> segments;
    std::vector<rw::ReadInput> reads;
    const size_t n_reads = in.ConsumeIntegralInRange<size_t>(1, 4);
    for (size_t r = 0; r < n_reads && owned.size() + 40 < owned.capacity(); ++r) {
        rw::ReadInput read;
        const std::string seq = text(in, 120, "ACGTNacgt.");
        read.name = keep(text(in, 4, "r1\xc3\xa9"));
        read.sequence = keep(seq);
        read.oriented = keep(in.ConsumeBool() ? seq : text(in, 120, "ACGTN."));
        read.rev_comp = in.ConsumeBool();
        const int64_t L = static_cast<int64_t>(read.oriented.size);
        for (int k = 0; k < rw::kSegmentKinds; ++k) {
            read.first[k] = static_cast<uint32_t>(segments.size());
            read.count[k] = static_cast<uint32_t>(in.ConsumeIntegralInRange<int>(0, 2));
            for (uint32_t i = 0; i < read.count[k]; ++i) {
                rw::Segment s;
                s.allele = in.ConsumeIntegralInRange<int64_t>(-1, 3);
                s.score = in.ConsumeIntegralInRange<int64_t>(-5, 200);
                std::string q = text(in, 70, "ACGT-.N"), t = text(in, 70, "ACGT-");
                if (in.ConsumeBool()) t = q.size() <= t.size() ? t.substr(0, q.size()) : t + std::string(q.size() - t.size(), 'A');
                s.qaln = keep(q);
                s.taln = keep(t);
                s.q1 = position(in, 1);
                s.t1 = position(in, 1);
                s.q2 = position(in, s.q1, static_cast<int64_t>(q.size()));
                s.t2 = position(in, s.t1, static_cast<int64_t>(t.size()));
                segments.push_back(s);
            }
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) read.first[k] += 7;  // past the list
        }
        read.junction_start = position(in, L / 3);
        read.junction_end = position(in, L - 10);
        read.plain = in.ConsumeIntegralInRange<int>(0, 15) != 0;
        reads.push_back(read);
    }

    std::string out;
    std::vector<size_t> ends;
    std::vector<rw::RowResult> results;
    rw::write_rows(facts, columns, reads, segments, out, ends, results);
    check(ends.size() == reads.size() && results.size() == reads.size());
    size_t from = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        check(ends[i] >= from && ends[i] <= out.size());
        const std::string row = out.substr(from, ends[i] - from);
        if (!results[i].written) {
            check(row.empty());
        } else {
            check(!row.empty() && row.back() == '\n');
            size_t tabs = 0, lines = 0;
            for (const char c : row) {
                tabs += c == '\t';
                lines += c == '\n';
            }
            check(tabs == names.size() - 1 && lines == 1);
            check(!results[i].productive || results[i].called);
        }
        from = ends[i];
    }
    check(from == out.size());
    return 0;
}
