// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

uint64_t common_prefix(std::string_view, std::string_view) { throw std::logic_error("not implemented"); }
uint64_t common_suffix(std::string_view, std::string_view) { throw std::logic_error("not implemented"); }
bool within_mismatches(std::string_view, std::string_view, uint64_t) { throw std::logic_error("not implemented"); }
int64_t count_mismatches(std::string_view, uint64_t, std::string_view, uint64_t, uint64_t, int32_t) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
