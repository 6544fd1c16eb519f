// Binding side of obel._markup: AIRR TSV rows written straight from Python
// records into one buffer.
// Records and keys are read through the C interface; every object touched
// across a call that can run Python code is held by a strong reference.
#include "markup/bind_format_rows.h"

#include <cstddef>
#include <string>
#include <vector>

#include "common/py_texts.h"

namespace py = pybind11;

namespace obel::markup {

namespace {

// A sequence may claim any length; commit at most this much up front and let
// the buffer grow from there if the rows really are that long.
constexpr size_t kReserveCap = size_t{256} << 20;
constexpr size_t kKeyReserveCap = size_t{1} << 16;

// Six bytes per field and one per row for its newline, saturating at the cap.
size_t reserve_estimate(size_t n_records, size_t n_columns) {
    const size_t per_row = n_columns >= (kReserveCap - 1) / 6 ? kReserveCap : n_columns * 6 + 1;
    return n_records >= kReserveCap / per_row ? kReserveCap : n_records * per_row;
}

void append_utf8(std::string& out, PyObject* text) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text, &len);  // a lone surrogate raises UnicodeEncodeError
    if (!p) throw py::error_already_set();
    out.append(p, static_cast<size_t>(len));
}

// Exact str is copied from its cached UTF-8 form; anything else goes through
// str(), which may run arbitrary Python code.
void append_field(std::string& out, PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        append_utf8(out, value);
        return;
    }
    PyObject* s = PyObject_Str(value);
    if (!s) throw py::error_already_set();
    const py::object text = py::reinterpret_steal<py::object>(s);
    append_utf8(out, text.ptr());
}

// A failed lookup is an empty field, but only an ordinary one: an exception
// outside Exception (KeyboardInterrupt, SystemExit) or exhausted memory is
// no answer about the field, and propagates with the row unwritten.
void clear_lookup_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw py::error_already_set();
    PyErr_Clear();
}

// The value of record[key], or a null object when the field is empty.
py::object lookup(PyObject* record, bool exact_dict, PyObject* key) {
    if (exact_dict) {
        // A missing key gives null with no error set. The result is borrowed;
        // take a reference, since str() on the value may drop the dict's own.
        PyObject* v = PyDict_GetItemWithError(record, key);
        if (!v && PyErr_Occurred()) clear_lookup_error();  // __hash__ or __eq__ of the key raised
        return py::reinterpret_borrow<py::object>(v);
    }
    PyObject* v = PyObject_GetItem(record, key);
    if (!v) {
        clear_lookup_error();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace

py::str format_rows(const py::sequence& records, const py::sequence& columns) {
    PyObject* recs = records.ptr();
    PyObject* cols = columns.ptr();
    const Py_ssize_t n_records = sequence_size(recs);
    const Py_ssize_t n_columns = sequence_size(cols);
    if (n_records == 0) return py::str("");

    // Keys are fetched once per call and held: str() of a value may mutate `columns`.
    std::vector<py::object> keys;
    keys.reserve(static_cast<size_t>(n_columns) < kKeyReserveCap ? static_cast<size_t>(n_columns)
                                                                 : kKeyReserveCap);
    for (Py_ssize_t j = 0; j < n_columns; ++j) keys.push_back(sequence_item(cols, j));

    std::string out;
    out.reserve(reserve_estimate(static_cast<size_t>(n_records), static_cast<size_t>(n_columns)));
    // Both loops run over the lengths taken above; a `records` that shrinks
    // meanwhile makes the fetch by index raise IndexError.
    for (Py_ssize_t i = 0; i < n_records; ++i) {
        const py::object record = sequence_item(recs, i);
        const bool exact_dict = PyDict_CheckExact(record.ptr());
        for (size_t j = 0; j < keys.size(); ++j) {
            if (j > 0) out.push_back('\t');
            const py::object value = lookup(record.ptr(), exact_dict, keys[j].ptr());
            if (value && !value.is_none()) append_field(out, value.ptr());
        }
        out.push_back('\n');
    }
    return py::str(out.data(), out.size());
}

}  // namespace obel::markup
