// obel._chunks: the reader's byte count over a buffer it owns.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "chunks/line_breaks.h"
#include "common/py_unlocked.h"

namespace py = pybind11;

namespace {

// Large spans are counted without the interpreter lock; the buffer's export
// (held by `view` until the call returns) keeps a bytearray from being
// resized or freed meanwhile.
constexpr Py_ssize_t kUnlockedFrom = Py_ssize_t{1} << 16;

Py_ssize_t count_byte(const py::buffer& data, int value, Py_ssize_t start, Py_ssize_t end) {
    if (value < 0 || value > 255) throw py::value_error("value must be a byte (0 to 255)");
    const py::buffer_info view = data.request();
    if (view.itemsize != 1 || view.ndim != 1 || view.strides[0] != 1)
        throw py::value_error("data must be a contiguous buffer of bytes");
    if (start < 0 || start > end || end > view.size)
        throw py::value_error("need 0 <= start <= end <= len(data)");
    const auto* at = static_cast<const unsigned char*>(view.ptr) + start;
    const size_t n = static_cast<size_t>(end - start);
    const auto byte = static_cast<unsigned char>(value);
    size_t found = 0;
    if (end - start >= kUnlockedFrom)
        obel::run_unlocked([&] { found = obel::chunks::count_byte(at, n, byte); });
    else
        found = obel::chunks::count_byte(at, n, byte);
    return static_cast<Py_ssize_t>(found);
}

}  // namespace

PYBIND11_MODULE(_chunks, m) {
    m.doc() = "The read file reader's scans of its own buffers.";
    m.def("count_byte", &count_byte, py::arg("data"), py::arg("value"), py::arg("start"), py::arg("end"),
          "Occurrences of the byte `value` in data[start:end] (a contiguous bytes-like object), as "
          "bytes.count would give them; ValueError for a value outside 0-255 or a span outside data.");
}
