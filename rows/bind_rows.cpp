// obel._rows: reads a chunk's ReadAlignment objects into plain records
// (holding every text it views), writes the rows without the interpreter
// lock, and hands the reads the kernel leaves aside to the caller's own row
// builder. The rows themselves are built in row_fields.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/kept_text.h"
#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "rows/rows.h"

namespace py = pybind11;
namespace rw = obel::rows;

namespace {

// Attribute names, interned once; never released (the module lives as long
// as the interpreter).
struct Names {
    PyObject* name;
    PyObject* sequence;
    PyObject* oriented;
    PyObject* rev_comp;
    PyObject* segment_lists[rw::kSegmentKinds];
    PyObject* junction_start;
    PyObject* junction_end;
    PyObject* allele;
    PyObject* score;
    PyObject* qaln;
    PyObject* taln;
    PyObject* q1;
    PyObject* t1;
    PyObject* q2;
    PyObject* t2;
};
Names kNames;

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

using rw::RowTable;

// What a read's attributes hold, as plain data, with a reference kept to
// every text viewed. A value the kernel would not read as the reference
// builder does (a subclass, a non-ASCII sequence, an int beyond 32 bits, a
// failing attribute) makes the read not plain; an error outside Exception
// (KeyboardInterrupt) or MemoryError propagates.
class Reader {
public:
    explicit Reader(std::vector<py::object>& held) : held_(held) {}

    bool ok = true;

    py::object attr(PyObject* obj, PyObject* name) {
        if (!ok) return py::object();
        PyObject* v = PyObject_GetAttr(obj, name);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
                throw py::error_already_set();
            PyErr_Clear();
            ok = false;
            return py::object();
        }
        return py::reinterpret_steal<py::object>(v);
    }

    obel::ByteView text(PyObject* obj, PyObject* name, bool ascii) {
        py::object v = attr(obj, name);
        if (!ok) return {};
        if (!PyUnicode_CheckExact(v.ptr()) || (ascii && !PyUnicode_IS_ASCII(v.ptr()))) {
            ok = false;
            return {};
        }
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &len);
        if (!p) {
            // A lone surrogate: the reference builder names it.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
            PyErr_Clear();
            ok = false;
            return {};
        }
        held_.push_back(std::move(v));
        return obel::ByteView{p, static_cast<size_t>(len)};
    }

    int64_t int32(PyObject* obj, PyObject* name) {
        py::object v = attr(obj, name);
        if (!ok) return 0;
        if (!PyLong_CheckExact(v.ptr())) {
            ok = false;
            return 0;
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || x < INT32_MIN || x > INT32_MAX) {
            ok = false;
            return 0;
        }
        return static_cast<int64_t>(x);
    }

    bool flag(PyObject* obj, PyObject* name) {
        py::object v = attr(obj, name);
        if (!ok) return false;
        if (v.ptr() != Py_True && v.ptr() != Py_False) ok = false;
        return v.ptr() == Py_True;
    }

private:
    std::vector<py::object>& held_;
};

rw::ReadInput read_input(PyObject* ra, Reader& r, std::vector<rw::Segment>& segments) {
    rw::ReadInput in;
    in.name = r.text(ra, kNames.name, false);
    in.sequence = r.text(ra, kNames.sequence, true);
    in.oriented = r.text(ra, kNames.oriented, true);
    in.rev_comp = r.flag(ra, kNames.rev_comp);
    for (int k = 0; k < rw::kSegmentKinds && r.ok; ++k) {
        py::object list = r.attr(ra, kNames.segment_lists[k]);
        if (!r.ok || !PyList_CheckExact(list.ptr())) {
            r.ok = false;
            break;
        }
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        in.first[k] = static_cast<uint32_t>(segments.size());
        in.count[k] = static_cast<uint32_t>(n);
        for (Py_ssize_t i = 0; i < n && r.ok; ++i) {
            // Borrowed from a list this thread holds; attribute lookups may run
            // Python code that empties the list, so hold the item too.
            const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
            rw::Segment s;
            s.allele = r.int32(item.ptr(), kNames.allele);
            if (i == 0) {
                // The tied alleles after the first only lend their names.
                s.score = r.int32(item.ptr(), kNames.score);
                s.qaln = r.text(item.ptr(), kNames.qaln, true);
                s.taln = r.text(item.ptr(), kNames.taln, true);
                s.q1 = r.int32(item.ptr(), kNames.q1);
                s.t1 = r.int32(item.ptr(), kNames.t1);
                s.q2 = r.int32(item.ptr(), kNames.q2);
                s.t2 = r.int32(item.ptr(), kNames.t2);
            }
            segments.push_back(s);
        }
        // A list that changed length under the lookups is no longer what was counted.
        if (r.ok && PyList_GET_SIZE(list.ptr()) != n) r.ok = false;
    }
    in.junction_start = r.int32(ra, kNames.junction_start);
    in.junction_end = r.int32(ra, kNames.junction_end);
    in.plain = r.ok;
    return in;
}

