// kolvexpng's --best mode: never larger than the default, the same pixels,
// the same bytes every run, and the input without its dropped chunks as a
// candidate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::PngChunk;

namespace {

struct Mode {
  const char* name;
  LodePNGColorType type;
  unsigned depth;
};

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
  state.encoder.auto_convert = 0;
  for (LodePNGColorMode* c : {&state.info_raw, &state.info_png.color}) {
    c->colortype = m.type;
    c->bitdepth = m.depth;
    if (m.type == LCT_PALETTE) {
      for (unsigned i = 0; i < (1u << m.depth); ++i) {
        lodepng_palette_add(c, static_cast<unsigned char>(i * 37), static_cast<unsigned char>(i * 11),
                            static_cast<unsigned char>(255 - i), 255);
      }
    }
  }
  const size_t size = lodepng_get_raw_size(w, h, &state.info_raw);
  const Bytes noise = kolvex_test::RandomBytes(size, seed);
  Bytes raw(size);
  for (size_t i = 0; i < size; ++i) {
    raw[i] = static_cast<unsigned char>(i * 3 + i / 29 + (i % 7 == 0 ? noise[i] : 0));
  }
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, raw, w, h, state), 0u) << m.name;
  return png;
}

Bytes Recompress(const Bytes& orig, bool best, int iterations, KolvexTaskPool* pool = nullptr) {
  KolvexPNGSettings s;
  s.best = best;
  s.pool = pool;
  s.iterations_small = iterations;
  Bytes out;
  EXPECT_EQ(KolvexPNGRecompress(orig, s, &out), 0u);
  return out;
}

Bytes IdatStream(const Bytes& png) {
  Bytes stream;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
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
    const Bytes orig = MakePng(m, 19, 13, seed++);
    const Bytes plain = Recompress(orig, false, 1);
    const Bytes best = Recompress(orig, true, 1);
    EXPECT_LE(best.size(), plain.size()) << m.name;
    EXPECT_TRUE(KolvexPNGSameImage(orig, best, false, false)) << m.name;
    Bytes raw;
    std::string error;
    EXPECT_TRUE(kolvex_test::Inflate(IdatStream(best), kolvex_test::Container::kZlib, &raw, &error))
        << m.name << ": " << error;
  }
}

TEST(PngBest, SameBytesEveryRunAndThreadCount) {
  const Bytes orig = MakePng(kModes[8], 23, 17, 9);
  const Bytes once = Recompress(orig, true, 1);
  EXPECT_TRUE(Recompress(orig, true, 1) == once);
  KolvexTaskPool pool(3);
  EXPECT_TRUE(Recompress(orig, true, 1, &pool) == once);
}

// An input already packed harder than a quick run can is kept, but without
// the text chunk the optimizer drops anyway.
TEST(PngBest, InputWithoutDroppedChunksWhenItIsSmallest) {
  const Bytes packed = Recompress(MakePng(kModes[5], 40, 30, 4), true, 15);
  Bytes orig(packed.begin(), packed.end() - 12);
  Bytes words(300, 'a');
  words[1] = 0;  // keyword "a", then the text
  const Bytes text = PngChunk("tEXt", words);
  orig.insert(orig.end(), text.begin(), text.end());
  orig.insert(orig.end(), packed.end() - 12, packed.end());
  EXPECT_TRUE(Recompress(orig, true, 1) == packed);
}

TEST(PngBest, EssentialChunksOnly) {
  const Bytes png = MakePng(kModes[4], 5, 4, 2);
  const Bytes iend(png.end() - 12, png.end());
  Bytes with_extras(png.begin(), png.end() - 12);
  for (const char* type : {"gAMA", "tEXt", "tRNS"}) {
    const Bytes chunk = PngChunk(type, {1, 2, 3});
    with_extras.insert(with_extras.end(), chunk.begin(), chunk.end());
  }
  Bytes expected(png.begin(), png.end() - 12);
  const Bytes trns = PngChunk("tRNS", {1, 2, 3});
  expected.insert(expected.end(), trns.begin(), trns.end());
  expected.insert(expected.end(), iend.begin(), iend.end());
  Bytes after_end = with_extras;
  after_end.insert(after_end.end(), iend.begin(), iend.end());
  const Bytes trailing = PngChunk("tEXt", {9});
  after_end.insert(after_end.end(), trailing.begin(), trailing.end());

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

TEST(PngBest, CommandLineAcceptsTheFlag) {
  kolvex_test::TempDir dir;
  kolvex_test::WriteFile(dir.File("in.png"), MakePng(kModes[1], 9, 9, 3));
  const auto run =
      kolvex_test::Run({KOLVEXPNG_BIN, "--best", "-y", dir.File("in.png"), dir.File("out.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Unknown flag"), std::string::npos);
  EXPECT_TRUE(KolvexPNGSameImage(kolvex_test::ReadFile(dir.File("in.png")),
                                 kolvex_test::ReadFile(dir.File("out.png")), false, false));
}

}  // namespace
