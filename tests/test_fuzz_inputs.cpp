// Runs the deflate fuzz body over fixed inputs, so that every test run covers
// its settings space (containers, iteration counts, splitting, block limits,
// the best mode).
#include <gtest/gtest.h>

#include <random>

#include "fuzz_bodies.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

// Inputs shaped like what compressors meet: text, runs, noise, short
// repeats far apart, and mixtures of them.
Bytes Shaped(std::mt19937* rng, size_t size) {
  Bytes b;
  while (b.size() < size) {
    size_t piece = 1 + (*rng)() % 600;
    switch ((*rng)() % 4) {
      case 0: {
        Bytes t = kolvex_test::TextLike(piece, (*rng)());
        b.insert(b.end(), t.begin(), t.end());
        break;
      }
      case 1:
        b.insert(b.end(), piece, static_cast<unsigned char>((*rng)()));
        break;
      case 2: {
        Bytes r = kolvex_test::RandomBytes(piece % 64, (*rng)());
        b.insert(b.end(), r.begin(), r.end());
        break;
      }
      default:
        if (!b.empty()) {
          size_t from = (*rng)() % b.size();
          for (size_t i = 0; i < piece && b.size() < size + 600; ++i) b.push_back(b[from + i]);
        }
    }
  }
  b.resize(size);
  return b;
}

TEST(FuzzInputs, DeflateRoundTripOverDrawnSettings) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 32; ++round) {
    size_t size = round < 8 ? static_cast<size_t>(round) : 8 + rng() % 4000;
    Bytes input = {static_cast<unsigned char>(round), static_cast<unsigned char>(rng()),
                   static_cast<unsigned char>(rng())};
    Bytes body = Shaped(&rng, size);
    input.insert(input.end(), body.begin(), body.end());
    KolvexFuzzDeflateRoundTrip(input.data(), input.size());  // aborts on a mismatch
  }
}

// The fast engine bodies over drawn bytes: code lengths for every limit
// and many symbol counts, and headers for raw and block-like lengths.
TEST(FuzzInputs, CodeLengthsAndHeadersOverDrawnInputs) {
  std::mt19937 rng(1222);
  for (int round = 0; round < 200; ++round) {
    Bytes input = kolvex_test::RandomBytes(2 + rng() % 400, rng());
    KolvexFuzzCodeLengths(input.data(), input.size());
    KolvexFuzzDynamicHeader(input.data(), input.size());
  }
}

// Inputs the fuzzers once failed on, kept in tests/fuzz/regress/<target>/.
TEST(FuzzInputs, EngineRegressionInputs) {
  kolvex_test::RunRegressionInputs("deflate", KolvexFuzzDeflateRoundTrip);
  kolvex_test::RunRegressionInputs("codelengths", KolvexFuzzCodeLengths);
  kolvex_test::RunRegressionInputs("header", KolvexFuzzDynamicHeader);
}

}  // namespace