// The text as a str: copied as it is when all ASCII (nearly every table),
// decoded from UTF-8 otherwise. A table runs to megabytes: the scan and the
// copy run without the lock (the new str is no one else's yet).
py::str text_object(const std::string& text) {
    bool ascii = true;
    obel::run_unlocked([&] { ascii = obel::ascii_only(text); });
    if (!ascii) return py::str(text.data(), text.size());
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (!s) throw py::error_already_set();
    void* into = PyUnicode_DATA(s);
    obel::run_unlocked([&] { std::memcpy(into, text.data(), text.size()); });
    return py::reinterpret_steal<py::str>(s);
}

struct RowsText;
struct JoinedText;

py::tuple table(obel::Initialised<RowTable> self, const py::sequence& alignments, const py::function& fallback) {
    const RowTable& t = *self;
    const Py_ssize_t n = obel::sequence_size(alignments.ptr());
    std::vector<py::object> items, held;
    std::vector<rw::ReadInput> reads;
    std::vector<rw::Segment> segments;
    const size_t reserve = static_cast<size_t>(n) < obel::HeldTexts::kReserveCap ? static_cast<size_t>(n)
                                                                                  : obel::HeldTexts::kReserveCap;
    items.reserve(reserve);
    reads.reserve(reserve);
    // A str is a row written already (the search writes the rows of the
    // reads it decides): kept in its place as it is.
    std::vector<char> given;
    given.reserve(reserve);
    for (Py_ssize_t i = 0; i < n; ++i) {
        items.push_back(obel::sequence_item(alignments.ptr(), i));
        given.push_back(PyUnicode_CheckExact(items.back().ptr()) ? 1 : 0);
        if (given.back()) {
            rw::ReadInput skip;
            skip.plain = false;
            reads.push_back(skip);
            continue;
        }
        Reader r(held);
        reads.push_back(read_input(items.back().ptr(), r, segments));
    }
    // Kept from call to call on this thread (only the pages of the str made
    // from it are new for every chunk).
    std::string& out = obel::kept_text<RowsText>();
    std::vector<size_t> ends;
    std::vector<rw::RowResult> results;
    obel::run_unlocked([&] {
        // A row holds the read about eight times over (the read, its rows,
        // slices and translations): reserved up front, the text is never
        // copied as it grows, and pages not reached are never touched.
        size_t bytes = 0;
        for (const rw::ReadInput& r : reads) bytes += 8 * r.oriented.size + r.name.size + 1024;
        out.reserve(bytes);
        rw::write_rows(t.facts, t.columns, reads, segments, out, ends, results);
    });

    long long called = 0, productive = 0;
    bool all_written = true;
    for (const rw::RowResult& r : results) {
        all_written = all_written && r.written;
        called += r.called;
        productive += r.productive;
    }
    if (all_written) {
        py::str text = text_object(out);
        obel::release_if_large(out);
        return py::make_tuple(std::move(text), called, productive);
    }

    // Rows written already (the search's) in their places, and no read for
    // the caller's builder: no Python code runs, so the pieces are put
    // together in a second buffer kept on this thread, as the first is.
    bool builder_needed = false;
    for (size_t i = 0; i < results.size(); ++i) builder_needed |= !results[i].written && !given[i];
    if (!builder_needed) {
        // The given rows' bytes, viewed in the strs `items` holds, so that
        // the joining runs without the lock.
        std::vector<obel::ByteView> given_text(results.size());
        for (size_t i = 0; i < results.size(); ++i) {
            if (results[i].written) continue;
            Py_ssize_t len = 0;
            const char* p = PyUnicode_AsUTF8AndSize(items[i].ptr(), &len);
            if (!p) throw py::error_already_set();
            given_text[i] = obel::ByteView{p, static_cast<size_t>(len)};
        }
        std::string& joined = obel::kept_text<JoinedText>();
        obel::run_unlocked([&] {
            size_t bytes = 0;
            for (size_t i = 0; i < results.size(); ++i)
                bytes += results[i].written ? ends[i] - (i ? ends[i - 1] : 0) : given_text[i].size;
            joined.reserve(bytes);
            size_t from = 0;
            for (size_t i = 0; i < results.size(); ++i) {
                if (results[i].written) joined.append(out, from, ends[i] - from);
                else joined.append(given_text[i].data, given_text[i].size);
                from = ends[i];
            }
        });
        py::str text = text_object(joined);
        obel::release_if_large(joined);
        obel::release_if_large(out);
        return py::make_tuple(std::move(text), called, productive);
    }

    // The reads left aside, in their places: the caller's builder gives
    // (text, called, productive) for each. It runs Python code, which may
    // come back here on this thread: the kernel's rows leave the scratch
    // buffer first.
    std::string written;
    written.swap(out);
    std::string text;
    text.reserve(written.size());
    size_t from = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].written) {
            text.append(written, from, ends[i] - from);
        } else if (given[i]) {
            Py_ssize_t len = 0;
            const char* p = PyUnicode_AsUTF8AndSize(items[i].ptr(), &len);
            if (!p) throw py::error_already_set();
            text.append(p, static_cast<size_t>(len));
        } else {
            const py::tuple got = fallback(items[i]);
            if (got.size() != 3) throw py::type_error("the row builder must return (text, called, productive)");
            text += got[0].cast<std::string>();
            called += got[1].cast<bool>();
            productive += got[2].cast<bool>();
        }
        from = ends[i];
    }
    return py::make_tuple(text_object(text), called, productive);
}

}  // namespace

