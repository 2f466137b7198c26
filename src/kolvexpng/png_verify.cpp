// The result check: both files decoded to 16-bit RGBA and compared pixel by
// pixel, allowing only what the lossy options permit.
#include "png_verify.h"

#include <cstddef>
#include <cstdint>

#include "lodepng.h"
#include "png_util.h"

namespace {

struct Image16 {
  std::vector<unsigned char> pixels;  // RGBA, two big-endian bytes per channel
  unsigned w = 0;
  unsigned h = 0;
  unsigned file_bitdepth = 0;  // the bit depth the file itself stores
};

// Every colour type and bit depth widens to 16-bit RGBA without loss, so two
// files show the same image exactly when these decodes are equal.
bool Decode16(const std::vector<unsigned char>& png, Image16* image) {
  // The codec misreads some malformed headers; reject those first.
  if (kolvexpng::CheckBeforeDecode(png) != 0) return false;
  lodepng::State state;
  state.info_raw.colortype = LCT_RGBA;
  state.info_raw.bitdepth = 16;
  if (lodepng::decode(image->pixels, image->w, image->h, state, png) != 0) return false;
  image->file_bitdepth = state.info_png.color.bitdepth;
  return image->pixels.size() == static_cast<size_t>(image->w) * image->h * 8;
}

uint16_t Channel(const std::vector<unsigned char>& pixels, size_t index) {
  return static_cast<uint16_t>((pixels[2 * index] << 8) | pixels[2 * index + 1]);
}

}  // namespace

bool KolvexPNGSameImage(const std::vector<unsigned char>& input_png,
                        const std::vector<unsigned char>& result_png, bool lossy_transparent,
                        bool lossy_8bit) {
  Image16 in, out;
  if (!Decode16(input_png, &in) || !Decode16(result_png, &out)) return false;
  if (in.w != out.w || in.h != out.h) return false;

  const kolvexpng::LossRule rule =
      kolvexpng::LossRuleFor(in.file_bitdepth, lossy_transparent, lossy_8bit);
  const bool reduced = in.file_bitdepth == 16 && !rule.keep_16_bit;
  const bool free_hidden = rule.clear_hidden;

  const size_t count = static_cast<size_t>(in.w) * in.h;
  for (size_t p = 0; p < count; ++p) {
    uint16_t expected[4];
    for (int c = 0; c < 4; ++c) {
      uint16_t v = Channel(in.pixels, 4 * p + c);
      expected[c] = reduced ? static_cast<uint16_t>((v >> 8) * 257) : v;
    }
    if (Channel(out.pixels, 4 * p + 3) != expected[3]) return false;
    if (free_hidden && expected[3] == 0) continue;
    for (int c = 0; c < 3; ++c) {
      if (Channel(out.pixels, 4 * p + c) != expected[c]) return false;
    }
  }
  return true;
}
