#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_bodies.h"
#include "kolvexpng_lib.h"
#include "png_verify.h"

void KolvexFuzzPNGRecompress(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t options = data[size - 1];
  std::vector<unsigned char> png(data, data + size - 1);
  KolvexPNGSettings s;
  s.optimal_deflate = false;  // the codec's own deflate keeps each run short
  s.lossy_transparent = options & 1;
  s.lossy_8bit = (options >> 1) & 1;
  if ((options >> 2) & 1) {
    s.auto_choose_filter = false;
    s.filters = {KOLVEX_PNG_FILTER_ZERO, KOLVEX_PNG_FILTER_PREDEFINED};
  }
  if ((options >> 3) & 1) s.keepchunks = {"tEXt", "gAMA"};

  std::vector<unsigned char> result;
  unsigned status = KolvexPNGRecompress(png, s, false, &result);
  if (status == 0 && !KolvexPNGSameImage(png, result, s.lossy_transparent, s.lossy_8bit)) {
    // Copied chunks (tRNS excluded here) never change pixels, so any
    // difference is the optimizer's.
    std::fprintf(stderr, "PNG recompress produced a different image (%zu bytes)\n", size);
    std::abort();
  }
}
