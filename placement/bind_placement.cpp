// obel._placement: argument conversion only; the search lives in
// placement.cpp. A single placement keeps the lock (it is a microsecond of
// work); a batch of stretches is placed without it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "placement/placement.h"

namespace py = pybind11;
namespace pl = obel::placement;

namespace {

// A str is a sequence too, of one-letter strs: taken for a list of texts it
// would be answered letter by letter.
void refuse_one_text(const py::sequence& texts, const char* what) {
    // Subclasses of str and bytes are refused too. The type's own name goes into the message, so
    // bytes passed as `reads` gives "reads must be a sequence of str, not one bytes".
    if (PyUnicode_Check(texts.ptr()) || PyBytes_Check(texts.ptr()))
        throw py::type_error(std::string(what) + " must be a sequence of str, not one " +
                             py::str(py::type::handle_of(texts).attr("__name__")).cast<std::string>());
}

// Keeps the order it is given, and an empty vector becomes an empty list, which is how a stretch
// with no qualifying placement shows. It creates Python objects, so the caller must hold the
// interpreter lock.
py::list placements(const std::vector<pl::Placement>& found) {
    py::list out;
    for (const pl::Placement& p : found)
        out.append(py::make_tuple(p.allele, p.score, p.i_start, p.i_end, p.d_start, p.d_end));
    return out;
}

// Works in three steps: gather the texts under the lock, search without it, then build the lists
// under it again. The result has one entry per stretch, in input order; an empty stretch gets an
// empty list.
py::list place_many(obel::Initialised<pl::PlaceIndex> self, const py::sequence& stretches, int32_t min_score,
                    int32_t stretch_end_slack, int32_t allele_end_slack) {
    // Unwrapped here, under the lock, so that the loop below works on a plain C++ reference.
    const pl::PlaceIndex& index = *self;
    // Must come before the texts are collected: the str "ACG" has length 3 and would be searched
    // as three one-base stretches.
    refuse_one_text(stretches, "stretches");
    const Py_ssize_t n = obel::sequence_size(stretches.ptr());
    const obel::HeldTexts texts = obel::collect_texts(stretches.ptr(), n);
    // A negative slack switches its test off, and when both are on, passing either is enough. For
    // a stretch of 10 bytes and a stretch slack of 2, a placement passes with i_end of 7 or more
    // (10 - 1 - 2). A min_score below 1 is raised to 1 by the search.
    const pl::PlaceParams params{min_score, stretch_end_slack, allele_end_slack};
    // Sized before the lock is released: the loop then fills slot i for text i, which keeps
    // results in input order.
    std::vector<std::vector<pl::Placement>> found(texts.size());
    // Nothing in here may touch a Python object. place_best is const and pads each stretch in a
    // buffer of its own, so calls running at once on one index share only data they read.
    obel::run_unlocked([&] {
        for (size_t i = 0; i < texts.size(); ++i) {
            const obel::ByteView v = texts.views()[i];
            found[i] = index.place_best(std::string_view(v.data, v.size), params);
        }
    });
    // Python objects are created again from here on, so this has to stay after run_unlocked.
    py::list out;
    for (const auto& f : found) out.append(placements(f));
    return out;
}

}  // namespace

