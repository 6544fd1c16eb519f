// Binding side: the segment mapper's hits as Python tuples, and the longest
// read it takes. Shared by the mapper's own module and the search module,
// which maps a chunk itself and hands back only the hits Python still needs.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "common/py_texts.h"
#include "vorn/map_batch.h"
#include "vorn/segment_index.h"

namespace obel::vorn {

// Seed keys hold a diagonal as d + 32768 in 32 bits, and hit coordinates are
// 32-bit: a read whose last k-mer starts past 2^31 - 32769 would silently
// lose the hits found there, so such a read is refused before any work.
inline size_t max_read_length(const SegmentIndex& index) {
    return size_t{INT32_MAX} - 32768 + static_cast<size_t>(index.k());
}

// Items 0 to n - 1 of `reads` as held texts (views that stay valid while
// the lock is released), a read longer than the mapper takes refused with
// ValueError naming it.
inline HeldTexts collect_reads(PyObject* reads, Py_ssize_t n, const SegmentIndex& index) {
    const size_t max_len = max_read_length(index);
    return collect_texts(reads, n, [&](Py_ssize_t i, const ByteView& v) {
        if (v.size > max_len)
            throw pybind11::value_error("read " + std::to_string(i) + " longer than " + std::to_string(max_len) +
                                        " bytes");
    });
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
        if (!o) throw pybind11::error_already_set();
        return o;
    }
    std::vector<PyObject*> table_;
    PyObject* query_obj_ = nullptr;
    size_t query_ = 0;
};

inline PyObject* hit_tuple(const MappedHit& m, IntCache& ints) {
    const auto& h = m.hit;
    PyObject* t = PyTuple_New(8);
    if (!t) throw pybind11::error_already_set();
    auto owned = pybind11::reinterpret_steal<pybind11::object>(t);  // releases the items set so far on a throw
    const long long fields[7] = {h.target, h.score, h.qstart, h.qend, h.tstart, h.rc, h.split};
    PyTuple_SET_ITEM(t, 0, ints.query(m.query));
    for (int j = 0; j < 7; ++j) PyTuple_SET_ITEM(t, j + 1, ints.get(fields[j]));
    // Ints only: the tuple can never be part of a cycle, so the collector,
    // which a batch of many hits would otherwise run over and over, need
    // not see it (the interpreter untracks such tuples itself, but later).
    PyObject_GC_UnTrack(t);
    return owned.release().ptr();
}

}  // namespace obel::vorn
