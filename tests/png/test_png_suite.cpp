// The optimizer over every file of the PNG test suite, and over damaged
// copies of a few of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_util.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

std::vector<std::string> SuiteFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The size test comes first so that substr never starts below zero; a file named just ".png"
    // is left out.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".png") names.push_back(name);
  }
  // Directory iteration has no set order, so sorting makes each run visit the files in the same
  // sequence.
  std::sort(names.begin(), names.end());
  return names;
}

// Declares the string in the caller's own scope, so the body can't be wrapped in a block.
// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, not in
// a helper.
#define SKIP_WITHOUT_SUITE(dir)                                                     \
  const std::string dir = kolvex_test::PngSuiteDir();                               \
  if (dir.empty()) {                                                                \
    std::printf("NOTE: PNG test suite not found at %s; skipped\n", KOLVEX_PNGSUITE_DIR); \
    GTEST_SKIP() << "PNG test suite not found at " << KOLVEX_PNGSUITE_DIR;          \
  }

struct Rgba16 {
  unsigned w = 0, h = 0;
  std::vector<uint16_t> px;  // 4 channels per pixel
};

// Widens any colour type to 16-bit RGBA so that files of different formats compare sample by
// sample. The high byte comes first: 0x12, 0xAB becomes 0x12AB. On failure px is left untouched.
bool Decode16(const Bytes& png, Rgba16* out) {
  Bytes raw;
  if (lodepng::decode(raw, out->w, out->h, png, LCT_RGBA, 16) != 0) return false;
  out->px.resize(raw.size() / 2);
  for (size_t i = 0; i < out->px.size(); ++i) out->px[i] = (raw[2 * i] << 8) | raw[2 * i + 1];
  return true;
}

// Checks result against input allowing exactly what the lossy options allow.
void ExpectSameImage(const Bytes& input, const Bytes& result, bool lossy_transparent,
                     bool lossy_8bit, const std::string& what) {
  // A failed ASSERT here returns from this function only; a caller that must stop too has to look
  // at HasFatalFailure.
  Rgba16 a, b;
  ASSERT_TRUE(Decode16(input, &a)) << what;
  ASSERT_TRUE(Decode16(result, &b)) << what << ": result does not decode";
  ASSERT_EQ(a.w, b.w) << what;
  ASSERT_EQ(a.h, b.h) << what;
  // Both images are already widened to 16 bits, so the input's own bit depth has to come from its
  // header.
  lodepng::State st;
  unsigned w, h;
  ASSERT_EQ(lodepng_inspect(&w, &h, &st, input.data(), input.size()), 0u);
  const bool reduce = lossy_8bit && st.info_png.color.bitdepth == 16;
  // Hidden colours of a 16-bit input are free only if it is reduced to 8 bits as well; with
  // lossy_transparent alone they must survive.
  const bool hidden_free = lossy_transparent && (st.info_png.color.bitdepth != 16 || lossy_8bit);
  size_t differing = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      uint16_t want = a.px[i + c];
      // Keeps the high byte and repeats it, as an 8-bit sample looks once widened: 0x12AB gives
      // 0x12, then 0x1212.
      if (reduce) want = (want >> 8) * 257;
      const bool free_colour = hidden_free && c < 3 && a.px[i + 3] == 0;
      if (!free_colour && b.px[i + c] != want) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u) << what;
}

KolvexPNGSettings QuickSettings() {
  KolvexPNGSettings s;
  s.optimal_deflate = false;
  return s;
}

TEST(PngSuite, EveryFileDecodesToTheSameImageOrFails) {
  SKIP_WITHOUT_SUITE(dir);
  const auto files = SuiteFiles(dir);
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    const Bytes input = kolvex_test::ReadFile(dir + "/" + name);
    struct Mode {
      bool lossy_transparent, lossy_8bit;
    };
    for (Mode mode : {Mode{false, false}, Mode{true, true}, Mode{true, false}}) {
      KolvexPNGSettings s = QuickSettings();
      s.lossy_transparent = mode.lossy_transparent;
      s.lossy_8bit = mode.lossy_8bit;
      // The lossy passes check pixels, not the strategy choice: one trial.
      if (mode.lossy_transparent || mode.lossy_8bit) {
        s.auto_choose_filter = false;
        s.filters = {KOLVEX_PNG_FILTER_ZERO};
      }
      Bytes result;
      const KolvexStatus status = KolvexPNGRecompress(input, s, &result);
      const std::string what = name + (mode.lossy_transparent ? " lossy_transparent" : "") +
                               (mode.lossy_8bit ? " lossy_8bit" : "");
      // The suite's names starting with x are its deliberately broken files: they must fail and
      // leave no output.
      if (name[0] == 'x') {
        EXPECT_FALSE(status.ok()) << what;
        EXPECT_TRUE(result.empty()) << what;
        continue;
      }
      ASSERT_TRUE(status.ok()) << what << ": "
                               << lodepng_error_text(static_cast<unsigned>(status.detail()));
      ExpectSameImage(input, result, mode.lossy_transparent, mode.lossy_8bit, what);
      if (HasFatalFailure()) return;
    }
  }
}

