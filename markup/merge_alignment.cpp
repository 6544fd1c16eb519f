// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

MergedAlignment merge_alignment(const std::vector<std::string>&, const std::vector<std::string>&, const std::vector<int32_t>&, const std::vector<int32_t>&, const std::vector<int32_t>&, std::string_view) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
