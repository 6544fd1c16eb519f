// obel._prefilter: argument conversion, collection of the texts, the lock
// release around the scan, and the results. The index and the read tests are
// the plain C++ of prefilter_index.cpp and count_hits.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "prefilter/count_hits.h"
#include "prefilter/prefilter_index.h"

namespace py = pybind11;
using obel::prefilter::PrefilterIndex;
using Index = obel::Initialised<PrefilterIndex>;
// Gives Python a k-mer index with three ways to query it. A single text is counted directly with
// the lock held, while the two batch calls first gather their texts and then share one scan, which
// yields a flag per text in input order. One batch call returns those flags as they are, the other
// uses them to pick records. The defaults here are read once, at import, when the signatures are
// bound.
const obel::prefilter::ScanParams kDefaults;

namespace {

// Scans every collected text outside the interpreter lock. The lock is taken
// back before this returns or throws (a worker that could not start), and
// `texts` outlives the scan.
std::vector<uint8_t> scan_texts(const PrefilterIndex& index, const obel::HeldTexts& texts,
                                int32_t min_hits, int32_t threads) {
    std::vector<uint8_t> flags;
    // No Python object may be touched inside the lambda, since the lock is not held. It reads only
    // the index and the raw views, and writes `flags` by reference.
    obel::run_unlocked([&] {
        flags = obel::prefilter::mark_batch(index, texts.views().data(), texts.size(), min_hits, threads);
    });
    return flags;
}

// Result i belongs to sequence i, and pybind11 turns the vector into a Python list of ints.
std::vector<uint8_t> mask(Index self, const py::sequence& sequences, int32_t min_hits, int32_t threads) {
    const PrefilterIndex& index = *self;
    const Py_ssize_t n = obel::sequence_size(sequences.ptr());
    if (n == 0) return {};
    const obel::HeldTexts texts = obel::collect_texts(sequences.ptr(), n);
    return scan_texts(index, texts, min_hits, threads);
}

// Returns the record objects themselves, not copies, in input order.
py::list filter(Index self, const py::sequence& records, int32_t seq_index, int32_t min_hits,
                int32_t threads) {
    const PrefilterIndex& index = *self;
    const Py_ssize_t n = obel::sequence_size(records.ptr());
    py::list result;
    if (n == 0) return result;
    obel::HeldTexts texts(static_cast<size_t>(n));
    // Kept parallel to `texts`: kept[i] is the record that text i came from. Holding the reference
    // means the record is not fetched again after the scan.
    std::vector<py::object> kept;
    // Capped, so a huge reported length does not reserve memory up front; the vector still grows
    // past the cap.
    kept.reserve(std::min(static_cast<size_t>(n), obel::HeldTexts::kReserveCap));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object record = obel::sequence_item(records.ptr(), i);
        // Negative seq_index counts from the record's end, as Python indexing does.
        py::object element = obel::sequence_item(record.ptr(), seq_index);
        // Moved only after the element was fetched, because the move leaves `record` empty.
        kept.push_back(std::move(record));
        texts.add(std::move(element));
    }
    const std::vector<uint8_t> flags = scan_texts(index, texts, min_hits, threads);
    // Flags {1, 0, 1} append records 0 and 2.
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i] && PyList_Append(result.ptr(), kept[i].ptr()) != 0) throw py::error_already_set();
    return result;
}

}  // namespace

PYBIND11_MODULE(_prefilter, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Exact k-mer prefilter: reject reads that cannot align, before MMseqs2 sees them.";

    // A `k` outside 12 to 32 reaches Python as ValueError, pybind11's translation of
    // std::invalid_argument.
    py::class_<PrefilterIndex>(m, "Prefilter")
        .def(py::init<const std::vector<std::string>&, int32_t>(), py::arg("targets"), py::arg("k") = 16,
             "Index every k-mer of `targets` and of their reverse complements.")
        .def(
            "hits",
            [](Index index, const std::string& sequence, int32_t min_hits) {
                // With min_hits 3, a text with ten indexed k-mers returns 3; with min_hits 0 the
                // limit is 1.
                return obel::prefilter::count_hits(*index, sequence.data(), sequence.size(), min_hits);
            },
            py::arg("sequence"), py::arg("min_hits") = kDefaults.min_hits,
            "Indexed k-mers found in `sequence`, counted no further than `min_hits`.")
        .def("mask", &mask, py::arg("sequences"), py::arg("min_hits") = kDefaults.min_hits,
             py::arg("threads") = 1, "1 for each sequence with >= min_hits indexed k-mers, 0 otherwise.")
        .def("filter", &filter, py::arg("records"), py::arg("seq_index") = 1,
             py::arg("min_hits") = kDefaults.min_hits, py::arg("threads") = 1,
             "The subset of `records` whose element `seq_index` has >= min_hits indexed k-mers.")
        .def_property_readonly(
            "size", [](Index index) { return static_cast<uint64_t>(index->size()); },
            "Distinct indexed k-mers.")
        .def_property_readonly("k", [](Index index) { return static_cast<int32_t>(index->k()); },
                               "k-mer length.");
}
