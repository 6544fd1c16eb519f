// Counting one byte value over a buffer, for cutting read files into chunks
// of whole records. The reader counts every line break of its input once
// (a FASTQ record is four lines), on the one thread that reads the file
// while the others annotate: at the interpreter's byte-by-byte count that
// was a fifth of a bulk file's run on that thread, held under the
// interpreter lock the chunk workers wait on.
#pragma once

#include <cstddef>

namespace obel::chunks {

// Occurrences of `value` among the n bytes from `data`.
size_t count_byte(const unsigned char* data, size_t n, unsigned char value);

}  // namespace obel::chunks
