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

}  // namespace
