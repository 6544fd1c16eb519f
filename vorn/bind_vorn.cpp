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
#include "vorn/segment_index.h"

namespace py = pybind11;
using obel::vorn::MappedHit;
using obel::vorn::SegmentIndex;
using Mapper = obel::Initialised<SegmentIndex>;
const obel::vorn::MapParams kDefaults;

namespace {

// Seed keys hold a diagonal as d + 32768 in 32 bits, and hit coordinates are
// 32-bit: a read whose last k-mer starts past 2^31 - 32769 would silently
// lose the hits found there, so such a read is refused before any work.
size_t max_read_length(const SegmentIndex& index) {
    return size_t{INT32_MAX} - 32768 + static_cast<size_t>(index.k());
}

// Ints of the result: a call with many hits repeats the same few hundred
// values (targets, scores, positions) thousands of times, so each value
// below kCached is made once per call and shared; a read's index is shared
// by all its hits. Holds one reference to each object it made.
class IntCache {
public:
    static constexpr long long kCached = 4096;

    explicit IntCache(size_t hits) {
        // A call with a few hits would spend more on the table than it saves.
        if (hits >= 256) table_.assign(kCached, nullptr);
    }
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;
    ~IntCache() {
        for (PyObject* o : table_) Py_XDECREF(o);
        Py_XDECREF(query_obj_);
    }

    // A new reference to int(v).
    PyObject* get(long long v) {
        if (v < 0 || v >= static_cast<long long>(table_.size())) return checked(PyLong_FromLongLong(v));
        PyObject*& o = table_[static_cast<size_t>(v)];
        if (!o) o = checked(PyLong_FromLongLong(v));
        Py_INCREF(o);
        return o;
    }
    // A new reference to int(q), shared while q repeats.
    PyObject* query(size_t q) {
        if (!query_obj_ || q != query_) {
            PyObject* o = checked(PyLong_FromSize_t(q));
            Py_XDECREF(query_obj_);
            query_obj_ = o;
            query_ = q;
        }
        Py_INCREF(query_obj_);
        return query_obj_;
    }

private:
    static PyObject* checked(PyObject* o) {
        if (!o) throw py::error_already_set();
        return o;
    }
    std::vector<PyObject*> table_;
    PyObject* query_obj_ = nullptr;
    size_t query_ = 0;
};

PyObject* hit_tuple(const MappedHit& m, IntCache& ints) {
    const auto& h = m.hit;
    PyObject* t = PyTuple_New(8);
    if (!t) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(t);  // releases the items set so far on a throw
    const long long fields[7] = {h.target, h.score, h.qstart, h.qend, h.tstart, h.rc, h.split};
    PyTuple_SET_ITEM(t, 0, ints.query(m.query));
    for (int j = 0; j < 7; ++j) PyTuple_SET_ITEM(t, j + 1, ints.get(fields[j]));
    // Ints only: the tuple can never be part of a cycle, so the collector,
    // which a batch of many hits would otherwise run over and over, need
    // not see it (the interpreter untracks such tuples itself, but later).
    PyObject_GC_UnTrack(t);
    return owned.release().ptr();
}

py::list map_reads(Mapper mapper, const py::sequence& queries, int32_t max_tied, int32_t min_score,
                   int32_t threads, int32_t max_indel, int32_t chain_offset) {
    const SegmentIndex& index = *mapper;
    const Py_ssize_t n = obel::sequence_size(queries.ptr());
    py::list out;
    if (n == 0) return out;
    obel::vorn::MapParams params;
    params.max_tied = max_tied;  // select_hits clamps it
    params.min_score = min_score;
    params.max_indel = max_indel;
    params.chain_offset = chain_offset;

    // Views into the str objects, each held by a reference, so they stay
    // valid while the lock is released below.
    const size_t max_len = max_read_length(index);
    const auto refuse_long = [&](Py_ssize_t i, const obel::ByteView& v) {
        if (v.size > max_len)
            throw py::value_error("read " + std::to_string(i) + " longer than " + std::to_string(max_len) +
                                  " bytes");
    };
    const obel::HeldTexts texts = obel::collect_texts(queries.ptr(), n, refuse_long);

    std::vector<std::vector<MappedHit>> blocks;
    obel::run_unlocked([&] {
        blocks = obel::vorn::map_batch(index, texts.views().data(), texts.size(), params, threads);
    });
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    py::list hits(total);
    IntCache ints(total);
    size_t at = 0;
    for (auto& block : blocks) {
        for (const MappedHit& m : block) PyList_SET_ITEM(hits.ptr(), at++, hit_tuple(m, ints));
        std::vector<MappedHit>().swap(block);  // keep the peak down while the list fills
    }
    return hits;
}

}  // namespace

PYBIND11_MODULE(_vorn, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Structure-aware segment mapper: best V and best J per read, without a homology search.";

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
