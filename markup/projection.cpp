// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

std::pair<int64_t, int64_t> project_region(std::string_view, std::string_view, int32_t, int32_t, int32_t, int32_t) { throw std::logic_error("not implemented"); }
std::vector<std::pair<int64_t, int64_t>> transfer_regions(std::string_view, std::string_view, int32_t, int32_t, const std::vector<int32_t>&, const std::vector<int32_t>&) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
