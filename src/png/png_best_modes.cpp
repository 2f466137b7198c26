/*
 * Lists the PNG colour modes that hold an 8-bit RGBA image without loss, and encodes the image in
 * one such mode. KolvexPNGExactModes first surveys the pixels for greyness, opacity, a usable
 * colour key and the number of colours; these findings decide which modes enter the list. An entry
 * then goes with a filter strategy to KolvexPNGEncodeInMode, which pins the codec to that mode.
 * The encoder does not rely on the survey: it decodes its own output and rejects a file whose
 * pixels differ.
 */
#include "png/png_best_modes.h"

#include <algorithm>
#include <map>
#include <new>

#include "base/util.h"
#include "png/png_internal.h"
#include "png/png_util.h"

namespace {

// Red lands in the low byte and alpha in the top one, as in KolvexPNGMode's palette, so c >> 24 is
// the alpha and c & 0xffffff the colour without it.
uint32_t PixelAt(const std::vector<unsigned char>& image, size_t i) {
  return uint32_t{image[4 * i]} | uint32_t{image[4 * i + 1]} << 8 |
         uint32_t{image[4 * i + 2]} << 16 | uint32_t{image[4 * i + 3]} << 24;
}

// The fewest grey bits that hold every value exactly (a value of b bits
// stands for v * 255 / (2^b - 1)).
unsigned GreyDepth(const std::vector<bool>& used) {
  for (unsigned depth : {1u, 2u, 4u}) {
    // The steps are 255, 85 and 17 for 1, 2 and 4 bits. Greys 0, 85 and 255 fail at 1 bit, since
    // 85 % 255 is 85, and fit at 2 bits.
    const unsigned step = 255 / ((1u << depth) - 1);
    bool fits = true;
    for (unsigned v = 0; v < 256 && fits; ++v) fits = !used[v] || v % step == 0;
    if (fits) return depth;
  }
  return 8;
}

unsigned PaletteDepth(size_t colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

}  // namespace

std::vector<KolvexPNGMode> KolvexPNGExactModes(const std::vector<unsigned char>& image, unsigned w,
                                               unsigned h) {
  const size_t n = size_t{w} * h;
  std::vector<KolvexPNGMode> modes;
  // The loops below index four bytes per pixel without further checks, so a buffer of another size
  // gets an empty list.
  if (n == 0 || image.size() != 4 * n) return modes;

  std::map<uint32_t, size_t> counts;
  std::vector<uint32_t> appearance;  // colours in the order they first occur
  bool grey = true;
  bool opaque = true;
  std::vector<bool> grey_used(256);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = PixelAt(image, i);
    const unsigned char* p = &image[4 * i];
    grey = grey && p[0] == p[1] && p[1] == p[2];
    opaque = opaque && p[3] == 255;
    // Tested before adding, so the map can reach 257 entries and then stops growing. That size
    // rules out a palette, and the incomplete counts are not read.
    if (counts.size() <= 256) {
      auto [it, added] = counts.emplace(c, 0);
      ++it->second;
      if (added) appearance.push_back(c);
    }
  }
  // A key: every pixel that is not opaque is fully transparent and of one
  // colour, which no opaque pixel has.
  bool key = !opaque;
  uint32_t key_colour = 0;
  bool have_key_colour = false;
  for (size_t i = 0; i < n && key; ++i) {
    const uint32_t c = PixelAt(image, i);
    const unsigned alpha = c >> 24;
    if (alpha == 255) continue;
    if (alpha != 0 || (have_key_colour && c != key_colour)) key = false;
    key_colour = c;
    have_key_colour = true;
  }
  // A key hides every pixel of its RGB value, so a transparent black pixel beside an opaque black
  // one rules the key out.
  for (size_t i = 0; i < n && key; ++i) {
    const uint32_t c = PixelAt(image, i);
    if (c >> 24 == 255 && (c & 0xffffff) == (key_colour & 0xffffff)) key = false;
  }
  // Runs after key is settled: with a key, the transparent grey counts too, because the key itself
  // must be expressible at the reduced depth.
  for (size_t i = 0; i < n && grey; ++i) {
    if (image[4 * i + 3] == 255 || key) grey_used[image[4 * i]] = true;
  }

