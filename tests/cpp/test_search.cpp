// Checks of the compiled first pass on hand-built reads whose answer is known
// to the base: coordinates on both strands, the junction, an allele tied
// between two diagonals left to the caller, and a result that does not
// depend on the number of threads.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/bases.h"
#include "search/first_pass.h"
#include "search/gapped.h"
#include "search/gapped_trace.h"

namespace se = obel::search;

#include "check.h"

namespace {

std::string random_bases(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

struct Fixture {
    std::string v, j;
    se::FirstPass pass;
};

Fixture make(std::mt19937& rng, std::string j) {
    std::string v = random_bases(rng, 90);
    v.replace(75, 3, "TGT");   // Cys codon at 75
    se::GermlineSet g{{v}, {j}, {}, {}, {75}, {static_cast<int32_t>(j.size()) - 12}};
    return Fixture{v, j, se::FirstPass(g, se::Thresholds{}, "111010010100110111")};
}

void test_both_strands() {
    std::mt19937 rng(3);
    Fixture f = make(rng, random_bases(rng, 40));
    const std::string read = f.v + "GGCCA" + f.j;   // V 1-90, J 96-135
    const int32_t L = static_cast<int32_t>(read.size());
    const std::string back = obel::reverse_complement(read);
    const std::vector<std::string_view> reads{read, back};
    // The reverse read's hits count from its own start, backwards.
    const std::vector<se::MapperHit> hits{
        {0, 0, 180, 1, 90, 1, 0, 0}, {0, 1, 80, 96, 135, 1, 0, 0},
        {1, 0, 180, L, L - 89, 1, 1, 0}, {1, 1, 80, L - 95, L - 134, 1, 1, 0}};
    const se::ChunkCalls calls = f.pass.run(reads.data(), reads.size(), hits.data(), hits.size(), 1);
    for (int r = 0; r < 2; ++r) {
        const se::ReadCall& c = calls.reads[static_cast<size_t>(r)];
        CHECK(c.outcome == se::Outcome::kRow);
        CHECK(c.rc == (r == 1));
        CHECK(c.n_v == 1 && c.n_d == 0 && c.n_j == 1 && c.n_c == 0);
        const se::Alignment& v = calls.alignments[c.first];
        const se::Alignment& j = calls.alignments[c.first + 1];
        CHECK(v.q1 == 1 && v.q2 == 90 && v.t1 == 1 && v.t2 == 90 && v.identity == 1.0);
        CHECK(j.q1 == 96 && j.q2 == 135 && j.t1 == 1 && j.t2 == 40 && j.identity == 1.0);
        CHECK(c.junction_start == 76 && c.junction_end == 96 + 28 + 2);
    }
}

void test_a_tie_between_diagonals_is_left_alone() {
    std::mt19937 rng(5);
    std::string j;
    for (int i = 0; i < 10; ++i) j += "ACG";
    Fixture f = make(rng, j);
    // After the V, the J's repeat twice over: its diagonals 3 apart match
    // equally well, and only the caller's search decides between them.
    std::string read = f.v;
    for (int i = 0; i < 20; ++i) read += "ACG";
    const std::vector<std::string_view> reads{read};
    const std::vector<se::MapperHit> hits{{0, 0, 180, 1, 90, 1, 0, 0}, {0, 1, 30, 91, 105, 1, 0, 0},
                                          {0, 1, 30, 94, 108, 1, 0, 0}};
    const se::ChunkCalls calls = f.pass.run(reads.data(), reads.size(), hits.data(), hits.size(), 1);
    CHECK(calls.reads[0].outcome == se::Outcome::kNotHandled);
}

void test_threads_do_not_change_the_result() {
    std::mt19937 rng(7);
    Fixture f = make(rng, random_bases(rng, 40));
    std::vector<std::string> owned;
    std::vector<se::MapperHit> hits;
    for (int32_t r = 0; r < 50; ++r) {
        std::string read = f.v.substr(static_cast<size_t>(r % 5)) + random_bases(rng, static_cast<size_t>(r % 9)) + f.j;
        for (size_t k = 0; k < read.size(); k += 7) read[k] = "ACGT"[rng() % 4];
        const int32_t vlen = 90 - r % 5;
        const int32_t jfrom = vlen + r % 9 + 1;
        hits.push_back({r, 0, 100, 1, vlen, 1 + r % 5, 0, 0});
        if (r % 3) hits.push_back({r, 1, 50, jfrom, jfrom + 39, 1, 0, 0});
        owned.push_back(read);
    }
    const std::vector<std::string_view> reads(owned.begin(), owned.end());
    const se::ChunkCalls one = f.pass.run(reads.data(), reads.size(), hits.data(), hits.size(), 1);
    const se::ChunkCalls four = f.pass.run(reads.data(), reads.size(), hits.data(), hits.size(), 4);
    CHECK(one.alignments.size() == four.alignments.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        const se::ReadCall &a = one.reads[r], &b = four.reads[r];
        CHECK(a.outcome == b.outcome && a.n_v == b.n_v && a.n_j == b.n_j && a.junction_end == b.junction_end);
        if (a.outcome != se::Outcome::kRow) continue;
        for (uint32_t k = 0; k < a.n_v + a.n_d + a.n_j + a.n_c; ++k) {
            const se::Alignment &x = one.alignments[a.first + k], &y = four.alignments[b.first + k];
            CHECK(x.allele == y.allele && x.q1 == y.q1 && x.t2 == y.t2 && x.identity == y.identity);
        }
    }
}

// A read whose second look has one V allele to score with gaps has it
// traced there (trace_lone): the calls are those of the plain second look,
// and the trace handed on is the one the caller would make on its window.
void test_a_lone_gapped_v_is_traced_as_the_caller_would() {
    std::mt19937 rng(9);
    Fixture f = make(rng, random_bases(rng, 40));
    std::vector<std::string> owned;
    std::vector<se::MapperHit> hits;
    for (int32_t r = 0; r < 24; ++r) {
        // An indel of 1-3 bases in the V, after base 30-54 of it.
        const size_t at = 30 + static_cast<size_t>(r);
        const size_t len = 1 + static_cast<size_t>(r % 3);
        std::string v = f.v;
        if (r % 2) v.insert(at, random_bases(rng, len)); else v.erase(at, len);
        std::string read = v + "GGCCA" + f.j;
        const int32_t L = static_cast<int32_t>(read.size());
        const int32_t q = static_cast<int32_t>(at);
        if (r % 4 >= 2) {
            read = obel::reverse_complement(read);
            hits.push_back({r, 0, 2 * q, L, L - q + 1, 1, 1, 1});
        } else {
            hits.push_back({r, 0, 2 * q, 1, q, 1, 0, 1});
        }
        owned.push_back(read);
    }
    const std::vector<std::string_view> reads(owned.begin(), owned.end());
    const se::ChunkCalls plain = f.pass.second_look(reads.data(), reads.size(), hits.data(), hits.size(), 1);
    CHECK(plain.traced_v.empty());
    int traced = 0;
    for (int threads : {1, 3}) {
        const se::ChunkCalls lone =
            f.pass.second_look(reads.data(), reads.size(), hits.data(), hits.size(), threads, true);
        CHECK(lone.traced_v.size() == reads.size());
        for (size_t r = 0; r < reads.size(); ++r) {
            const se::ReadCall &a = plain.reads[r], &b = lone.reads[r];
            CHECK(a.outcome == b.outcome && a.rc == b.rc && a.n_v == b.n_v && a.trace_diag == b.trace_diag);
            if (a.outcome != se::Outcome::kNeedsTrace) {
                CHECK(!lone.traced_v[r]);
                continue;
            }
            CHECK(plain.alignments[a.first].score == lone.alignments[b.first].score);
            CHECK(lone.traced_v[r].has_value());
            if (!lone.traced_v[r]) continue;
            ++traced;
            const std::string on = b.rc ? obel::reverse_complement(owned[r]) : owned[r];
            // The caller's window, written out here rather than taken from
            // gapped_window, which both sides share.
            const int64_t lo = std::max<int64_t>(0, b.trace_diag - se::kGappedMargin);
            const int64_t hi = std::min<int64_t>(static_cast<int64_t>(on.size()),
                                                 b.trace_diag + static_cast<int64_t>(f.v.size()) + se::kGappedMargin);
            const auto want = se::gapped_trace(std::string_view(on).substr(static_cast<size_t>(lo),
                                                                             static_cast<size_t>(hi - lo)),
                                               f.v, se::kGapOpen, se::kGapExtend);
            const se::TracedAlignment& got = *lone.traced_v[r];
            CHECK(want && want->score == got.score && want->q1 == got.q1 && want->t2 == got.t2 &&
                  want->qaln == got.qaln && want->taln == got.taln);
            CHECK(got.score == lone.alignments[b.first].score);
        }
    }
    CHECK(traced >= 24);
}

// The striped score against the cell-by-cell recurrence, on related and
// unrelated pairs with indels, every byte value (the bytes outside the
// alphabet score 0) and allele lengths around the lane width.
void test_the_gapped_score_is_the_recurrences() {
    std::mt19937 rng(17);
    for (int k = 0; k < 3000; ++k) {
        std::string germ = random_bases(rng, 1 + rng() % (k % 10 ? 70 : 400));
        std::string read = k % 3 ? germ : random_bases(rng, 1 + rng() % 70);
        for (int e = 0; e < 3; ++e) {
            const size_t at = rng() % (read.size() + 1);
            if (rng() % 2)
                read.insert(at, random_bases(rng, 1 + rng() % 6));
            else
                read.erase(at, 1 + rng() % 6);
        }
        for (char& ch : read)
            if (rng() % 8 == 0) ch = static_cast<char>(k % 5 == 0 ? rng() % 256 : "ACGTN"[rng() % 5]);
        const int32_t open = 1 + static_cast<int32_t>(rng() % 12), extend = static_cast<int32_t>(rng() % 4);
        const int32_t expected = se::gapped_score_reference(read, germ, open, extend);
        CHECK(se::gapped_score(read, germ, open, extend) == expected);
        CHECK(se::gapped_score_8_lanes(read, germ, open, extend) == expected);
    }
    // A read window inside a long allele: a gap along the allele crosses
    // lanes thousands of columns wide, whose cost leaves 16 bits.
    for (int k = 0; k < 6; ++k) {
        const std::string germ = random_bases(rng, 30000 + rng() % 8000);
        std::string read = germ.substr(rng() % (germ.size() - 400), 60 + rng() % 300);
        read.insert(rng() % read.size(), random_bases(rng, 1 + rng() % 12));
        for (char& ch : read)
            if (rng() % 10 == 0) ch = "ACGT"[rng() % 4];
        const int32_t extend = 1 + static_cast<int32_t>(rng() % 4), open = extend + static_cast<int32_t>(rng() % 10);
        const int32_t expected = se::gapped_score_reference(read, germ, open, extend);
        CHECK(se::gapped_score(read, germ, open, extend) == expected);
        CHECK(se::gapped_score_8_lanes(read, germ, open, extend) == expected);
    }
    CHECK(se::gapped_score("", "ACGT", 10, 2) == 0);
    CHECK(se::gapped_score(std::string(20000, 'A'), std::string(20000, 'A'), 10, 2) == -1);
}

// The rows' own score under the gapped scoring (a gap of k columns costs
// open + (k - 1) * extend; an insertion right after a deletion is two gaps).
int32_t rows_score(const std::string& q, const std::string& t, int32_t open, int32_t extend) {
    int32_t score = 0;
    char gap = 0;
    for (size_t k = 0; k < q.size(); ++k) {
        const char now = q[k] == '-' ? 'D' : t[k] == '-' ? 'I' : 0;
        if (now) {
            score -= now == gap ? extend : open;
        } else {
            const auto code = [](char c) { return std::string_view("ACGTNacgtn").find(c) % 5; };
            const bool scored = std::string_view("ACGTNacgtn").find(q[k]) != std::string_view::npos &&
                                std::string_view("ACGTNacgtn").find(t[k]) != std::string_view::npos;
            score += !scored ? 0 : code(q[k]) == code(t[k]) ? 2 : -3;
        }
        gap = now;
    }
    return score;
}

// The traced alignment against the full-matrix recurrence with the same
// rules for ties: both decline the same pairs (those without a positive
// score, nothing else), and where they trace, the rows are the same, start
// and end with a scored column, spell the read and allele stretches they
// claim and score what is claimed. Pairs range from near copies with
// indels (mostly unique) to homopolymers and unrelated sequences (ties
// everywhere: in the end cell, the gap's place, open or extend), with
// bytes outside the alphabet.
void test_the_gapped_trace_is_the_recurrences() {
    std::mt19937 rng(29);
    int traced = 0, declined = 0;
    for (int k = 0; k < 4000; ++k) {
        std::string germ = random_bases(rng, 1 + rng() % (k % 10 ? 60 : 300));
        if (k % 7 == 0) germ.replace(rng() % germ.size(), 0, std::string(3 + rng() % 8, "ACGT"[rng() % 4]));
        std::string read = k % 4 ? germ : random_bases(rng, 1 + rng() % 60);
        for (int e = 0; e < 3; ++e) {
            const size_t at = rng() % (read.size() + 1);
            if (rng() % 2)
                read.insert(at, random_bases(rng, 1 + rng() % 6));
            else
                read.erase(at, std::min<size_t>(read.size() - std::min(at, read.size()), 1 + rng() % 6));
        }
        if (k % 3 == 0) read = random_bases(rng, rng() % 20) + read + random_bases(rng, rng() % 20);
        for (char& ch : read)
            if (rng() % 10 == 0) ch = static_cast<char>(k % 5 == 0 ? rng() % 256 : "ACGTNacgt"[rng() % 9]);
        // The rows' gap character, kept out of the read so the rows can be read back.
        std::replace(read.begin(), read.end(), '-', '*');
        const int32_t extend = 1 + static_cast<int32_t>(rng() % 3), open = extend + static_cast<int32_t>(rng() % 10);
        const auto fast = se::gapped_trace(read, germ, open, extend);
        const auto slow = se::gapped_trace_reference(read, germ, open, extend);
        CHECK(fast.has_value() == slow.has_value());
        const auto baseline = se::gapped_trace_baseline(read, germ, open, extend);
        CHECK(baseline.has_value() == fast.has_value());
        if (baseline && fast)
            CHECK(baseline->qaln == fast->qaln && baseline->taln == fast->taln && baseline->q1 == fast->q1 &&
                  baseline->t1 == fast->t1);
        if (!fast || !slow) {
            CHECK(se::gapped_score_reference(read, germ, open, extend) <= 0);
            ++declined;
            continue;
        }
        ++traced;
        CHECK(fast->score == slow->score && fast->qaln == slow->qaln && fast->taln == slow->taln);
        CHECK(fast->q1 == slow->q1 && fast->t1 == slow->t1 && fast->q2 == slow->q2 && fast->t2 == slow->t2);
        CHECK(fast->score == se::gapped_score_reference(read, germ, open, extend));
        CHECK(rows_score(fast->qaln, fast->taln, open, extend) == fast->score);
        std::string q, t;
        for (char c : fast->qaln)
            if (c != '-') q += c;
        for (char c : fast->taln)
            if (c != '-') t += c;
        CHECK(q == read.substr(static_cast<size_t>(fast->q1 - 1), static_cast<size_t>(fast->q2 - fast->q1 + 1)));
        CHECK(t == germ.substr(static_cast<size_t>(fast->t1 - 1), static_cast<size_t>(fast->t2 - fast->t1 + 1)));
        CHECK(fast->qaln.front() != '-' && fast->taln.front() != '-' && fast->qaln.back() != '-' &&
              fast->taln.back() != '-');
    }
    CHECK(traced > 3000 && declined > 0);
    // A clean 3-nt deletion in the read: unique, one gap of three columns.
    const std::string germ = "ACGTTGCAAGCTTAGCCATGGACTAGCTAGGATCCA";
    const std::string read = germ.substr(0, 16) + germ.substr(19);
    const auto del = se::gapped_trace(read, germ, 10, 2);
    CHECK(del && del->taln == germ && del->qaln == germ.substr(0, 16) + "---" + germ.substr(19));
    CHECK(del && del->q1 == 1 && del->t1 == 1 && del->q2 == static_cast<int32_t>(read.size()) &&
          del->t2 == static_cast<int32_t>(germ.size()));
    // The same deletion inside a homopolymer could sit anywhere in the run:
    // the walk back takes the diagonal first, so it sits at the run's start.
    const std::string left = "TTGACCGTAGCTAGGCATCGGATC", right = "GCTAGCATCGTTGACGGATCCTAG";
    const auto run = se::gapped_trace(left + "AAAAA" + right, left + "AAAAAAAA" + right, 10, 2);
    CHECK(run && run->score == 2 * 53 - 14 && run->qaln == left + "---AAAAA" + right &&
          run->taln == left + "AAAAAAAA" + right);
    const auto run_ref = se::gapped_trace_reference(left + "AAAAA" + right, left + "AAAAAAAA" + right, 10, 2);
    CHECK(run && run_ref && run_ref->qaln == run->qaln && run_ref->taln == run->taln);
    CHECK(se::gapped_score(left + "AAAAA" + right, left + "AAAAAAAA" + right, 10, 2) == 2 * 53 - 14);
    // One match in two cells on different anti-diagonals: the first allele
    // position wins, though its anti-diagonal comes later.
    const auto end = se::gapped_trace("AGGC", "TCA", 10, 2);
    CHECK(end && end->q1 == 4 && end->t1 == 2 && end->qaln == "C");
    CHECK(!se::gapped_trace("", "ACGT", 10, 2));
    CHECK(!se::gapped_trace("ACGT", "ACGT", 0, 0));
    CHECK(!se::gapped_trace(std::string(20000, 'A'), std::string(20000, 'A'), 10, 2));
}

}  // namespace

// The word-at-a-time ASCII test and upper case against a byte at a time:
// every byte value at every place of every length around the word size.
void test_ascii_and_upper_case_by_words() {
    for (size_t n = 0; n <= 70; ++n) {
        for (int byte = 0; byte < 256; ++byte) {
            for (size_t at = 0; at < n; at += 1 + n / 5) {
                std::string s(n, 'a');
                for (size_t k = 0; k < n; ++k) s[k] = "acgtnACGTN-z{`@[Z"[(k * 7 + n) % 17];
                s[at] = static_cast<char>(byte);
                const bool ascii = byte < 0x80;
                CHECK(obel::ascii_only(s) == ascii);
                if (!ascii) continue;
                std::string got(n, '\0');
                obel::search::upper_ascii(s.data(), got.data(), n);
                std::string want = s;
                for (char& c : want)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                CHECK(got == want);
            }
        }
    }
    CHECK(obel::ascii_only(""));
}

int main() {
    test_the_gapped_trace_is_the_recurrences();
    test_the_gapped_score_is_the_recurrences();
    test_both_strands();
    test_a_tie_between_diagonals_is_left_alone();
    test_threads_do_not_change_the_result();
    test_a_lone_gapped_v_is_traced_as_the_caller_would();
    test_ascii_and_upper_case_by_words();
    if (failures) std::fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
