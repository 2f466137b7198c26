// Pinned outputs: the same input and options must always give the same
// bytes, so any change to the parse, the costs or the block choice that
// moves a single bit shows up here (update the pins only for a deliberate
// change of the output).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "api/kolvex_lib.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

Bytes Mixed() {
  // Text, a run, binary noise and a repeat of the text far back.
  Bytes b = kolvex_test::TextLike(6000, 7);
  b.insert(b.end(), 3000, 'z');
  Bytes noise = kolvex_test::RandomBytes(2000, 8);
  b.insert(b.end(), noise.begin(), noise.end());
  Bytes again = kolvex_test::TextLike(6000, 7);
  b.insert(b.end(), again.begin(), again.begin() + 4000);
  return b;
}

// Text around noise: the blocks the splitter weighs are small enough that
// pricing the fixed code, or not, moves the split.
Bytes TextAroundNoise(size_t n) {
  Bytes b = kolvex_test::TextLike(n, 2);
  Bytes noise = kolvex_test::RandomBytes(n / 3, 2);
  b.insert(b.begin() + static_cast<long>(n / 2), noise.begin(), noise.end());
  return b;
}

Bytes Ramp() {
  Bytes b(12000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * i / 7) & 0xff);
  return b;
}

struct Golden {
  const char* name;
  Bytes input;
  int iterations;
  size_t size;
  uint32_t crc;
};

TEST(Golden, RawDeflateIsByteExact) {
  const Golden cases[] = {
      {"text", kolvex_test::TextLike(20000, 3), 15, 3956, 0x7f2e07fe},
      {"mixed", Mixed(), 15, 3509, 0x0dc6887c},
      {"ramp", Ramp(), 5, 960, 0x37078092},
      {"text around noise", TextAroundNoise(2500), 5, 1540, 0xd0262a8e},
      {"short text around noise", TextAroundNoise(1200), 5, 805, 0x6601d74f},
      {"random", kolvex_test::RandomBytes(3000, 9), 15, 3005, 0x1d22566c},
  };
  for (const Golden& c : cases) {
    KolvexSettings s;
    KolvexInitSettings(&s);
    s.iterations = c.iterations;
    unsigned char* out = nullptr;
    size_t outsize = 0;
    KolvexEncode(&s, KOLVEX_FORMAT_DEFLATE, c.input.data(), c.input.size(), &out, &outsize);
    uint32_t crc = static_cast<uint32_t>(crc32(0, out, static_cast<uInt>(outsize)));
    Bytes compressed(out, out + outsize);
    std::free(out);
    EXPECT_EQ(outsize, c.size) << c.name;
    EXPECT_EQ(crc, c.crc) << c.name;
    Bytes back;
    std::string error;
    ASSERT_TRUE(kolvex_test::Inflate(compressed, kolvex_test::Container::kRaw, &back, &error))
        << c.name << ": " << error;
    EXPECT_EQ(back, c.input) << c.name;
  }
}

}  // namespace
