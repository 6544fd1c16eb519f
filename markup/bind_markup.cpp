// obel._markup: argument conversion and registration only; the kernels live
// in the plain C++ files of this directory. Every function keeps the
// interpreter lock: the kernels are short and per-call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "markup/bind_format_rows.h"
#include "markup/markup.h"

namespace py = pybind11;
namespace mk = obel::markup;
using bytestr = std::string;  // str (as UTF-8), bytes or bytearray

// Makes the C++ kernels callable from Python by pairing each one with a Python name, keyword names
// and a docstring. A call goes from pybind11's argument conversion into the kernel, then its
// result is converted back to Python objects. Kernels with directly convertible results are bound
// by address, while the two that return a struct go through lambdas that unpack it into a tuple.
// The py::arg names are matched to parameters by position, so reordering a kernel's parameters
// means reordering them here too.
PYBIND11_MODULE(_markup, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "obel markup-transfer hot path (C++ kernels / pybind11)";
    m.attr("__version__") = "0.6.0";

    // Both arguments must support the sequence protocol, so a generator is refused with TypeError.
    // With columns ["a", "b"], the record {"a": 1} becomes "1\t\n".
    m.def("format_rows", &mk::format_rows, py::arg("records"), py::arg("columns"),
          "Format AIRR records as TSV rows (one trailing newline per row). A None value and a missing key "
          "both render as an empty field.");

    // A str reaches the kernel as UTF-8 bytes, so with non-ASCII text the length need not be an
    // index into the Python str.
    m.def("common_prefix", &mk::common_prefix, py::arg("a"), py::arg("b"),
          "Length of the common prefix of two strings.");

    m.def("common_suffix", &mk::common_suffix, py::arg("a"), py::arg("b"),
          "Length of the common suffix of two strings.");

    // max_mm is unsigned here, so a negative value fails conversion with TypeError.
    m.def("within_mismatches", &mk::within_mismatches, py::arg("a"), py::arg("b"), py::arg("max_mm"),
          "Do a and b agree over their common length with at most max_mm mismatches? Stops at max_mm + 1, "
          "which is the point: the assembler's overlap test decides nearly every candidate in the first few "
          "bases and used to count all of them.");

    m.def("count_mismatches", &mk::count_mismatches, py::arg("a"), py::arg("a_off"), py::arg("b"),
          py::arg("b_off"), py::arg("n"), py::arg("max_mm"),
          "Mismatches between a[a_off, a_off+n) and b[b_off, b_off+n), stopping at max_mm + 1. Returns the "
          "TRUE count when it does not exceed max_mm -- the coverage assignment breaks equal-overlap ties on it.");

    // With offsets 10 and 0, qaln "AC-GT" over taln "ACGGT" maps reference 11 to 13 onto query (1,
    // 2); reference 12 alone sits on the gap and gives (-1, -1).
    m.def("project_region", &mk::project_region, py::arg("qaln"), py::arg("taln"), py::arg("ref_aln_offset"),
          py::arg("qry_aln_offset"), py::arg("ref_start"), py::arg("ref_end"),
          "Project a single 0-based inclusive reference interval onto 0-based inclusive query coordinates. "
          "Returns (-1,-1) if no overlap.");

    // Regions may overlap and come in any order, since each is tested at every aligned column.
    // Surplus region_ends entries are ignored.
    m.def("transfer_regions", &mk::transfer_regions, py::arg("qaln"), py::arg("taln"), py::arg("q_start"),
          py::arg("t_start"), py::arg("region_starts"), py::arg("region_ends"),
          "Project multiple 1-based closed reference (target) intervals onto 1-based closed query coordinates "
          "in a single alignment walk. Returns one (q_start, q_end) per region; (-1,-1) where uncovered.");

    m.def("translate", &mk::translate, py::arg("nt"), py::arg("frame") = 0,
          "Translate a nucleotide string from `frame` (0/1/2). Non-ACGT codons -> 'X', stops -> '*', "
          "trailing partial codon dropped.");

    m.def("detect_coding_frame", &mk::detect_coding_frame, py::arg("nt"),
          "Return the reading frame (0/1/2) with the fewest stop codons.");

    m.def("reverse_complement", &mk::reverse_complement, py::arg("nt"),
          "Reverse-complement a nucleotide string (non-ACGT -> 'N').");

    m.def("back_translate", &mk::back_translate, py::arg("aa"), py::arg("unknown") = "NNN",
          "Mock back-translation using the most-frequent human (Kazusa) codon per amino acid; unknown "
          "residues -> `unknown` (default 'NNN').");

    // The dict also holds v_mutations or j_mutations when that segment has substitutions, written
    // like "A12G,C15T". Ten matches from qstart 5 and tstart 3 with qlen 20, all within V, give
    // "4S2N10M6S".
    m.def("segment_cigars", &mk::segment_cigars, py::arg("qaln"), py::arg("taln"), py::arg("qstart"),
          py::arg("tstart"), py::arg("qlen"), py::arg("t_vend"), py::arg("t_jstart"), py::arg("t_vjend"),
          "Per-segment AIRR CIGARs {v_cigar, j_cigar, c_cigar} for the segments with a body. Boundaries are "
          "1-based scaffold positions; 0 means the segment is absent.");

    // Deletions count as covered but insertions do not: "AC-T" over "ACGA" from tstart 1, range 2
    // to 4, gives 1/3.
    m.def("aln_identity", &mk::aln_identity, py::arg("qaln"), py::arg("taln"), py::arg("tstart"),
          py::arg("t_lo"), py::arg("t_hi"),
          "Fractional identity over germline positions in target range [t_lo, t_hi]; -1.0 when no germline "
          "position is covered.");

    // "TTACGT" against "ACG" returns (3, 2, 4, 0, 2). Equal scores go to the lowest
    // interior-minus-D offset, then the earliest end.
    m.def(
        "d_local_align",
        [](const bytestr& interior, const bytestr& d) {
            const mk::DLocalHit h = mk::d_local_align(interior, d);
            return std::make_tuple(h.score, h.i_start, h.i_end, h.d_start, h.d_end);
        },
        py::arg("interior"), py::arg("d"),
        "Gapless local alignment (match=+1, mismatch=-1) of a short D germline against a query interior. "
        "Returns (score, i_start, i_end, d_start, d_end) with 0-based inclusive offsets of the best segment "
        "in `interior` and in the D germline; (0,-1,-1,-1,-1) if none.");

    // Read order affects the result, so callers must keep all five lists parallel. A residue's
    // contig position is offset plus its 1-based read position: offset 100 and qstart 1 start at
    // 101. The result is non-const so that both rows can be moved into the tuple.
    m.def(
        "merge_alignment",
        [](const std::vector<bytestr>& qalns, const std::vector<bytestr>& talns,
           const std::vector<int32_t>& qstarts, const std::vector<int32_t>& tstarts,
           const std::vector<int32_t>& offsets, const bytestr& contig) {
            mk::MergedAlignment r = mk::merge_alignment(qalns, talns, qstarts, tstarts, offsets, contig);
            return std::make_tuple(std::move(r.qaln), std::move(r.taln), r.qstart, r.qend, r.tstart, r.tend);
        },
        py::arg("qalns"), py::arg("talns"), py::arg("qstarts"), py::arg("tstarts"), py::arg("offsets"),
        py::arg("contig"),
        "Stitch a contig's scaffold alignment from its reads' alignments (the alternative to re-aligning the "
        "contig). Per-read qaln/taln, 1-based read qstart and scaffold tstart, 0-based contig offset, plus the "
        "contig string. Returns (qaln, taln, qstart, qend, tstart, tend). First read wins a column; a coverage "
        "gap or out-of-range offset throws.");
}
