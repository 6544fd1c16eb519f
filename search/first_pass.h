// The first pass of the per-read search, for a whole chunk of reads in one
// call: the mapper's tied best V, J and C hits aligned along their
// diagonals, ties broken by the identity of the whole stretch the read
// shares with each allele, then D placement, the junction and the C calls.
//
// Only the reads whose first pass stands on its own are decided here; a read
// that needs anything more (no strong V, the mark of an indel on a hit, a V
// that stops short of its ends, a hit whose coordinates leave the read or
// the allele) comes back as
// kNotHandled and the caller searches it the slow way. For every read it
// does decide, the result is the one the interpreted search gives, field
// for field: identities are 1 - mismatches / columns in double, so ties
// break the same. A read whose hits hold no J strong enough has its J
// looked for after the V (j_after_v.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "search/gapped_trace.h"

namespace obel::placement {
class SeedIndex;
class PlaceIndex;
}

namespace obel::search {

// One mapper hit, as the segment mapper reports it.
struct MapperHit {
    int32_t query;     // read index in the chunk
    int32_t target;    // V alleles, then J, then C
    int32_t score;     // +2 / -3 ungapped extension
    int32_t qstart;    // 1-based on the read as given (reverse strand: qstart > qend)
    int32_t qend;
    int32_t tstart;    // 1-based on the allele
    int32_t rc;        // 1: the allele matched the read's reverse complement
    int32_t split;     // 1: two diagonals an indel apart
};

struct Thresholds {
    int32_t min_v_score = 40;
    int32_t min_j_score = 40;
    int32_t min_c_score = 40;
    int32_t max_tied = 32;     // V and J alignments kept per read (at least 1)
    int32_t min_d_score = 6;   // D placement, +1 / -1
    int32_t min_j_rescue_score = 6;   // J placed after the V, +1 / -1
    bool write_all = false;    // a read with a V but no J still gets its alignments
};

struct GermlineSet {
    std::vector<std::string> v, j, c, d;   // upper-case allele sequences
    std::vector<int32_t> v_anchor;         // 0-based first base of the Cys codon, -1 unknown
    std::vector<int32_t> j_anchor;         // 0-based first base of the Trp/Phe codon, -1 unknown
};

enum class Outcome : int8_t {
    kNotHandled = 0,   // the caller searches this read itself
    kNoRow = 1,        // decided: the read gets no row
    kRow = 2,          // decided: alignments below
    kNeedsTrace = 3,   // second look: a gapped V alignment wins; the caller traces it
};

// One segment alignment on the oriented read, 1-based inclusive. An
// alignment with `named_only` only lends its allele's name to the call
// (the tied D alleles): its coordinates are 0 and it has no rows.
struct Alignment {
    int32_t allele;    // index into its segment's allele list
    int32_t score;
    int32_t q1, t1, q2, t2;
    double identity;
    bool named_only;
};

// What the caller's own first pass would make of a read this one leaves
// (kNotHandled), where that is certain without running it: the read goes
// on to the second look for a gapped V, or with the weak reads. Which of
// the two decides where the caller sends the read, and nothing else.
enum class Verdict : int8_t {
    kUnknown = 0,      // the caller runs its first pass on the read
    kWeak = 1,         // no V hit at min_v_score, or a V short of its ends or below the identity bar
    kNeedsGaps = 2,    // the mark of an indel on a V hit, one of them at kStrongVScore
};

struct ReadCall {
    Outcome outcome = Outcome::kNotHandled;
    Verdict verdict = Verdict::kUnknown;  // kNotHandled from the first pass only
    bool rc = false;              // the oriented read is the reverse complement
    int32_t junction_start = -1;  // 1-based on the oriented read, -1 unknown
    int32_t junction_end = -1;
    uint32_t first = 0;           // this read's alignments: v, then d, j, c
    uint32_t n_v = 0, n_d = 0, n_j = 0, n_c = 0;
    // kNeedsTrace: the n_v alignments from `first` name the V alleles tied
    // at the best gapped score (named only, allele order); the first is
    // traced on this diagonal (read offset minus allele offset).
    int64_t trace_diag = 0;
    // kRow completed from a V traced with gaps (trace_calls.h): the first V
    // alignment's rows are the traced ones at this index; -1 otherwise.
    int32_t traced = -1;
};

// A V alignment with gaps the caller traced (1-based inclusive on the
// oriented read; rows with '-' for gaps), and the read's strand.
struct TracedV {
    int32_t rc;
    int32_t allele;
    int32_t q1, t1, q2, t2;
    std::string_view qaln, taln;
};

struct ChunkCalls {
    std::vector<ReadCall> reads;         // one per read, in order
    std::vector<Alignment> alignments;   // indexed by ReadCall::first
    // From second_look with trace_lone: per read, the traceback of a
    // kNeedsTrace read's V where it was made while scoring (on the window
    // the caller would trace); empty otherwise.
    std::vector<std::optional<TracedAlignment>> traced_v;
};

class FirstPass {
public:
    // `seed_mask`: the spaced seed that finds J diagonals after a V (as the
    // placement kernel's SeedIndex takes it). Throws std::invalid_argument
    // when the anchors do not match the alleles, an allele is not ASCII, a
    // threshold is out of range or the mask is not a seed.
    FirstPass(GermlineSet germline, Thresholds thresholds, std::string_view seed_mask);
    // The same with the caller's spaced-seed index in place of one built
    // here: `seeds` holds the V alleles then the J, as the constructor above
    // would build it, and must outlive this object. A set's other users
    // build that index anyway; it is the costliest part of this one.
    FirstPass(GermlineSet germline, Thresholds thresholds, const placement::SeedIndex& seeds);
    ~FirstPass();
    FirstPass(FirstPass&&) noexcept;

