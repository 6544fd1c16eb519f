// placeholder
#include "markup/format_rows.h"
namespace obel::markup {
// Ignores both arguments and returns an empty Python string.
pybind11::str format_rows(const pybind11::sequence&, const pybind11::sequence&) { return pybind11::str(""); }
}
