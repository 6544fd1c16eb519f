// Fuzzes the prefilter index and its hit count, with and without the window
// filter, against a naive model that recomputes every window from scratch, and the code index's ranks against a
// plain sorted array of codes chosen by the input.
//
// Input: byte 0 picks the mode and k, byte 1 min_hits; the rest is text.
// Text bytes below 0xF0 become bases (mostly upper case, some lower case),
// 0xFF separates records and the other high bytes stay as invalid bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/bases.h"
#include "common/byte_view.h"
#include "common/code_index.h"
#include "prefilter/count_hits.h"
#include "prefilter/prefilter_index.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Code of the window starting at i, or false when it holds an invalid byte.
bool window_code(const std::string& s, size_t i, int k, uint64_t* code) {
    uint64_t c = 0;
    for (int j = 0; j < k; ++j) {
        const int b = obel::base_code(static_cast<unsigned char>(s[i + j]));
        if (b < 0) return false;
        c = (c << 2) | static_cast<uint64_t>(b);
    }
    *code = c;
    return true;
}

std::vector<uint64_t> window_codes(const std::string& s, int k) {
    std::vector<uint64_t> out;
    uint64_t c;
    for (size_t i = 0; i + k <= s.size(); ++i)
        if (window_code(s, i, k, &c)) out.push_back(c);
    return out;
}

std::string naive_rc(const std::string& s) {
    std::string out;
    for (size_t i = s.size(); i-- > 0;) {
        switch (s[i]) {
            case 'A': case 'a': out += 'T'; break;
            case 'C': case 'c': out += 'G'; break;
            case 'G': case 'g': out += 'C'; break;
            case 'T': case 't': out += 'A'; break;
            default: out += 'N';
        }
    }
    return out;
}

void fuzz_prefilter(int k, int32_t min_hits, const uint8_t* data, size_t size) {
    static const char kBases[] = "ACGTACGTACGTacgt";
    static const char kInvalid[] = {'N', 'n', 'U', '-', '\0', ' ', '\x80', '\xC3', '\xA9', 'X', '.', 'R', 'Y', '*'};
    std::vector<std::string> records(1);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0xFF) records.emplace_back();
        else if (b < 0xF0) records.back() += kBases[b & 15];
        else records.back() += kInvalid[(b - 0xF0) % sizeof kInvalid];
    }
    // The first half of the records are targets, the rest reads (and every
    // target is also read, to reach high counts).
    const size_t nt = (records.size() + 1) / 2;
    std::vector<std::string> targets(records.begin(), records.begin() + nt);
    obel::prefilter::PrefilterIndex index(targets, k);
    obel::prefilter::PrefilterIndex plain(targets, k, false);   // counts without the window filter
    check(!plain.window_filter().active());

    std::set<uint64_t> model;
    for (const std::string& t : targets) {
        for (uint64_t c : window_codes(t, k)) model.insert(c);
        for (uint64_t c : window_codes(naive_rc(t), k)) model.insert(c);
    }
    check(index.size() == model.size());
    const std::vector<uint64_t>& codes = index.codes().codes();
    check(std::equal(codes.begin(), codes.end(), model.begin(), model.end()));
    check(index.window_filter().active());          // a few KiB of targets fill little of it
    for (size_t r = 0; r < codes.size(); ++r) {
        check(index.codes().find(codes[r]) == r);
        check(index.window_filter().may_hold(codes[r]));
        // Neighbours of an indexed code share its prefix or bucket most often.
        const uint64_t near[] = {codes[r] + 1, codes[r] - 1, codes[r] ^ 4};
        for (uint64_t c : near) {
            c &= obel::kmer_mask(k);
            check(index.contains(c) == (model.count(c) == 1));
        }
    }

    std::vector<obel::ByteView> views;
    std::vector<int32_t> expect;
    for (const std::string& read : records) {
        const int32_t limit = min_hits < 1 ? 1 : min_hits;
        int32_t count = 0;
        for (uint64_t c : window_codes(read, k))
            if (model.count(c) && ++count >= limit) break;
        check(obel::prefilter::count_hits(index, read.data(), read.size(), min_hits) == count);
        check(obel::prefilter::count_hits(plain, read.data(), read.size(), min_hits) == count);
        views.push_back(obel::ByteView{read.data(), read.size()});
        expect.push_back(count >= limit);
    }
    // The batch scan gives the same flags on one thread and on three.
    for (long long threads : {1LL, 3LL}) {
        const std::vector<uint8_t> flags =
            obel::prefilter::mark_batch(index, views.data(), views.size(), min_hits, threads);
        check(flags.size() == expect.size());
        for (size_t i = 0; i < flags.size(); ++i) check(flags[i] == expect[i]);
    }
}

// Codes drawn from the input, clustered into a few buckets so that searches
// run over many codes of one prefix run.
void fuzz_code_index(int k, const uint8_t* data, size_t size) {
    const uint64_t mask = obel::kmer_mask(k);
    std::vector<uint64_t> codes;
    uint64_t base = 0;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const uint32_t v = data[i] | (uint32_t{data[i + 1]} << 8) | (uint32_t{data[i + 2]} << 16);
        if ((v & 0xF) == 0) base = (uint64_t{v} * 0x9E3779B97F4A7C15ULL) & mask;  // jump elsewhere
        codes.push_back((base + (v >> 4)) & mask);
    }
    if (size % 3 == 1) codes.push_back(mask);       // the last code and prefix
    if (size % 3 == 2) codes.push_back(0);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    obel::CodeIndex index(k);
    index.assign(codes);
    check(index.size() == codes.size() && index.codes() == codes);
    for (size_t r = 0; r < codes.size(); ++r) {
        check(index.find(codes[r]) == r);
        for (uint64_t c : {codes[r] + 1, codes[r] - 1}) {
            c &= mask;
            const bool present = std::binary_search(codes.begin(), codes.end(), c);
            const size_t rank = index.find(c);
            check(present ? codes[rank] == c : rank == obel::CodeIndex::npos);
        }
    }
    check(index.contains(0) == (!codes.empty() && codes.front() == 0));
    check(index.contains(mask) == (!codes.empty() && codes.back() == mask));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int k = 12 + (data[0] & 0x7F) % 21;
    const int32_t min_hits = static_cast<int8_t>(data[1]);   // negatives and 0 included
    if (data[0] & 0x80) fuzz_code_index(k, data + 2, size - 2);
    else fuzz_prefilter(k, min_hits, data + 2, size - 2);
    return 0;
}
