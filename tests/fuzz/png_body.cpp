#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_bodies.h"
#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_verify.h"
#include "png_bytes.h"
#include "second_decoder.h"

namespace {

// Larger images only repeat what small ones reach, slowly.
constexpr uint64_t kMaxPixels = uint64_t{1} << 18;

bool TooLarge(const std::vector<unsigned char>& png) {
  if (png.size() < 24) return false;
  return uint64_t{KolvexFuzzBE32(&png[16])} * KolvexFuzzBE32(&png[20]) > kMaxPixels;
}

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "PNG recompress: %s (%zu bytes)\n", what, size);
  std::abort();
}

}  // namespace

void KolvexFuzzPNGRecompress(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t options = data[size - 1];
  std::vector<unsigned char> png(data, data + size - 1);
  // One input in eight keeps its CRCs as they are, so the check itself
  // stays fuzzed.
  if ((options >> 4) % 8 != 0) KolvexFuzzFixCrcs(&png);
  if (TooLarge(png)) return;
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
  if (!KolvexPNGRecompress(png, s, &result).ok()) return;
  // Copied chunks (tRNS excluded here) never change pixels, so any
  // difference is the optimizer's.
  if (!KolvexPNGSameImage(png, result, s.lossy_transparent, s.lossy_8bit)) {
    Fail("result shows a different image", size);
  }
  // A second decoder must read the result as the codec does.
  std::vector<unsigned char> ours;
  unsigned w = 0, h = 0;
  if (lodepng::decode(ours, w, h, result, LCT_RGBA, 16) != 0) Fail("result does not decode", size);
  std::vector<unsigned char> theirs;
  unsigned w2 = 0, h2 = 0;
  std::string why;
  if (!KolvexSecondDecodeRGBA16(result, &theirs, &w2, &h2, &why)) {
    std::fprintf(stderr, "second decoder: %s\n", why.c_str());
    Fail("second decoder rejects the result", size);
  }
  if (w2 != w || h2 != h || theirs != ours) Fail("second decoder sees other pixels", size);
}
