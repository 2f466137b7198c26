// The engine's front door: settings, container choice and the entries that
// turn a whole input buffer into gzip, zlib or raw DEFLATE.
#pragma once

#include <cstddef>

struct KolvexSettings {
  int verbose;             // print the engine's report lines on standard error
  int verbose_iterations;  // report every optimal-parsing iteration
  int iterations;          // optimal-parsing iterations per block, at least 1
  int split_blocks;        // cut each part into several blocks
  int split_last;          // kept for compatibility; nothing reads it
  int max_blocks;          // most blocks per part; 0 means no limit
};

// The values the compressor command line starts from: 0, 0, 15, 1, 0, 15.
void KolvexInitSettings(KolvexSettings* settings);

enum KolvexOutputType {
  KOLVEX_FORMAT_GZIP = 0,
  KOLVEX_FORMAT_ZLIB = 1,
  KOLVEX_FORMAT_DEFLATE = 2
};

constexpr size_t KOLVEX_PART_SIZE = 1000000;

// The "Compression: %f%% Removed" figure: 100 x (insize - outsize) / insize,
// negative when the output is larger. An empty input prints 0 rather than
// the NaN or infinity a division by zero would give.
inline double KolvexRemovedPercent(size_t insize, size_t outsize) {
  if (insize == 0) return 0.0;
  return (static_cast<double>(insize) - static_cast<double>(outsize)) * 100.0 /
         static_cast<double>(insize);
}

// Each entry appends to the caller's C-heap buffer (*out, *outsize), growing
// it with KolvexAppend; the caller frees it with free().
void KolvexEncode(const KolvexSettings* options, KolvexOutputType format,
                  const unsigned char* in, size_t insize, unsigned char** out,
                  size_t* outsize);
void KolvexEncodeDeflate(const KolvexSettings* options, const unsigned char* in,
                         size_t insize, unsigned char** out, size_t* outsize);
