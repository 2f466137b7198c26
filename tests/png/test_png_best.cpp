// kolvexpng's --best mode: never larger than the default, the same pixels,
// the same bytes every run, and the input without its dropped chunks as a
// candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_best_modes.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"
#include "second_decoder.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::PngChunk;

namespace {

// Builds small PNGs in chosen colour types, runs them through KolvexPNGRecompress with and without
// its best setting, and compares sizes, pixels and bytes. Inputs come from two sources: noisy rows
// encoded straight into a listed mode, and drawn icons whose pixels are known, so that a decoded
// result can be held against the drawing itself. Other tests call the building blocks directly:
// the chunk filter, the list of exact colour modes and the encoder for one mode. Pixel checks go
// through KolvexPNGSameImage and, for the icons, also through a second decoder, so that LodePNG
// isn't the judge of its own output.
struct Mode {
  const char* name;
  LodePNGColorType type;
  unsigned depth;
};

// Tests below pick entries by position, so a new entry belongs at the end: 1 is grey8, 4 is
// palette8, 5 is rgb8, 8 is rgba8 and 9 is rgba16.
const Mode kModes[] = {
    {"grey1", LCT_GREY, 1},         {"grey8", LCT_GREY, 8},
    {"grey16", LCT_GREY, 16},       {"palette2", LCT_PALETTE, 2},
    {"palette8", LCT_PALETTE, 8},   {"rgb8", LCT_RGB, 8},
    {"rgb16", LCT_RGB, 16},         {"grey_alpha8", LCT_GREY_ALPHA, 8},
    {"rgba8", LCT_RGBA, 8},         {"rgba16", LCT_RGBA, 16},
};

// A PNG in exactly the given colour type: smooth rows with some noise, so
// that filters and colour modes matter.
Bytes MakePng(const Mode& m, unsigned w, unsigned h, unsigned seed) {
  lodepng::State state;
  // Without this LodePNG would choose the smallest colour type that fits the pixels, and the file
  // would not have the type asked for.
  state.encoder.auto_convert = 0;
  // The raw and the stored mode are set alike, palette included, so the bytes made below go into
  // the file without a colour conversion.
  for (LodePNGColorMode* c : {&state.info_raw, &state.info_png.color}) {
    c->colortype = m.type;
    c->bitdepth = m.depth;
    if (m.type == LCT_PALETTE) {
      // The palette is filled completely, 4 entries at depth 2 and 256 at depth 8, so whatever
      // index the raw bytes contain is valid. Blue falls by one per entry, which keeps the colours
      // distinct even where red wraps: entry 7 has red 259 - 256 = 3.
      for (unsigned i = 0; i < (1u << m.depth); ++i) {
        lodepng_palette_add(c, static_cast<unsigned char>(i * 37), static_cast<unsigned char>(i * 11),
                            static_cast<unsigned char>(255 - i), 255);
      }
    }
  }
  // LodePNG packs raw pixels without padding between rows, so 19 x 13 pixels at 1 bit are 247
  // bits, or 31 bytes.
  const size_t size = lodepng_get_raw_size(w, h, &state.info_raw);
  const Bytes noise = kolvex_test::RandomBytes(size, seed);
  Bytes raw(size);
  for (size_t i = 0; i < size; ++i) {
    // A steady ramp with a slow drift, disturbed at every seventh byte. Byte 29 is 87 + 1 = 88,
    // without noise because 29 % 7 is 1.
    raw[i] = static_cast<unsigned char>(i * 3 + i / 29 + (i % 7 == 0 ? noise[i] : 0));
  }
  Bytes png;
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(lodepng::encode(png, raw, w, h, state), 0u) << m.name;
  return png;
}

// Sets only the iteration count for small files; the one for large files keeps its default, so
// inputs should stay small. A failed run is reported here, and the caller still gets whatever is
// in the output.
Bytes Recompress(const Bytes& orig, bool best, int iterations, KolvexTaskPool* pool = nullptr) {
  KolvexPNGSettings s;
  s.best = best;
  s.pool = pool;
  s.iterations_small = iterations;
  Bytes out;
  EXPECT_TRUE(KolvexPNGRecompress(orig, s, &out).ok());
  return out;
}

// Joins the data of the IDAT chunks in file order, since together they form one zlib stream
// however they are split. Chunk lengths are used as they stand, so the input must be a well-formed
// PNG.
Bytes IdatStream(const Bytes& png) {
  Bytes stream;
  size_t pos = 8;
  // The walk starts after the 8-byte signature, and 12 is the least a chunk can take: length, type
  // and CRC at 4 bytes each.
  while (pos + 12 <= png.size()) {
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Widening to size_t before the shift
    // keeps a high first byte out of the sign bit of an int.
    const size_t len = (size_t{png[pos]} << 24) | (size_t{png[pos + 1]} << 16) |
                       (size_t{png[pos + 2]} << 8) | png[pos + 3];
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") {
      stream.insert(stream.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
    }
    pos += 12 + len;
  }
  return stream;
}

TEST(PngBest, EveryColourTypeNeverLargerSamePixels) {
  unsigned seed = 1;
  for (const Mode& m : kModes) {
    // At 19 pixels wide, rows of 1-bit and 2-bit pixels end inside a byte (19 and 38 bits), which
    // exercises the padding.
    const Bytes orig = MakePng(m, 19, 13, seed++);
    const Bytes plain = Recompress(orig, false, 1);
    const Bytes best = Recompress(orig, true, 1);
    // Equal sizes are fine here; best mode may end with the very result of the default.
    EXPECT_LE(best.size(), plain.size()) << m.name;
    EXPECT_TRUE(KolvexPNGSameImage(orig, best, false, false)) << m.name;
    Bytes raw;
    std::string error;
    EXPECT_TRUE(kolvex_test::Inflate(IdatStream(best), kolvex_test::Container::kZlib, &raw, &error))
        << m.name << ": " << error;
  }
}

// An input already packed harder than a quick run can is kept, but without
// the text chunk the optimizer drops anyway.
TEST(PngBest, InputWithoutDroppedChunksWhenItIsSmallest) {
  const Bytes packed = Recompress(MakePng(kModes[5], 40, 30, 4), true, 15);
  // IEND has no data, so it is exactly the last 12 bytes. The text chunk goes in before it and
  // IEND is put back after, which keeps the file well formed.
  Bytes orig(packed.begin(), packed.end() - 12);
  Bytes words(300, 'a');
  words[1] = 0;  // keyword "a", then the text
  const Bytes text = PngChunk("tEXt", words);
  orig.insert(orig.end(), text.begin(), text.end());
  orig.insert(orig.end(), packed.end() - 12, packed.end());
  // The input is 312 bytes longer than the packed file (300 of data, 12 of chunk frame), so
  // handing it back unchanged would fail this comparison, as would a fresh but weaker encoding.
  EXPECT_TRUE(Recompress(orig, true, 1) == packed);
}

TEST(PngBest, EssentialChunksOnly) {
  const Bytes png = MakePng(kModes[4], 5, 4, 2);
  const Bytes iend(png.end() - 12, png.end());
  Bytes with_extras(png.begin(), png.end() - 12);
  // Two types to drop and one to keep. The three bytes are no proper gAMA value, which takes four,
  // so the expected result depends on the chunk type and not on its contents.
  for (const char* type : {"gAMA", "tEXt", "tRNS"}) {
    const Bytes chunk = PngChunk(type, {1, 2, 3});
    with_extras.insert(with_extras.end(), chunk.begin(), chunk.end());
  }
  Bytes expected(png.begin(), png.end() - 12);
  const Bytes trns = PngChunk("tRNS", {1, 2, 3});
  expected.insert(expected.end(), trns.begin(), trns.end());
  expected.insert(expected.end(), iend.begin(), iend.end());
  // A chunk placed behind IEND must go as well: the expected bytes end with IEND.
  Bytes after_end = with_extras;
  after_end.insert(after_end.end(), iend.begin(), iend.end());
  const Bytes trailing = PngChunk("tEXt", {9});
  after_end.insert(after_end.end(), trailing.begin(), trailing.end());

  // An empty result stands for input that can't be walked from signature to IEND. The truncated
  // case loses 3 bytes of the CRC of IEND.
  const struct {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"drops ancillary chunks", after_end, expected},
      {"no IEND", with_extras, {}},
      {"truncated chunk", Bytes(png.begin(), png.end() - 3), {}},
      {"no signature", Bytes(png.begin() + 1, png.end()), {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(KolvexPNGEssentialChunksOnly(c.in) == c.out) << c.name;
}

// Icon-like 8-bit RGBA pixels: a disc on a transparent ground with a soft
// edge, shaded across, in one of a few colourings.
enum class Look { kGreyAlpha, kGreyLevels, kGreyKey, kFewColours, kColourKey, kManyColours };

Bytes Icon(Look look, unsigned size) {
  Bytes rgba;
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      // Doubled coordinates put the centre between pixels without fractions: at size 20, dx runs
      // from -19 to 19 in steps of 2. The squared radius is then 280, a disc about 8.4 pixels in
      // radius.
      const int dx = 2 * static_cast<int>(x) - static_cast<int>(size) + 1;
      const int dy = 2 * static_cast<int>(y) - static_cast<int>(size) + 1;
      const int r2 = static_cast<int>(size * size) * 7 / 10;
      const int d2 = dx * dx + dy * dy;
      const bool inside = d2 < r2;
      const unsigned shade = (x + y) * 255 / (2 * size);
      unsigned char p[4] = {0, 0, 0, 255};
      switch (look) {
        case Look::kGreyAlpha:
          p[0] = p[1] = p[2] = static_cast<unsigned char>(shade);
          // Alpha starts from 255 at the rim and drops by one for every 2 of squared distance. At
          // size 20 the corner has 722, so 255 - 221 = 34; in larger icons it reaches 0, where the
          // maximum stops it.
          p[3] = static_cast<unsigned char>(inside ? 255 : std::max(0, 255 - (d2 - r2) / 2));
          break;
        case Look::kGreyLevels:
          // The levels 0, 85, 170 and 255 are exactly those that 2-bit grey can show.
          p[0] = p[1] = p[2] = static_cast<unsigned char>(inside ? 85 * (shade % 4) : 255);
          break;
        case Look::kGreyKey:
          // Grey 7 marks the transparent ground. At size 20 the shade goes 0, 6, 12, 19 and so on,
          // so no opaque pixel has 7 and it can serve as a colour key.
          p[0] = p[1] = p[2] = static_cast<unsigned char>(inside ? shade : 7);
          p[3] = inside ? 255 : 0;
          break;
        case Look::kFewColours:
          // At most six colours inside, as shade % 3 follows from shade % 6, and two outside that
          // differ only in alpha. That makes at most 8, few enough for a packed palette.
          p[0] = static_cast<unsigned char>(inside ? 40 * (shade % 6) : 0);
          p[1] = static_cast<unsigned char>(inside ? 200 - 30 * (shade % 3) : 0);
          p[2] = 90;
          p[3] = inside ? 255 : (x + y) % 2 ? 0 : 128;
          break;
        case Look::kColourKey:
        case Look::kManyColours:
          p[0] = static_cast<unsigned char>(shade);
          p[1] = static_cast<unsigned char>(x * 13);
          p[2] = static_cast<unsigned char>(y * 7);
          // Black is free to be the key: red, green and blue are all 0 only at x = 0, y = 0, which
          // lies outside the disc. Without a key the icon stays opaque, and at size 20 its 400
          // pixels all differ, too many for a palette.
          if (look == Look::kColourKey && !inside) p[0] = p[1] = p[2] = p[3] = 0;
          break;
      }
      rgba.insert(rgba.end(), p, p + 4);
    }
  }
  return rgba;
}

// 8-bit RGBA widened to the second decoder's 16-bit big-endian form.
Bytes Widened(const Bytes& rgba) {
  // Repeating the byte is the exact scaling from 8 to 16 bits: 85 (0x55) becomes 0x5555, and 255
  // becomes 0xFFFF.
  Bytes wide;
  for (unsigned char v : rgba) wide.insert(wide.end(), {v, v});
  return wide;
}

// The colour type follows the signature (8), the chunk length and type (8), width and height (8)
// and the bit depth (1), hence offset 25. No PNG colour type is 99, so a file that is too short
// matches none.
unsigned ColourType(const Bytes& png) { return png.size() > 25 ? png[25] : 99; }

// The raw side keeps LodePNG's default of 8-bit RGBA, the form Icon returns, and LodePNG converts
// to the stored type. The caller has to pick a type that can hold the look.
Bytes IconPng(Look look, unsigned size, unsigned colour_type) {
  lodepng::State state;
  state.encoder.auto_convert = 0;
  state.info_png.color.colortype = static_cast<LodePNGColorType>(colour_type);
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, Icon(look, size), size, size, state), 0u);
  return png;
}

