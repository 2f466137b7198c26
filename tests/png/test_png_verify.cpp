// KolvexPNGSameImage: a result may replace the user's file only when it shows
// the same pixels, up to exactly the changes the lossy options allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lodepng.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes raw pixels into exactly the given PNG colour type and bit depth.
Bytes Encode(const Bytes& raw, unsigned w, unsigned h, LodePNGColorType raw_type,
             unsigned raw_depth, LodePNGColorType png_type, unsigned png_depth) {
  lodepng::State state;
  state.info_raw.colortype = raw_type;
  state.info_raw.bitdepth = raw_depth;
  state.encoder.auto_convert = 0;
  state.encoder.add_id = 0;
  state.info_png.color.colortype = png_type;
  state.info_png.color.bitdepth = png_depth;
  if (png_type == LCT_PALETTE) {
    // Every distinct colour of the RGBA 8-bit raw data, in order of appearance.
    for (size_t i = 0; i + 3 < raw.size(); i += 4) {
      bool known = false;
      const LodePNGColorMode& c = state.info_png.color;
      for (size_t k = 0; k < c.palettesize && !known; ++k) {
        known = std::equal(raw.begin() + i, raw.begin() + i + 4, c.palette + 4 * k);
      }
      if (!known) {
        lodepng_palette_add(&state.info_png.color, raw[i], raw[i + 1], raw[i + 2], raw[i + 3]);
      }
    }
  }
  Bytes png;
  unsigned error = lodepng::encode(png, raw, w, h, state);
  EXPECT_EQ(error, 0u) << lodepng_error_text(error);
  return png;
}

Bytes Rgba8(const Bytes& raw, unsigned w, unsigned h, LodePNGColorType type = LCT_RGBA) {
  return Encode(raw, w, h, LCT_RGBA, 8, type, 8);
}

Bytes Rgba16(const Bytes& raw, unsigned w, unsigned h) {
  return Encode(raw, w, h, LCT_RGBA, 16, LCT_RGBA, 16);
}

// 3x2 pixels: opaque, semi-transparent and one hidden (alpha 0) pixel whose
// colour is not black.
const Bytes kPixels8 = {
    10, 20, 30, 255,  200, 100, 50, 255,  7, 8, 9, 0,  //
    0, 0, 0, 255,     255, 255, 255, 128, 10, 20, 30, 255};

Bytes Changed(Bytes pixels, size_t index, unsigned char value) {
  pixels[index] = value;
  return pixels;
}

// 3x1 pixels at 16 bits: one with low bytes that the 8-bit reduction drops,
// one with alpha 0x00FF, which the reduction turns into 0, and a hidden one.
const Bytes kPixels16 = {0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF, 0xFF, 0xFF,  //
                         0x40, 0x01, 0x50, 0x02, 0x60, 0x03, 0x00, 0xFF,  //
                         0x70, 0x04, 0x80, 0x05, 0x90, 0x06, 0x00, 0x00};

// The 8-bit reduction of kPixels16, optionally with other byte values.
Bytes Reduced16(std::vector<std::pair<size_t, unsigned char>> changes = {}) {
  Bytes raw8;
  for (size_t i = 0; i < kPixels16.size(); i += 2) raw8.push_back(kPixels16[i]);
  for (auto [index, value] : changes) raw8[index] = value;
  return Rgba8(raw8, 3, 1);
}

TEST(PngSameImage, ComparesPixelsWithTheLossyAllowances) {
  const Bytes input8 = Rgba8(kPixels8, 3, 2);
  const Bytes input16 = Rgba16(kPixels16, 3, 1);
  Bytes corrupt = input8;
  corrupt[corrupt.size() - 20] ^= 0x01;  // inside IDAT: its CRC no longer matches

  const Bytes grey_raw = {0, 17, 34, 51, 255, 119};
  const Bytes hidden_changed = Changed(kPixels8, 10, 99);  // blue of the hidden pixel

  struct Case {
    const char* name;
    Bytes input;
    Bytes result;
    bool lossy_transparent;
    bool lossy_8bit;
    bool same;
  };
  const Case cases[] = {
      {"identical file", input8, input8, false, false, true},
      {"other colour type", input8, Rgba8(kPixels8, 3, 2, LCT_PALETTE), false, false, true},
      {"4-bit grey as 8-bit grey", Encode(grey_raw, 3, 2, LCT_GREY, 8, LCT_GREY, 4),
       Encode(grey_raw, 3, 2, LCT_GREY, 8, LCT_GREY, 8), false, false, true},
      {"grey as RGB", Encode(grey_raw, 3, 2, LCT_GREY, 8, LCT_GREY, 8),
       Encode(grey_raw, 3, 2, LCT_GREY, 8, LCT_RGB, 8), false, false, true},
      {"one visible channel off by one", input8, Rgba8(Changed(kPixels8, 4, 201), 3, 2), true,
       true, false},
      {"alpha changed", input8, Rgba8(Changed(kPixels8, 15, 127), 3, 2), true, false, false},
      {"hidden pixel made visible", input8, Rgba8(Changed(kPixels8, 11, 1), 3, 2), true, false,
       false},
      {"hidden colour changed, allowed", input8, Rgba8(hidden_changed, 3, 2), true, false, true},
      {"hidden colour changed, not allowed", input8, Rgba8(hidden_changed, 3, 2), false, true,
       false},
      {"same bytes, other dimensions", input8, Rgba8(kPixels8, 2, 3), false, false, false},
      {"result with a bad CRC", input8, corrupt, false, false, false},
      {"truncated result", input8, Bytes(input8.begin(), input8.end() - 13), false, false,
       false},
      {"empty result", input8, Bytes(), false, false, false},
      {"input that does not decode", Bytes{1, 2, 3}, input8, false, false, false},
      {"16-bit kept at full depth", input16, input16, false, false, true},
      {"16-bit reduced, allowed", input16, Reduced16(), false, true, true},
      {"16-bit reduced, not allowed", input16, Reduced16(), false, false, false},
      {"16-bit rounded instead of truncated", input16, Reduced16({{0, 0x13}}), false, true,
       false},
      {"16-bit full depth although reduction was asked", input16, input16, false, true, false},
      {"16-bit hidden colour: transform skipped at full depth", input16,
       Rgba16(Changed(kPixels16, 16, 0x71), 3, 1), true, false, false},
      {"16-bit hidden colour after reduction", input16, Reduced16({{4, 0}, {5, 0}, {6, 0}}),
       true, true, true},
      {"16-bit visible colour after reduction", input16, Reduced16({{1, 0x35}}), true, true,
       false},
  };
  KolvexTaskPool two(2);  // both files decoded side by side
  for (const Case& c : cases) {
    ASSERT_FALSE(c.input.empty()) << c.name;
    for (KolvexTaskPool* pool : {static_cast<KolvexTaskPool*>(nullptr), &two}) {
      EXPECT_EQ(KolvexPNGSameImage(c.input, c.result, c.lossy_transparent, c.lossy_8bit, pool),
                c.same)
          << c.name << (pool ? " on two threads" : "");
    }
  }
}

}  // namespace
