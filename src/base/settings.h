// The compression settings and the figures that the deflate stream, the
// containers and the part driver share; below every other engine file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The defaults, set here alone, are those the compressor's command line
// starts from.
struct KolvexSettings {
  int verbose = 0;             // print the engine's report lines on standard error
  int verbose_iterations = 0;  // report every optimal-parsing iteration
  int iterations = 15;         // optimal-parsing iterations per block, at least 1
  int split_blocks = 1;        // cut each part into several blocks
  int max_blocks = 15;         // most blocks per part; 0 means no limit
  int best = 0;                // also try costlier encodings, keep the smallest
  // When set, the input bytes of every block whose optimal parse is done are
  // added here, for a progress display; nothing else reads it.
  std::atomic<uint64_t>* progress = nullptr;
};

inline void KolvexInitSettings(KolvexSettings* settings) { *settings = KolvexSettings(); }

// The deflate stream hands the part driver master blocks of this many input
// bytes, which bounds the driver's working memory.
constexpr size_t KOLVEX_PART_SIZE = 1000000;

// The "Compression: %f%% Removed" figure: 100 x (insize - outsize) / insize,
// negative when the output is larger. An empty input prints 0 rather than
// the NaN or infinity a division by zero would give.
inline double KolvexRemovedPercent(size_t insize, size_t outsize) {
  if (insize == 0) return 0.0;
  return (static_cast<double>(insize) - static_cast<double>(outsize)) * 100.0 /
         static_cast<double>(insize);
}