// Each kind of candidate that can win (another strategy, a colour mode, the
// engine's best mode) runs beside the others on a pool.
TEST(PngBest, SameBytesEveryRunAndThreadCount) {
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 2 keeps the
  // pool a real one.
  const unsigned all = std::max(2u, std::thread::hardware_concurrency());
  const struct {
    const char* name;
    Bytes png;
  } cases[] = {
      {"truecolour with alpha", MakePng(kModes[8], 23, 17, 9)},
      // No colour modes: the engine's best mode starts beside the default's.
      {"16 bits with alpha", MakePng(kModes[9], 23, 17, 10)},
      {"grey icon with alpha", IconPng(Look::kGreyAlpha, 16, LCT_RGBA)},
      {"palette icon", IconPng(Look::kFewColours, 12, LCT_RGBA)},
  };
  for (const auto& c : cases) {
    // The run without a pool is the reference for the repeated run and for both thread counts.
    const Bytes once = Recompress(c.png, true, 1);
    EXPECT_TRUE(Recompress(c.png, true, 1) == once) << c.name;
    for (unsigned threads : {2u, all}) {
      KolvexTaskPool pool(threads);
      EXPECT_TRUE(Recompress(c.png, true, 1, &pool) == once) << c.name << ", " << threads;
    }
  }
}

