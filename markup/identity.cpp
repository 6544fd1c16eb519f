// PLACEHOLDER (replace whole file): kernels not written yet.
#include <stdexcept>

#include "markup/markup.h"

namespace obel::markup {

double aln_identity(std::string_view, std::string_view, int32_t, int32_t, int32_t) { throw std::logic_error("not implemented"); }
DLocalHit d_local_align(std::string_view, std::string_view) { throw std::logic_error("not implemented"); }

}  // namespace obel::markup
