// The PNG flow on any number of threads: the same file, the same messages on
// standard output and the same engine report on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_internal.h"
#include "sys/task_pool.h"
#include "cli/program_log.h"
#include "test_support.h"

using kolvex_test::Bytes;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// RGBA pixels: smooth gradients (or one flat colour) with a band of noise
// every period rows, so that the filter strategies give different sizes.
Bytes Picture(unsigned w, unsigned h, unsigned seed, unsigned period = 16, bool flat = false) {
  const Bytes noise = kolvex_test::RandomBytes(size_t{w} * 4, seed);
  Bytes rgba;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const bool band = y % period == 3;
      const unsigned v = flat ? 0 : x * 3 + y;
      rgba.push_back(band ? noise[x * 4] : static_cast<unsigned char>(v));
      rgba.push_back(static_cast<unsigned char>(flat ? 9 : y * 5));
      rgba.push_back(band ? noise[x * 4 + 2] : static_cast<unsigned char>(flat ? 0 : x ^ y));
      rgba.push_back(x % 7 == 0 ? 128 : 255);
    }
  }
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, rgba, w, h), 0u);
  return png;
}

// The same with 16 bits a channel (the low byte varies too), which keeps
// --best from its colour modes.
Bytes Picture16(unsigned w, unsigned h, unsigned seed) {
  Bytes rgba;
  unsigned pw = 0, ph = 0;
  EXPECT_EQ(lodepng::decode(rgba, pw, ph, Picture(w, h, seed)), 0u);
  Bytes wide;
  for (size_t i = 0; i < rgba.size(); ++i) {
    wide.push_back(rgba[i]);
    wide.push_back(static_cast<unsigned char>(i % 4 == 3 ? rgba[i] : rgba[i] ^ (i & 3)));
  }
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, wide, w, h, LCT_RGBA, 16), 0u);
  return png;
}

struct Outcome {
  KolvexStatus status;
  Bytes png;
  std::string out;
  std::string err;
};

Outcome Recompress(const Bytes& in, KolvexPNGSettings s, KolvexTaskPool* pool) {
  Outcome o;
  s.pool = pool;
  KolvexProgramLog log;  // prints as the program does
  s.log = &log;
  CaptureStdout();
  CaptureStderr();
  o.status = KolvexPNGRecompress(in, s, &o.png);
  o.err = GetCapturedStderr();
  o.out = GetCapturedStdout();
  return o;
}

// Every listed strategy (several small encodes side by side, the truecolour
// retry of small palette results), the automatic choice (eight quick trials),
// an image of more than one part (parts side by side inside one encode), the
// frames of an animation, and --best, whose candidates run beside the
// default's encodes (without colour modes its best mode too, started early).
TEST(PngParallel, SameFileAndMessagesOnAnyNumberOfThreads) {
  KolvexPNGSettings all;
  all.verbose = true;
  all.iterations_small = all.iterations_large = 1;
  all.auto_choose_filter = false;
  for (int f = 0; f < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++f) {
    all.filters.push_back(static_cast<KolvexFilterStrategy>(f));
  }
  KolvexPNGSettings automatic;
  automatic.verbose = true;
  automatic.iterations_small = automatic.iterations_large = 1;
  KolvexPNGSettings best = automatic;
  best.best = true;
  const struct {
    const char* name;
    Bytes png;
    KolvexPNGSettings settings;
  } cases[] = {
      {"all strategies", Picture(40, 30, 1), all},
      {"tiny, all strategies", Picture(3, 2, 2), all},
      {"automatic choice", Picture(90, 70, 3), automatic},
      // Mostly flat, which keeps its more than 1 MB of pixels cheap.
      {"two parts", Picture(560, 460, 4, 200, true), automatic},
      // Frames side by side, each with its own report.
      {"animation", kolvex_test::TwoFramePng(3), automatic},
      {"animation, all strategies", kolvex_test::TwoFramePng(4), all},
      {"best", Picture(30, 20, 5), best},
      {"16 bits, best", Picture16(24, 18, 6), best},
  };
  KolvexTaskPool four(4);
  for (const auto& c : cases) {
    const Outcome want = Recompress(c.png, c.settings, nullptr);
    ASSERT_TRUE(want.status.ok()) << c.name;
    ASSERT_NE(want.err, "") << c.name;
    if (std::string(c.name).rfind("animation", 0) == 0) {
      EXPECT_NE(want.out.find("Frame 1: filter strategy "), std::string::npos) << want.out;
    }
    const Outcome got = Recompress(c.png, c.settings, &four);
    EXPECT_EQ(got.status, want.status) << c.name;
    EXPECT_TRUE(got.png == want.png) << c.name;
    EXPECT_EQ(got.out, want.out) << c.name;
    EXPECT_EQ(got.err, want.err) << c.name;
  }
}

// Sequentially the first failing quick trial ends the choice with its one
// message; side by side the later trials fail too, but print nothing.
TEST(PngParallel, AFailingQuickTrialPrintsOnce) {
  const Bytes orig = Picture(8, 8, 5);
  Bytes image;
  unsigned w = 0, h = 0;
  lodepng::State state;
  ASSERT_EQ(lodepng::decode(image, w, h, state, orig), 0u);
  image.resize(10);  // fewer bytes than 8x8 pixels: every trial fails
  KolvexTaskPool four(4);
  std::string printed[2];
  unsigned status[2] = {};
  KolvexTaskPool* pools[2] = {nullptr, &four};
  for (int k = 0; k < 2; ++k) {
    KolvexFilterStrategy picked;
    KolvexProgramLog log;
    CaptureStdout();
    EXPECT_FALSE(KolvexPNGPickStrategy(image, w, h, state, false, orig, &picked, &status[k],
                                       pools[k], &log));
    printed[k] = GetCapturedStdout();
  }
  EXPECT_EQ(printed[0], std::string("Encoding error 84: ") + lodepng_error_text(84) + "\n");
  EXPECT_EQ(printed[1], printed[0]);
  EXPECT_EQ(status[1], status[0]);
}

}  // namespace