TEST(PngBest, EveryExactColourModeShowsTheSamePixels) {
  const struct {
    const char* name;
    Look look;
    std::vector<std::string> expected;  // modes that must be among those tried
  } cases[] = {
      {"grey with alpha", Look::kGreyAlpha, {"grey and alpha", "truecolour and alpha"}},
      {"four grey levels", Look::kGreyLevels,
       {"packed grey", "grey", "grey and alpha", "packed palette by frequency",
        "palette by frequency", "palette in order", "truecolour"}},
      {"grey with a key", Look::kGreyKey, {"grey", "grey and alpha", "truecolour"}},
      {"few colours", Look::kFewColours,
       {"packed palette by frequency", "palette by frequency", "packed palette in order"}},
      {"colour with a key", Look::kColourKey, {"truecolour", "truecolour and alpha"}},
      {"many colours", Look::kManyColours, {"truecolour"}},
  };
  constexpr unsigned kSize = 20;
  for (const auto& c : cases) {
    const Bytes rgba = Icon(c.look, kSize);
    const std::vector<KolvexPNGMode> modes = KolvexPNGExactModes(rgba, kSize, kSize);
    std::vector<std::string> names;
    for (const KolvexPNGMode& mode : modes) names.push_back(mode.name);
    for (const std::string& name : c.expected) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << c.name << ": " << name;
    }
    // Every mode offered is encoded and decoded, not just the expected ones, so a mode wrongly
    // listed as exact shows up here.
    for (const KolvexPNGMode& mode : modes) {
      Bytes png;
      ASSERT_EQ(KolvexPNGEncodeInMode(rgba, kSize, kSize, mode, KOLVEX_PNG_FILTER_MINIMUM_SUM, {},
                                      nullptr, &png),
                0u)
          << c.name << ": " << mode.name;
      Bytes pixels;
      unsigned w = 0, h = 0;
      std::string why;
      ASSERT_TRUE(KolvexSecondDecodeRGBA16(png, &pixels, &w, &h, &why)) << why;
      EXPECT_TRUE(pixels == Widened(rgba)) << c.name << ": " << mode.name;
    }
  }
}

