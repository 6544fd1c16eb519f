// A text buffer kept per thread from call to call, for the megabytes of a
// chunk's rows: a fresh buffer's pages are faulted in afresh for every
// chunk, which cost more than building the rows. Each Tag names its own
// buffer, so that a call can hold two at once.
#pragma once

#include <cstddef>
#include <string>

namespace obel {

// A thread keeps a buffer this large at most between calls.
constexpr size_t kKeptText = size_t{64} << 20;

// This thread's buffer for Tag, emptied (its capacity kept). The caller
// must run no Python code while it holds it: that code could come back
// and take the same buffer.
template <class Tag>
std::string& kept_text() {
    thread_local std::string text;
    text.clear();
    return text;
}

// Gives a buffer's memory back once it has grown past kKeptText.
inline void release_if_large(std::string& text) {
    if (text.capacity() > kKeptText) std::string().swap(text);
}

}  // namespace obel
