// Runs the PNG fuzz body over damaged copies of a few suite files with every
// combination of the options it draws.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fuzz_bodies.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

TEST(FuzzInputs, PngRecompressNeverShowsAnotherImage) {
  const std::string dir = kolvex_test::PngSuiteDir();
  if (dir.empty()) GTEST_SKIP() << "NOTE: PNG test suite not found at " KOLVEX_PNGSUITE_DIR;
  const char* files[] = {"basn3p04.png", "tbbn3p08.png", "basi6a16.png", "tp0n2c08.png",
                         "bgai4a08.png", "f02n2c08.png"};
  std::mt19937 rng(7);
  for (const char* name : files) {
    Bytes png = kolvex_test::ReadFile(dir + "/" + name);
    ASSERT_FALSE(png.empty()) << name;
    for (unsigned options = 0; options < 16; ++options) {
      Bytes input = png;
      // About half the runs damage one byte: most damage is caught by the CRC
      // check, the rest must still not crash or change the image.
      if (rng() % 2) input[rng() % input.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
      input.push_back(static_cast<unsigned char>(options));
      KolvexFuzzPNGRecompress(input.data(), input.size());  // aborts on a fault
    }
  }
}

// The chunk body over the fixtures the PNG tests build and damaged copies
// of them, with every insertion plan.
TEST(FuzzInputs, ChunkWalkAndInsertion) {
  // 2x2 grey, stored: two rows of a filter byte and two zero pixels.
  const Bytes ihdr = {0, 0, 0, 2, 0, 0, 0, 2, 8, 0, 0, 0, 0};
  const Bytes idat = {0x78, 1, 1, 6, 0, 0xf9, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 1};
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c : {kolvex_test::PngChunk("IHDR", ihdr), kolvex_test::PngChunk("tEXt", {'a', 0}),
                         kolvex_test::PngChunk("IDAT", idat), kolvex_test::PngChunk("IEND", {})}) {
    png.insert(png.end(), c.begin(), c.end());
  }
  std::mt19937 rng(5);
  for (int plan = 0; plan < 64; ++plan) {
    Bytes input = png;
    if (plan % 3 == 1) input[rng() % input.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    if (plan % 3 == 2) input.resize(rng() % input.size());
    input.push_back(static_cast<unsigned char>(plan * 5));
    input.push_back(static_cast<unsigned char>(plan));
    KolvexFuzzChunks(input.data(), input.size());  // aborts on a fault
  }
}

TEST(FuzzInputs, PngRegressionInputs) {
  kolvex_test::RunRegressionInputs("png", KolvexFuzzPNGRecompress);
  kolvex_test::RunRegressionInputs("chunks", KolvexFuzzChunks);
}

}  // namespace
