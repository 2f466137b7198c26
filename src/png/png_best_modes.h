// Colour modes the --best mode tries beside the one LodePNG picks itself:
// every mode that shows an 8-bit image exactly (grey, grey with alpha,
// palettes packed and unpacked in two orders, truecolour), since for small
// images the smallest file often has another mode than the fewest bits per
// pixel promise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lodepng.h"
#include "png/png_settings.h"

struct KolvexPNGMode {
  LodePNGColorType type = LCT_RGBA;
  unsigned depth = 8;
  std::vector<uint32_t> palette;  // RGBA, red in the low byte
  bool key = false;               // the key colour below is transparent
  unsigned key_r = 0, key_g = 0, key_b = 0;
  const char* name = "";
};

// The modes that show an 8-bit RGBA image exactly, truecolour with alpha
// last.
std::vector<KolvexPNGMode> KolvexPNGExactModes(const std::vector<unsigned char>& image, unsigned w,
                                               unsigned h);

// One complete PNG of the 8-bit RGBA image in mode under strategy, with the
// engine when settings is given (else zlib's, for ranking). Returns LodePNG's
// status; the file is also decoded and compared with image, and a file that
// shows anything else is an error (KOLVEX_PNG_UNUSABLE_INPUT).
unsigned KolvexPNGEncodeInMode(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                               const KolvexPNGMode& mode, KolvexFilterStrategy strategy,
                               const std::vector<unsigned char>& origfile,
                               const KolvexPNGSettings* settings, std::vector<unsigned char>* out);
