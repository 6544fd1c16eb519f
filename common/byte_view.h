// A borrowed run of bytes: a read or text that somebody else keeps alive.
#pragma once

#include <cstddef>

namespace obel {

struct ByteView {
    const char* data = nullptr;
    size_t size = 0;
};

}  // namespace obel