// A mode that would change a pixel is refused rather than written.
TEST(PngBest, ModeThatLosesPixelsIsRefused) {
  const Bytes rgba = Icon(Look::kGreyAlpha, 12);
  KolvexPNGMode grey;
  // Grey alone can make at most one level fully transparent through a key; the partly transparent
  // edge of this icon can't be expressed.
  grey.type = LCT_GREY;
  grey.name = "grey";
  Bytes png;
  EXPECT_NE(KolvexPNGEncodeInMode(rgba, 12, 12, grey, KOLVEX_PNG_FILTER_ZERO, {}, nullptr, &png),
            0u);
}

// Small icons whose smallest file has another colour mode than LodePNG's
// own choice (or its truecolour fallback) gives.
TEST(PngBest, IconsTakeTheSmallestColourMode) {
  const struct {
    const char* name;
    Look look;
    unsigned size;
    unsigned colour_type;  // of the input, and of the result when not 99
    unsigned expected_type;
  } cases[] = {
      {"grey icon with alpha", Look::kGreyAlpha, 40, LCT_RGBA, LCT_GREY_ALPHA},
      {"grey icon stored as grey with alpha", Look::kGreyAlpha, 32, LCT_GREY_ALPHA, LCT_GREY_ALPHA},
      {"palette icon", Look::kFewColours, 16, LCT_RGBA, 99},
  };
  for (const auto& c : cases) {
    const Bytes rgba = Icon(c.look, c.size);
    const Bytes orig = IconPng(c.look, c.size, c.colour_type);
    // Both runs get the same 15 iterations, so the strict comparison below isn't won by extra
    // effort.
    const Bytes plain = Recompress(orig, false, 15);
    const Bytes best = Recompress(orig, true, 15);
    EXPECT_LT(best.size(), plain.size()) << c.name;
    if (c.expected_type != 99) {
      EXPECT_EQ(ColourType(best), c.expected_type) << c.name;
    }
    EXPECT_TRUE(KolvexPNGSameImage(orig, best, false, false)) << c.name;
    Bytes pixels;
    unsigned w = 0, h = 0;
    std::string why;
    ASSERT_TRUE(KolvexSecondDecodeRGBA16(best, &pixels, &w, &h, &why)) << c.name << ": " << why;
    EXPECT_TRUE(pixels == Widened(rgba)) << c.name;
  }
}

