// Compression of an input read piece by piece (a pipe, standard input), in
// memory bounded by one part plus the window whatever the input's length.
#pragma once

#include <cstddef>
#include <functional>

#include "api/kolvex_lib.h"

// Fills the buffer with up to size bytes, fewer only at the end of the
// input; returns the count, or a negative value on a read error.
using KolvexStreamReader = std::function<long long(unsigned char* buffer, size_t size)>;
// Takes the next output bytes; returns false when they cannot be written.
using KolvexStreamWriter = std::function<bool(const unsigned char* data, size_t size)>;

enum class KolvexStreamStatus { kOk, kReadError, kWriteError };

// Writes the same container, byte for byte, and the same verbose report as
// KolvexEncode gives for the whole input at once. On a read or write error
// the output so far is incomplete.
// Each part's blocks run on pool's threads (null: the calling thread).
KolvexStreamStatus KolvexEncodeStream(const KolvexSettings* options, KolvexOutputType format,
                                      const KolvexStreamReader& read,
                                      const KolvexStreamWriter& write,
                                      KolvexTaskPool* pool = nullptr);
