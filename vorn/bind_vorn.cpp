// obel._vorn: argument conversion, the lock handling of `map` and the
// building of its result list. The index, seeding, extension, selection and
// worker loop are the plain C++ files of this directory.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "vorn/map_batch.h"
#include "vorn/py_hits.h"
#include "vorn/segment_index.h"

namespace py = pybind11;
using obel::vorn::IntCache;
using obel::vorn::MappedHit;
using obel::vorn::hit_tuple;
using obel::vorn::SegmentIndex;
using Mapper = obel::Initialised<SegmentIndex>;
// Read by the module body below for the defaults of max_tied, min_score, max_indel and
// chain_offset, so Python signatures follow the C++ struct. It must be constructed before the
// module body runs, which namespace scope ensures.
const obel::vorn::MapParams kDefaults;

namespace {

// Runs in three stages: read texts are gathered with the interpreter lock held, mapped without it
// into plain C++ blocks, then turned into tuples with the lock held again.
py::list map_reads(Mapper mapper, const py::sequence& queries, int32_t max_tied, int32_t min_score,
                   int32_t threads, int32_t max_indel, int32_t chain_offset) {
    const SegmentIndex& index = *mapper;
    const Py_ssize_t n = obel::sequence_size(queries.ptr());
    py::list out;
    if (n == 0) return out;
    obel::vorn::MapParams params;
    params.max_tied = max_tied;  // select_hits clamps it
    params.min_score = min_score;
    // Below 1, fill_member_seeds returns at once and no member seeds are counted for the split
    // flag.
    params.max_indel = max_indel;
    // Nonzero makes expand_families expand every family and skip its group bounds, so it changes
    // the work done as well as the scores.
    params.chain_offset = chain_offset;

    // Views into the str objects, each held by a reference, so they stay
    // valid while the lock is released below.
    const obel::HeldTexts texts = obel::vorn::collect_reads(queries.ptr(), n, index);

    // Declared outside the lambda so the hits outlive the unlocked section. The lambda itself must
    // not touch Python objects or reference counts.
    std::vector<std::vector<MappedHit>> blocks;
    obel::run_unlocked([&] {
        blocks = obel::vorn::map_batch(index, texts.views().data(), texts.size(), params, threads);
    });
    // The list is allocated at its final length, so the hits are counted first: blocks of 3, 0 and
    // 2 hits give 5 slots, and the third block starts at slot 3.
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    py::list hits(total);
    IntCache ints(total);
    size_t at = 0;
    for (auto& block : blocks) {
        // PyList_SET_ITEM takes over the tuple's reference and checks no bounds, so each slot is
        // filled exactly once and `at` ends equal to `total`. Hits keep the block order map_batch
        // returned.
        for (const MappedHit& m : block) PyList_SET_ITEM(hits.ptr(), at++, hit_tuple(m, ints));
        // Swapping with an empty vector releases the storage, where clear() would keep the
        // capacity.
        std::vector<MappedHit>().swap(block);  // keep the peak down while the list fills
    }
    return hits;
}

}  // namespace

// The module refuses to load in a subinterpreter.
PYBIND11_MODULE(_vorn, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Structure-aware segment mapper: best V and best J per read, without a homology search.";

    // The Python sequences are converted into fresh C++ vectors, so changing the caller's lists
    // later does not alter the index.
    py::class_<SegmentIndex>(m, "SegmentMapper")
        .def(py::init<std::vector<std::string>, std::vector<int32_t>, int32_t>(), py::arg("sequences"),
             py::arg("groups"), py::arg("k") = 16,
             "Index `sequences` (forward strand only). `groups` assigns each target a side, and the mapper "
             "returns the best hit per (read, group).")
        .def("map", &map_reads, py::arg("queries"), py::arg("max_tied") = kDefaults.max_tied,
             py::arg("min_score") = kDefaults.min_score, py::arg("threads") = 1,
             py::arg("max_indel") = kDefaults.max_indel, py::arg("chain_offset") = kDefaults.chain_offset,
             "(query_index, target_index, score, qstart, qend, tstart, rc, split) per best/tied hit. "
             "`max_indel` > 0 flags targets carrying two well-supported diagonals that far apart -- the "
             "signature of an indel, which one ungapped extension cannot score.\n\n"
             "`chain_offset` > 0 scores a target by the SUM of its two best diagonals when they lie within "
             "that many nt of each other and cover disjoint parts of the read, instead of by the better one "
             "alone, and applies `min_score` per target rather than per diagonal. It costs no extra alignment "
             "work -- both diagonals are extended either way. Intended for targets whose two halves are "
             "separated by a non-templated insert (a V+pad+J scaffold); pointless for single-segment targets, "
             "where it is a no-op in practice. Coordinates remain those of the best single diagonal, so "
             "`qstart`/`tstart` stay a matched pair and the arithmetic junction projection is unaffected.")
        .def_property_readonly(
            "size", [](Mapper s) { return s->size(); }, "Distinct indexed k-mers.")
        .def_property_readonly(
            "postings", [](Mapper s) { return s->postings_count(); }, "Total (k-mer, position) entries.")
        .def_property_readonly(
            "k", [](Mapper s) { return s->k(); }, "k-mer length.")
        .def_property_readonly(
            "n_groups", [](Mapper s) { return s->n_groups(); }, "Number of target groups.");
}
