#include "kolvex_lib.h"

#include <cstdio>
#include <new>

#include "deflate.h"
#include "gzip_container.h"
#include "util.h"
#include "zlib_container.h"

void KolvexInitSettings(KolvexSettings* settings) {
  settings->verbose = 0;
  settings->verbose_iterations = 0;
  settings->iterations = 15;
  settings->split_blocks = 1;
  settings->split_last = 0;
  settings->max_blocks = 15;
}

namespace {

// Feeds the input to the part driver in master blocks of KOLVEX_PART_SIZE
// bytes, which bounds the driver's working memory. Every call sees the whole
// buffer, so matches reach back across the seams, and all share one bit
// pointer, so the blocks form one continuous stream; only the last is final.

void EncodeDeflateParts(const KolvexSettings* options, const unsigned char* in, size_t insize,
                        unsigned char** out, size_t* outsize) {
  unsigned char bp = 0;
  size_t offset = *outsize;
  size_t i = 0;
  while (i + KOLVEX_PART_SIZE < insize) {
    KolvexEncodePart(options, 0, in, i, i + KOLVEX_PART_SIZE, &bp, out, outsize);
    i += KOLVEX_PART_SIZE;
  }
  KolvexEncodePart(options, 1, in, i, insize, &bp, out, outsize);
  if (options->verbose) {
    size_t deflated = *outsize - offset;
    std::fprintf(stderr, "Original Size: %lu, Deflate: %lu, Compression: %f%% Removed\n",
                 static_cast<unsigned long>(insize), static_cast<unsigned long>(deflated),
                 KolvexRemovedPercent(insize, deflated));
  }
}

}  // namespace

void KolvexEncodeDeflate(const KolvexSettings* options, const unsigned char* in, size_t insize,
                         unsigned char** out, size_t* outsize) {
  // The engine's own allocations report their size when they fail; a
  // standard container that runs out of memory ends the run the same way
  // (its request size is not known here), never by an abort.
  try {
    EncodeDeflateParts(options, in, insize, out, outsize);
  } catch (const std::bad_alloc&) {
    KolvexOutOfMemory(0);
  }
}

void KolvexEncode(const KolvexSettings* options, KolvexOutputType format, const unsigned char* in,
                  size_t insize, unsigned char** out, size_t* outsize) {
  if (format == KOLVEX_FORMAT_GZIP) {
    KolvexEncodeGzip(options, in, insize, out, outsize);
  } else if (format == KOLVEX_FORMAT_ZLIB) {
    KolvexEncodeZlib(options, in, insize, out, outsize);
  } else if (format == KOLVEX_FORMAT_DEFLATE) {
    KolvexEncodeDeflate(options, in, insize, out, outsize);
  } else {
    KOLVEX_ASSERT(0);
  }
}