    // `reads` upper case, as the mapper saw them; `hits` the mapper's, any
    // order (each read's kept in the order given). Throws
    // std::invalid_argument for a hit naming a read or allele that does not
    // exist. `threads` workers split the reads; the result does not depend
    // on it.
    ChunkCalls run(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                   int threads) const;

    // The second look, for reads the first pass left: `hits` are both
    // mappers' and the spaced seeds' for each read. A read comes back
    // kNeedsTrace when a gapped alignment wins its V (the traceback and the
    // rest of the read are the caller's), kNotHandled when it has no V or
    // the caller's search would break a tie by the order of its sets.
    // `trace_lone`: for a caller that goes on to trace (finish_traces), a
    // read with one allele to score with gaps has it traced rather than
    // scored (the traceback gives the same score, and nearly always wins),
    // and the trace comes back in ChunkCalls::traced_v.
    ChunkCalls second_look(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                           int threads, bool trace_lone = false) const;

    // What follows a V the caller traced (`traced`, one per read): the J
    // after it, D, the junction (projected through the V's columns) and C,
    // as the second look goes on. The V among the results is only its
    // coordinates; kNotHandled where the J search meets a tie it leaves to
    // the caller, or the V does not lie inside its read and allele.
    ChunkCalls after_trace(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                           const TracedV* traced, int threads) const;

    const GermlineSet& germline() const { return germline_; }
    const Thresholds& thresholds() const { return thresholds_; }
    const placement::SeedIndex& seeds() const { return *seeds_; }

private:
    void prepare();
    ChunkCalls run_chunk(const std::string_view* reads, size_t n_reads, const MapperHit* hits, size_t n_hits,
                         int threads, bool second, const TracedV* traced, bool trace_lone = false) const;

    GermlineSet germline_;
    std::vector<std::string_view> d_views_;
    std::vector<std::string_view> j_views_;
    std::unique_ptr<placement::SeedIndex> own_seeds_;   // when not the caller's
    const placement::SeedIndex* seeds_ = nullptr;         // V alleles, then J
    // Prepared once: every annotated read places the D set, and a read
    // whose J the mapper missed places the J set.
    std::unique_ptr<placement::PlaceIndex> d_place_;
    std::unique_ptr<placement::PlaceIndex> j_place_;
    Thresholds thresholds_;
};

// The gapped V alignment of the second look: read bases on each side of a
// diagonal's overlap with an allele that it may use (room for a few
// indels, never the whole read), and its gap costs (a gap of k columns
// costs open + (k - 1) * extend).
constexpr int64_t kGappedMargin = 24;
constexpr int32_t kGapOpen = 10;
constexpr int32_t kGapExtend = 2;
// The read positions [lo, hi) a gapped V alignment on diagonal `diag` may
// use, in a read of `read_len` bases against an allele of `germ_len`: the
// window the second look scores and the one its caller traces, which must
// be the same for a trace made while scoring to stand for the caller's.
struct GappedWindow {
    int64_t lo, hi;
};
inline GappedWindow gapped_window(int64_t read_len, int64_t diag, int64_t germ_len) {
    const int64_t lo = diag - kGappedMargin > 0 ? diag - kGappedMargin : 0;
    const int64_t end = diag + germ_len + kGappedMargin < read_len ? diag + germ_len + kGappedMargin : read_len;
    return GappedWindow{lo, end > lo ? end : lo};
}
// A V hit at least this strong with the mark of an indel sends its read to
// the second look for a gapped V; a weaker one leaves the read weak.
constexpr int32_t kStrongVScore = 100;

// dst = src in upper case, for ASCII text: eight bytes a step. Per byte,
// adding 0x1F sets its high bit from 'a' on and adding 0x05 from '{' on,
// without a carry into the next byte (every byte is below 0x80).
inline void upper_ascii(const char* src, char* dst, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, src + k, sizeof w);
        const uint64_t lower = (w + 0x1F * kOnes) & ~(w + 0x05 * kOnes) & (0x80 * kOnes);
        w ^= lower >> 2;
        std::memcpy(dst + k, &w, sizeof w);
    }
    for (; k < n; ++k) {
        const char ch = src[k];
        dst[k] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - ('a' - 'A')) : ch;
    }
}

// Reads longer than this are left to the caller: read positions are 32-bit
// here, and a column count must fit a mismatch bound of 32 bits.
constexpr size_t kMaxReadLength = size_t{1} << 30;

}  // namespace obel::search
