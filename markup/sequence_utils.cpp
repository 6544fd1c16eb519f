// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

std::string translate(std::string_view, int32_t) { throw std::logic_error("not implemented"); }
int32_t detect_coding_frame(std::string_view) { throw std::logic_error("not implemented"); }
std::string reverse_complement(std::string_view) { throw std::logic_error("not implemented"); }
std::string back_translate(std::string_view, std::string_view) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
