// Binding side only: collects in-place UTF-8 views of Python str objects with
// a strong reference held for each, so the views stay valid while the
// interpreter lock is released. Must be filled and destroyed with the lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "common/byte_view.h"

namespace obel {

class HeldTexts {
public:
    // A sequence may claim any length; reserve no more than this up front and
    // let the first bad item fail before memory is committed for the rest.
    static constexpr size_t kReserveCap = size_t{1} << 20;

    explicit HeldTexts(size_t n) {
        const size_t r = n < kReserveCap ? n : kReserveCap;
        views_.reserve(r);
        refs_.reserve(r);
    }

    // Takes ownership of the new reference `item`. A non-str raises TypeError
    // and a lone surrogate UnicodeEncodeError, both from the interpreter.
    void add(pybind11::object item) {
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(item.ptr(), &len);
        if (!p) throw pybind11::error_already_set();
        refs_.push_back(std::move(item));
        views_.push_back(ByteView{p, static_cast<size_t>(len)});
    }

    const std::vector<ByteView>& views() const { return views_; }
    size_t size() const { return views_.size(); }

private:
    std::vector<ByteView> views_;
    std::vector<pybind11::object> refs_;
};

// Item i of a sequence as a new reference; errors propagate unchanged.
inline pybind11::object sequence_item(PyObject* seq, Py_ssize_t i) {
    PyObject* o = PySequence_GetItem(seq, i);
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(o);
}

// Length of a sequence; the interpreter's error for an object without one
// propagates unchanged.
inline Py_ssize_t sequence_size(PyObject* seq) {
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw pybind11::error_already_set();
    return n;
}

struct NoTextCheck {
    void operator()(Py_ssize_t, const ByteView&) const {}
};

// Items 0 to n - 1 of `seq` as held texts, n as sequence_size gave it (an
// item gone meanwhile raises IndexError). check(i, view) runs after each item
// is added and may throw to refuse it.
template <class Check = NoTextCheck>
HeldTexts collect_texts(PyObject* seq, Py_ssize_t n, Check&& check = Check{}) {
    HeldTexts texts(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        texts.add(sequence_item(seq, i));
        check(i, texts.views().back());
    }
    return texts;
}

}  // namespace obel
