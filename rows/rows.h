// Public header of the row kernel: plain C++, no Python.
//
// A read's alignments (the oriented read and each segment's tied best
// alignments, as the search leaves them) become its AIRR rearrangement row,
// written as one line of TSV: calls, alignment rows in the IMGT layout or
// the ungapped one, CIGARs, identities, regions, the junction, translations
// and flags. The Python row builder (obel.airr_fields) defines what each
// field holds; this kernel writes the same bytes for a whole chunk at a time.
//
// A read whose alignments the kernel cannot take as they are (an allele
// number outside its set, rows of different lengths, a germline position
// outside the allele) gets no text and is marked for the caller's own row
// builder, which either writes the row or names what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_view.h"

namespace obel::rows {

enum SegmentKind { kV, kD, kJ, kC, kSegmentKinds };

// One germline allele as the loader left it.
struct AlleleSpec {
    std::string name;      // written into the calls as it is (UTF-8)
    int64_t length = 0;    // ungapped length
    int32_t frame = 0;     // reading frame (0-2) at the allele's start
    std::string locus;     // IGH, IGK, ... or empty
    std::string gapped;    // IMGT-gapped form ('.' gaps, upper case), empty when the set has none
};

// What the rows need of one IMGT-gapped allele, worked out once per set.
struct GappedFacts {
    std::string gapped;
    std::vector<int32_t> columns;                     // gapped index of each ungapped base
    std::vector<std::pair<int64_t, int64_t>> runs;    // (ungapped bases before a run of dots, its length)
    std::pair<int64_t, int64_t> regions[5];           // FWR1..FWR3 as ungapped 1-based closed bounds; (0, -1) when absent
    std::string germ_aa;                              // the gapped allele translated from IMGT position 1
    std::vector<std::pair<int64_t, int64_t>> dot_codons;  // runs of whole-gap codons in germ_aa: [first, end)
};

struct AlleleFacts {
    AlleleSpec spec;
    int64_t coding_end = 0;      // J: the last base that completes a codon of its frame
    bool has_gapped = false;
    GappedFacts gapped;          // filled when the allele has a gapped form
};

// A germline set's facts: built once per set and shared by every chunk;
// read-only afterwards, so any number of threads may use one.
class SetFacts {
public:
    // Throws std::invalid_argument when a gapped form is not the allele's
    // sequence with '.' put in (its base count differs from `length`).
    SetFacts(const std::vector<AlleleSpec>& v, const std::vector<AlleleSpec>& d, const std::vector<AlleleSpec>& j,
             const std::vector<AlleleSpec>& c);
    const std::vector<AlleleFacts>& alleles(SegmentKind kind) const { return alleles_[kind]; }

private:
    std::vector<AlleleFacts> alleles_[kSegmentKinds];
};

// Which fields a table holds, in its order. A name the kernel does not fill
// is a column that stays empty, as a key missing from a row dict is.
class Columns {
public:
    explicit Columns(const std::vector<std::string>& names);
    const std::vector<int32_t>& slots() const { return slots_; }

private:
    std::vector<int32_t> slots_;
};

// One segment alignment: the aligned rows ('-' for gaps) of the oriented
// read and the allele's ungapped sequence, and the 1-based closed positions
// they cover. Every byte of the rows is ASCII. Numbers are 64-bit so that
// arithmetic on them cannot overflow; a position outside the 32-bit range
// leaves the read to the caller.
struct Segment {
    int64_t allele = 0;
    int64_t score = 0;
    ByteView qaln, taln;
    int64_t q1 = 0, t1 = 0, q2 = 0, t2 = 0;
};

struct ReadInput {
    ByteView name;            // UTF-8, written as it is
    ByteView sequence;        // the read as given (ASCII)
    ByteView oriented;        // upper case, reverse-complemented when rev_comp (ASCII)
    bool rev_comp = false;
    // Segment kind k's tied best alignments are segments[first[k], first[k] + count[k]):
    // the row is built on the first, the others only add their names to the call.
    uint32_t first[kSegmentKinds] = {};
    uint32_t count[kSegmentKinds] = {};
    int64_t junction_start = -1;   // 1-based on `oriented`; -1 when unknown
    int64_t junction_end = -1;
    bool plain = true;        // false: the caller could not read the read's alignments as plain data
};

struct RowResult {
    bool written = false;     // false: left to the caller's own row builder
    bool called = false;      // v_call and j_call both set
    bool productive = false;
};

// A germline set's facts with one table's columns: what writing rows takes,
// built once per set and table and read-only afterwards. The search module
// writes the rows of the reads it decides through the same object.
struct RowTable {
    RowTable(const std::vector<std::string>& names, const std::vector<AlleleSpec>& v,
             const std::vector<AlleleSpec>& d, const std::vector<AlleleSpec>& j, const std::vector<AlleleSpec>& c)
        : facts(v, d, j, c), columns(names) {}
    SetFacts facts;
    Columns columns;
};

// Appends each read's row (a newline ends it) to `out`; ends[i] is
// out.size() once read i is done, so a read left to the caller has an empty
// stretch. Segment indices outside `segments` leave the read to the caller.
void write_rows(const SetFacts& facts, const Columns& columns, const std::vector<ReadInput>& reads,
                const std::vector<Segment>& segments, std::string& out, std::vector<size_t>& ends,
                std::vector<RowResult>& results);

// Every column name the kernel fills.
std::vector<std::string> known_columns();

// Python's repr() of a float (the shortest text that reads back as the
// same double), as the reference rows write identities.
void append_float_repr(std::string& out, double x);

// The alignment row translated from `frame` with its IMGT gaps kept: a run
// of "..." is '.', a codon with another gap or non-ACGT byte is X.
std::string translate_aligned(std::string_view nt, int64_t frame);

}  // namespace obel::rows
