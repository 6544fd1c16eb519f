// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

std::map<std::string, std::string> segment_cigars(std::string_view, std::string_view, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