// Soft edges on a transparent ground: Sub on every row beats choosing a
// filter per row, and the mode that ranks best is also tried that way.
TEST(PngBest, IconTakesOneFilterForEveryRow) {
  constexpr unsigned kSize = 32;
  const Bytes orig = IconPng(Look::kGreyAlpha, kSize, LCT_RGBA);
  KolvexPNGMode grey_alpha;
  grey_alpha.type = LCT_GREY_ALPHA;
  KolvexPNGSettings engine;
  Bytes sub;
  // One fixed candidate with PNG filter type 1 (Sub) on every row, compressed with default engine
  // settings. Best mode has to match or beat it, and equality is what happens if it picks this
  // same encoding.
  ASSERT_EQ(KolvexPNGEncodeInMode(Icon(Look::kGreyAlpha, kSize), kSize, kSize, grey_alpha,
                                  KOLVEX_PNG_FILTER_ONE, orig, &engine, &sub),
            0u);
  const Bytes best = Recompress(orig, true, 15);
  EXPECT_LE(best.size(), sub.size());
  EXPECT_TRUE(KolvexPNGSameImage(orig, best, false, false));
}

// Colour chunks kept along narrow the colour types; the modes tried keep
// to them.
TEST(PngBest, ColourModesKeepToTheAllowedTypes) {
  lodepng::State state;
  state.encoder.auto_convert = 0;
  const Bytes rgba = Icon(Look::kGreyAlpha, 24);
  Bytes orig;
  ASSERT_EQ(lodepng::encode(orig, rgba, 24, 24, state), 0u);
  KolvexPNGSettings s;
  s.best = true;
  // One bit per colour type number: RGBA is type 6, so the mask is 64. The pixels are grey and
  // would fit grey with alpha, so the mask is what rules that type out.
  s.color_types = 1u << LCT_RGBA;
  Bytes out;
  ASSERT_TRUE(KolvexPNGRecompress(orig, s, &out).ok());
  EXPECT_EQ(ColourType(out), unsigned{LCT_RGBA});
  EXPECT_TRUE(KolvexPNGSameImage(orig, out, false, false));
}

TEST(PngBest, CommandLineAcceptsTheFlag) {
  kolvex_test::TempDir dir;
  kolvex_test::WriteFile(dir.File("in.png"), MakePng(kModes[1], 9, 9, 3));
  const auto run =
      kolvex_test::Run({KOLVEXPNG_BIN, "--best", "-y", dir.File("in.png"), dir.File("out.png")});
  EXPECT_EQ(run.status, 0);
  // Checks the message besides the status, so a refused flag is told apart from another failure.
  EXPECT_EQ(run.out.find("Unknown flag"), std::string::npos);
  EXPECT_TRUE(KolvexPNGSameImage(kolvex_test::ReadFile(dir.File("in.png")),
                                 kolvex_test::ReadFile(dir.File("out.png")), false, false));
}

}  // namespace