// The IDAT contents of a PNG, concatenated.
Bytes IdatStream(const Bytes& png) {
  Bytes out;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint32_t len = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    // The loop condition keeps this subtraction from wrapping, whereas adding a huge len to pos
    // first might overflow.
    if (len > png.size() - pos - 12) break;
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") {
      // The IDAT chunks together hold one zlib stream that may be split at any byte, so the pieces
      // are joined before inflating.
      out.insert(out.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
    }
    pos += 12 + len;
  }
  return out;
}

// Keeps the default optimal_deflate, unlike the tests using QuickSettings, and has zlib inflate
// the stream so that LodePNG is not the only judge of it.
TEST(PngSuite, EngineCompressedResultsInflateWithZlib) {
  SKIP_WITHOUT_SUITE(dir);
  for (const char* name : {"basn2c08.png", "basi3p08.png", "basn6a16.png", "tbrn2c08.png",
                           "basn0g01.png"}) {
    const Bytes input = kolvex_test::ReadFile(dir + "/" + name);
    KolvexPNGSettings s;
    s.iterations_small = 1;
    s.iterations_large = 1;
    Bytes result;
    ASSERT_TRUE(KolvexPNGRecompress(input, s, &result).ok()) << name;
    Bytes inflated;
    std::string error;
    EXPECT_TRUE(kolvex_test::Inflate(IdatStream(result), kolvex_test::Container::kZlib,
                                     &inflated, &error))
        << name << ": " << error;
    ExpectSameImage(input, result, false, false, name);
  }
}

// LodePNG alone lets this file's bad IDAT CRC through.
TEST(PngSuite, BadIdatCrcIsCaught) {
  SKIP_WITHOUT_SUITE(dir);
  const Bytes input = kolvex_test::ReadFile(dir + "/xcsn0g01.png");
  EXPECT_EQ(KolvexPNGVerifyChunkCrcs(input), 57u);
  Bytes result;
  EXPECT_EQ(KolvexPNGRecompress(input, QuickSettings(), &result), KolvexPNGCodecStatus(57));
  EXPECT_TRUE(result.empty());
}

// Recomputes the CRC of the chunk that holds offset, walking by the lengths as they now stand. An
// offset inside the signature falls to the first chunk, and damage to a CRC itself is simply
// undone.
void FixCrcAt(Bytes* png, size_t offset) {
  size_t pos = 8;
  while (pos + 12 <= png->size()) {
    const Bytes& p = *png;
    const uint32_t len = (p[pos] << 24) | (p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3];
    // A damaged length can reach past the end; then there is no place for a CRC and the file stays
    // as it is.
    if (len > p.size() - pos - 12) return;
    if (offset < pos + 12 + len) {
      // The CRC covers the four type bytes and the data, but not the length.
      const unsigned crc = lodepng_crc32(p.data() + pos + 4, len + 4);
      for (int i = 0; i < 4; ++i) (*png)[pos + 8 + len + i] = (crc >> (24 - 8 * i)) & 255;
      return;
    }
    pos += 12 + len;
  }
}

// Damaged inputs must give a status or a correct image, never a crash or
// an out-of-bounds read (the sanitizer build watches for those).
TEST(PngSuite, DamagedFilesNeverCrash) {
  SKIP_WITHOUT_SUITE(dir);
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(20160501);
  for (const char* name : {"basn2c08.png", "basi3p02.png", "basi6a16.png", "tbbn3p08.png",
                           "s01i3p01.png"}) {
    const Bytes input = kolvex_test::ReadFile(dir + "/" + name);
    std::vector<Bytes> variants;
    // Gives at most 24 truncated copies, from the empty file up to just short of the whole: 240
    // bytes give steps of 11 and 22 copies.
    for (size_t len = 0; len < input.size(); len += 1 + input.size() / 24) {
      variants.emplace_back(input.begin(), input.begin() + len);
    }
    for (int i = 0; i < 40; ++i) {
      Bytes v = input;
      const size_t at = rng() % v.size();
      v[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
      // Half keep their CRCs right, so the damage reaches the decoder.
      if (i % 2) FixCrcAt(&v, at);
      variants.push_back(v);
    }
    for (const Bytes& v : variants) {
      Bytes result;
      const KolvexStatus status = KolvexPNGRecompress(v, QuickSettings(), &result);
      // A flipped bit may legitimately change the pixels, so a success only has to decode, not
      // match the input.
      if (status.ok()) {
        Rgba16 img;
        EXPECT_TRUE(Decode16(result, &img)) << name;
      } else {
        EXPECT_TRUE(result.empty() || status == KolvexPNGCodecStatus(KOLVEX_PNG_UNUSABLE_INPUT))
            << name;
      }
      // These readers run on each variant whatever the status above, so they also meet files that
      // the optimizer turned down.
      std::vector<std::string> names[3];
      std::vector<Bytes> chunks[3];
      KolvexPNGReadChunks(names, chunks, v);
      Bytes types;
      KolvexPNGFilterTypes(types, v);
      KolvexPNGIsAnimated(v);
    }
  }
}

}  // namespace
