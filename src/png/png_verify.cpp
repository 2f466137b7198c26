// The result check: both files compared pixel by pixel as 16-bit RGBA,
// allowing only what the lossy options permit.
#include "png/png_verify.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "lodepng.h"
#include "base/util.h"
#include "png/apng_frames.h"
#include "png/png_util.h"
#include "sys/task_pool.h"

namespace {

// Pixels widened at a time: two bands of 8 bytes per pixel stay small
// however large the image is.
constexpr uint64_t kBandPixels = uint64_t{1} << 20;

// A file decoded in its own colour mode, which is never larger than its
// 16-bit RGBA form and often far smaller.
struct Decoded {
  lodepng::State state;
  std::vector<unsigned char> raw;
  unsigned w = 0;
  unsigned h = 0;
};

// False when the file does not decode; running out of memory is thrown.
// The result's text chunks are read (they are only those kept, as sound as
// the codec asks), the input's are not (a dropped one is never inflated).
bool Decode(const std::vector<unsigned char>& png, Decoded* image, bool read_text) {
  // The codec misreads some malformed headers; reject those first.
  if (KolvexPNGCheckBeforeDecode(png) != 0) return false;
  const KolvexPNGInflateLimit limit(png, read_text);
  limit.Apply(&image->state);
  image->state.decoder.color_convert = 0;
  const unsigned error = lodepng::decode(image->raw, image->w, image->h, image->state, png);
  if (error == KOLVEX_PNG_OUT_OF_MEMORY_ERROR) KolvexOutOfMemory(0);
  return error == 0;
}

/*
Rows [y, y + rows) as 16-bit RGBA, two big-endian bytes per channel: the
codec's own conversion, the one a decode to 16-bit RGBA applies to the whole
image. Every band starts at a row divisible by 8, so that it starts on a
byte boundary even for pixels of fewer than 8 bits.
*/
void Widen(const Decoded& image, unsigned y, unsigned rows, std::vector<unsigned char>* out) {
  LodePNGColorMode rgba16;
  lodepng_color_mode_init(&rgba16);
  rgba16.colortype = LCT_RGBA;
  rgba16.bitdepth = 16;
  const LodePNGColorMode& own = image.state.info_png.color;
  const uint64_t first_bit = uint64_t{y} * image.w * lodepng_get_bpp(&own);
  out->resize(size_t{image.w} * rows * 8);
  lodepng_convert(out->data(), image.raw.data() + first_bit / 8, &rgba16, &own, image.w, rows);
}

uint16_t Channel(const std::vector<unsigned char>& pixels, size_t index) {
  return static_cast<uint16_t>((pixels[2 * index] << 8) | pixels[2 * index + 1]);
}

}  // namespace

bool KolvexPNGSameImage(const std::vector<unsigned char>& input_png,
                        const std::vector<unsigned char>& result_png, bool lossy_transparent,
                        bool lossy_8bit, KolvexTaskPool* pool) {
  Decoded in, out;
  bool in_decoded = false;
  bool out_decoded = false;
  {
    KolvexTaskGroup group(pool);
    group.Run([&] { in_decoded = Decode(input_png, &in, false); });
    out_decoded = Decode(result_png, &out, true);
    group.Wait();
  }
  if (!in_decoded || !out_decoded) return false;
  if (in.w != out.w || in.h != out.h) return false;

  const KolvexPNGLossRule rule =
      KolvexPNGLossRuleFor(in.state.info_png.color.bitdepth, lossy_transparent, lossy_8bit);
  const bool reduced = in.state.info_png.color.bitdepth == 16 && !rule.keep_16_bit;
  const bool free_hidden = rule.clear_hidden;

  const unsigned band_rows = static_cast<unsigned>(
      std::max<uint64_t>(8, kBandPixels / std::max(in.w, 1u) / 8 * 8));
  std::vector<unsigned char> in_band, out_band;
  for (unsigned y = 0; y < in.h; y += band_rows) {
    const unsigned rows = std::min(band_rows, in.h - y);
    Widen(in, y, rows, &in_band);
    Widen(out, y, rows, &out_band);
    const size_t count = size_t{in.w} * rows;
    for (size_t p = 0; p < count; ++p) {
      uint16_t expected[4];
      for (int c = 0; c < 4; ++c) {
        uint16_t v = Channel(in_band, 4 * p + c);
        expected[c] = reduced ? static_cast<uint16_t>((v >> 8) * 257) : v;
      }
      if (Channel(out_band, 4 * p + 3) != expected[3]) return false;
      if (free_hidden && expected[3] == 0) continue;
      for (int c = 0; c < 3; ++c) {
        if (Channel(out_band, 4 * p + c) != expected[c]) return false;
      }
    }
  }
  // The codec sees the default image only; the frames are read here.
  if (KolvexPNGIsAnimated(input_png) || KolvexPNGIsAnimated(result_png)) {
    return KolvexPNGSameFrames(input_png, result_png, lossy_transparent, lossy_8bit);
  }
  return true;
}