PYBIND11_MODULE(_placement, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "obel: best ungapped placements of short alleles (D, J) on a read stretch";
    m.def(
        "place_best",
        [](std::string_view stretch, const std::vector<std::string_view>& alleles, int32_t min_score,
           int32_t stretch_end_slack, int32_t allele_end_slack) {
            // Folds and copies the whole allele set into a temporary PlaceIndex on each call, a
            // cost that a PlaceIndex kept by the caller pays once.
            return placements(
                pl::place_best(stretch, alleles, pl::PlaceParams{min_score, stretch_end_slack, allele_end_slack}));
        },
        py::arg("stretch"), py::arg("alleles"), py::arg("min_score") = 1, py::arg("stretch_end_slack") = -1,
        py::arg("allele_end_slack") = -1,
        "Alleles tied at the best ungapped placement (+1 match / -1 mismatch, case folded) on `stretch`, "
        "scoring at least min_score: [(allele, score, i_start, i_end, d_start, d_end), ...] in allele order, "
        "0-based inclusive offsets. Each placement is the one d_local_align finds for that allele alone. "
        "With a slack of 0 or more, a placement must end within that many bytes of the stretch's end or of "
        "the allele's end.");
    // The constructor copies the alleles, folded to upper case, into one buffer, so the Python
    // strings need not outlive it.
    py::class_<pl::PlaceIndex>(m, "PlaceIndex",
                               "An allele set prepared once for many place_best calls on different stretches.")
        .def(py::init<const std::vector<std::string_view>&>(), py::arg("alleles"))
        .def("__len__", [](obel::Initialised<pl::PlaceIndex> self) { return self->size(); })
        .def(
            "place_best",
            [](obel::Initialised<pl::PlaceIndex> self, std::string_view stretch, int32_t min_score,
               int32_t stretch_end_slack, int32_t allele_end_slack) {
                return placements(
                    self->place_best(stretch, pl::PlaceParams{min_score, stretch_end_slack, allele_end_slack}));
            },
            py::arg("stretch"), py::arg("min_score") = 1, py::arg("stretch_end_slack") = -1,
            py::arg("allele_end_slack") = -1,
            "The module's place_best(stretch, alleles, ...) for this set of alleles: the same list.")
        .def("place_many", &place_many, py::arg("stretches"), py::arg("min_score") = 1,
             py::arg("stretch_end_slack") = -1, py::arg("allele_end_slack") = -1,
             "place_best of each stretch, in one call without the interpreter lock: a list of lists.");
    m.def(
        "diagonal_segments",
        [](std::string_view read, const std::vector<std::string_view>& alleles, const std::vector<int64_t>& diags,
           int32_t match, int32_t mismatch) {
            // Throws std::invalid_argument, a ValueError in Python, when alleles and diags differ
            // in length. Only the overlap is scored: a 4-base allele at diag 3 on a 5-base read
            // compares read offsets 3 and 4, so two matches at the default score give (4, 3, 4).
            const std::vector<pl::Segment> found = pl::diagonal_segments(read, alleles, diags, match, mismatch);
            py::list out;
            // The tuple carries no allele number; callers pair results with alleles by position,
            // which is why an allele without a match still needs its entry.
            for (const pl::Segment& s : found) out.append(py::make_tuple(s.score, s.q_start, s.q_end));
            return out;
        },
        py::arg("read"), py::arg("alleles"), py::arg("diags"), py::arg("match") = 2, py::arg("mismatch") = -3,
        "Best ungapped segment of each allele on the read along its diagonal (read offset = allele offset + "
        "diag), over the whole overlap with no drop-off: [(score, q_start, q_end), ...] in the order given, "
        "0-based inclusive read offsets; (0, -1, -1) where nothing matches. Bytes compare case folded, and "
        "only A, C, G and T match.");
    // The default mask spans 18 bases and counts 11 of them, so a key has 22 bits. A read or
    // allele shorter than the span yields no seeds.
    py::class_<pl::SeedIndex>(m, "SeedIndex",
                              "Spaced-seed index of a set of alleles, both strands: finds each allele's "
                              "diagonals on a read that keeps too few exact k-mers.")
        // Built without the lock, so that a germline set's other indexes
        // can be built meanwhile: from copies, which no other thread can
        // free or change.
        .def(py::init([](const std::vector<std::string_view>& alleles, std::string_view mask) {
                 // Both copies have to be made before the lock is released. They are needed only
                 // during construction, as the index stores keys and offsets and no view of the
                 // letters.
                 const std::vector<std::string> owned(alleles.begin(), alleles.end());
                 const std::string owned_mask(mask);
                 std::unique_ptr<pl::SeedIndex> built;
                 obel::run_unlocked([&] {
                     const std::vector<std::string_view> views(owned.begin(), owned.end());
                     built = std::make_unique<pl::SeedIndex>(views, owned_mask);
                 });
                 // Ownership passes to the Python object.
                 return built;
             }),
             py::arg("alleles"), py::arg("mask") = "111010010100110111",
             "`mask`: '1' where a base counts, '0' where it does not; starts and ends with '1', weight at most "
             "14, span at most 32.")
        .def_property_readonly("span", [](obel::Initialised<pl::SeedIndex> ix) { return ix->span(); })
        .def(
            "diagonals",
            [](obel::Initialised<pl::SeedIndex> ix, std::string_view read, int32_t min_seeds) {
                // A diag is negative where the allele starts before the read: a seed at allele
                // offset 5 found at read offset 2 gives -3. Hits with equal seeds stay in
                // ascending allele, then strand order. A min_seeds below 1 counts as 1.
                const std::vector<pl::SeedHit> found = ix->diagonals(read, min_seeds);
                py::list out;
                for (const pl::SeedHit& h : found) out.append(py::make_tuple(h.allele, h.strand, h.diag, h.seeds));
                return out;
            },
            py::arg("read"), py::arg("min_seeds") = 2,
            "[(allele, strand, diag, seeds), ...]: each allele's diagonal with the most seed matches on each "
            "strand (the lowest of those tied), where it has at least min_seeds; most seeds first. strand 1 "
            "means the read's reverse complement; diag is that oriented read's 0-based offset minus the "
            "allele's.")
        .def(
            "mask",
            [](obel::Initialised<pl::SeedIndex> ix, const py::sequence& reads, int32_t min_seeds) {
                const pl::SeedIndex& index = *ix;
                refuse_one_text(reads, "reads");
                const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), obel::sequence_size(reads.ptr()));
                // One byte per read holds the answer until the lock is back and Python bools can
                // be made.
                std::vector<uint8_t> kept(texts.size());
                obel::run_unlocked([&] {
                    // Shared by all reads of this call: passes clears it but its capacity stays,
                    // so the counting table is not allocated afresh for each read.
                    std::vector<uint64_t> found;
                    for (size_t i = 0; i < texts.size(); ++i) {
                        const obel::ByteView v = texts.views()[i];
                        // Counting ends at the first diagonal to reach min_seeds, without ranking
                        // hits as `diagonals` does. Both raise min_seeds to at least 1, so a read
                        // is kept exactly when `diagonals` would return a hit for it.
                        kept[i] = index.passes(std::string_view(v.data, v.size), min_seeds, found);
                    }
                });
                // A list made with a size starts with empty slots, so each one must be filled
                // before it is returned.
                py::list out(kept.size());
                for (size_t i = 0; i < kept.size(); ++i) out[i] = py::bool_(kept[i] != 0);
                return out;
            },
            py::arg("reads"), py::arg("min_seeds") = 2,
            "For each read, whether some allele diagonal holds min_seeds seed matches.");
}