PYBIND11_MODULE(_rows, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "obel: AIRR rearrangement rows of a chunk of read alignments, as TSV text";
    kNames.name = intern("name");
    kNames.sequence = intern("sequence");
    kNames.oriented = intern("oriented");
    kNames.rev_comp = intern("rev_comp");
    kNames.segment_lists[rw::kV] = intern("v");
    kNames.segment_lists[rw::kD] = intern("d");
    kNames.segment_lists[rw::kJ] = intern("j");
    kNames.segment_lists[rw::kC] = intern("c");
    kNames.junction_start = intern("junction_start");
    kNames.junction_end = intern("junction_end");
    kNames.allele = intern("allele");
    kNames.score = intern("score");
    kNames.qaln = intern("qaln");
    kNames.taln = intern("taln");
    kNames.q1 = intern("q1");
    kNames.t1 = intern("t1");
    kNames.q2 = intern("q2");
    kNames.t2 = intern("t2");

    py::class_<RowTable>(m, "RowTable",
                         "A germline set's facts for its rows, and the table's columns: built once per set.")
        .def(py::init([](const std::vector<std::string>& columns,
                         const std::vector<std::tuple<std::string, int64_t, int32_t, std::string, std::string>>& v,
                         const std::vector<std::tuple<std::string, int64_t, int32_t, std::string, std::string>>& d,
                         const std::vector<std::tuple<std::string, int64_t, int32_t, std::string, std::string>>& j,
                         const std::vector<std::tuple<std::string, int64_t, int32_t, std::string, std::string>>& c) {
                 auto specs = [](const auto& rows) {
                     std::vector<rw::AlleleSpec> out;
                     for (const auto& [name, length, frame, locus, gapped] : rows)
                         out.push_back(rw::AlleleSpec{name, length, frame, locus, gapped});
                     return out;
                 };
                 return new RowTable(columns, specs(v), specs(d), specs(j), specs(c));
             }),
             py::arg("columns"), py::arg("v"), py::arg("d"), py::arg("j"), py::arg("c"),
             "`columns`: the table's field names in order (a name the kernel does not fill stays empty). "
             "Each allele list holds (name, length, frame, locus, gapped) per allele, in the set's order; "
             "gapped is the IMGT-gapped sequence or ''.")
        .def("table", &table, py::arg("alignments"), py::arg("fallback"),
             "TSV rows (no header) of a chunk of ReadAlignment objects, with the counts of rows with V and J "
             "calls and of productive rows: (text, called, productive). A str among them is a row written "
             "already: it is copied in its place and not counted. A read the kernel leaves aside "
             "(alignments it cannot take as plain data) is passed to fallback(read), which returns that "
             "row's (text, called, productive).");
}