  // The key is stored in samples of the mode's depth. At 4 bits scale is 255 / 15 = 17, so a key
  // grey of 34 becomes 2, exactly, because GreyDepth saw that grey as well.
  auto with_key = [&](KolvexPNGMode m, unsigned scale) {
    m.key = true;
    m.key_r = (key_colour & 255) / scale;
    m.key_g = ((key_colour >> 8) & 255) / scale;
    m.key_b = ((key_colour >> 16) & 255) / scale;
    return m;
  };
  if (grey && (opaque || key)) {
    const unsigned least = GreyDepth(grey_used);
    for (unsigned depth : {least, 8u}) {
      KolvexPNGMode m;
      m.type = LCT_GREY;
      m.depth = depth;
      m.name = depth == 8 ? "grey" : "packed grey";
      modes.push_back(opaque ? m : with_key(m, 255 / ((1u << depth) - 1)));
      // With 8 bits already the least, a second turn would list the same mode twice.
      if (least == 8) break;
    }
  }
  if (grey) {
    KolvexPNGMode m;
    m.type = LCT_GREY_ALPHA;
    m.name = "grey and alpha";
    modes.push_back(m);
  }
  if (counts.size() <= 256) {
    // Translucent entries first keep the tRNS chunk short; by frequency
    // the common indices are small numbers, which filters like.
    auto translucent_first = [](uint32_t a, uint32_t b) { return (a >> 24) < 255 && (b >> 24) == 255; };
    std::vector<uint32_t> by_frequency = appearance;
    std::stable_sort(by_frequency.begin(), by_frequency.end(),
                     [&](uint32_t a, uint32_t b) { return counts.at(a) > counts.at(b); });
    // A stable sort keeps the frequency order within each group: opaque A used 9 times,
    // translucent B 3 times and opaque C 5 times go from A, C, B to B, A, C.
    std::stable_sort(by_frequency.begin(), by_frequency.end(), translucent_first);
    std::vector<uint32_t> in_order = appearance;
    std::stable_sort(in_order.begin(), in_order.end(), translucent_first);
    const unsigned least = PaletteDepth(counts.size());
    const struct {
      const std::vector<uint32_t>* palette;
      const char* packed;
      const char* unpacked;
    } orders[] = {{&by_frequency, "packed palette by frequency", "palette by frequency"},
                  {&in_order, "packed palette in order", "palette in order"}};
    for (const auto& order : orders) {
      for (unsigned depth : {least, 8u}) {
        KolvexPNGMode m;
        m.type = LCT_PALETTE;
        m.depth = depth;
        m.palette = *order.palette;
        m.name = depth == 8 ? order.unpacked : order.packed;
        modes.push_back(m);
        if (least == 8) break;
      }
    }
  }
  if (opaque || key) {
    KolvexPNGMode m;
    m.type = LCT_RGB;
    m.name = "truecolour";
    modes.push_back(opaque ? m : with_key(m, 1));
  }
  // The defaults are 8-bit RGBA, which fits any image, so a valid image gets at least this mode.
  KolvexPNGMode rgba;
  rgba.name = "truecolour and alpha";
  modes.push_back(rgba);
  return modes;
}

unsigned KolvexPNGEncodeInMode(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                               const KolvexPNGMode& mode, KolvexFilterStrategy strategy,
                               const std::vector<unsigned char>& origfile,
                               const KolvexPNGSettings* settings, std::vector<unsigned char>* out) {
  lodepng::State state;
  state.encoder.zlibsettings.windowsize = static_cast<unsigned>(KOLVEX_WINDOW_SIZE);
  // The codec keeps a mere pointer to this context, so it must outlive the encode. Settings
  // without optimal_deflate leave the codec's own deflate in place.
  KolvexPNGDeflateContext engine;
  engine.settings = settings;
  if (settings != nullptr && settings->optimal_deflate) {
    state.encoder.zlibsettings.custom_deflate = KolvexPNGDeflateAdaptor;
    state.encoder.zlibsettings.custom_context = &engine;
  } else if (settings == nullptr) {
    state.encoder.zlibsettings.custom_deflate = KolvexPNGQuickDeflate;
  }
  // Left on, this would let the encoder choose a colour mode itself instead of the one asked for.
  state.encoder.auto_convert = 0;
  // Left on, this would replace the strategy with filter 0 for palette images.
  state.encoder.filter_palette_zero = 0;
  state.encoder.add_id = 0;
  LodePNGColorMode& color = state.info_png.color;
  color.colortype = mode.type;
  color.bitdepth = mode.depth;
  for (uint32_t c : mode.palette) {
    lodepng_palette_add(&color, c & 255, (c >> 8) & 255, (c >> 16) & 255, c >> 24);
  }
  color.key_defined = mode.key ? 1 : 0;
  color.key_r = mode.key_r;
  color.key_g = mode.key_g;
  color.key_b = mode.key_b;

  // The state points into this vector, so it must stay alive until the encode returns.
  std::vector<unsigned char> filters;
  if (!KolvexPNGSetFilters(strategy, h, origfile, &state, &filters)) return KOLVEX_PNG_UNUSABLE_INPUT;
  unsigned error = lodepng::encode(*out, image, w, h, state);
  // Comes before the error check: the hook reports an engine failure or a cancel to the codec as
  // plain error 83, and returning that would lose the real cause.
  engine.failure.ThrowIfFailed();
  if (error) return error;
  std::vector<unsigned char> back;
  unsigned bw = 0, bh = 0;
  if (lodepng::decode(back, bw, bh, *out) != 0 || back != image) return KOLVEX_PNG_UNUSABLE_INPUT;
  return 0;
}
