// Binding side: AIRR TSV rows straight from Python records. This kernel reads
// Python objects (dict lookups, str()), so it cannot live in the plain kernels.
#pragma once

#include <pybind11/pybind11.h>

namespace obel::markup {

pybind11::str format_rows(const pybind11::sequence& records, const pybind11::sequence& columns);

}  // namespace obel::markup
