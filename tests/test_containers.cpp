#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>

#include "gzip_container.h"
#include "kolvex_lib.h"
#include "test_support.h"
#include "zlib_container.h"

using kolvex_test::Bytes;
using kolvex_test::Container;

namespace {

// One iteration: these tests are about framing, not compression.
Bytes Encode(KolvexOutputType type, const Bytes& in) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = 1;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexEncode(&s, type, in.data(), in.size(), &out, &outsize);
  Bytes result(out, out + outsize);
  std::free(out);
  return result;
}

TEST(Containers, EmptyInputIsByteExact) {
  EXPECT_EQ(Encode(KOLVEX_FORMAT_GZIP, {}),
            (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(KOLVEX_FORMAT_ZLIB, {}), (Bytes{0x78, 0xda, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Encode(KOLVEX_FORMAT_DEFLATE, {}), (Bytes{3, 0}));
}

TEST(Containers, CheckValues) {
  const char* digits = "123456789";
  EXPECT_EQ(KolvexCrc32(reinterpret_cast<const unsigned char*>(digits), 9), 0xCBF43926u);
  Bytes big(16650);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(255 - i % 7);
  EXPECT_EQ(KolvexAdler32(big.data(), big.size()),
            static_cast<uint32_t>(adler32(1, big.data(), static_cast<uInt>(big.size()))));
  EXPECT_EQ(KolvexAdler32(nullptr, 0), 1u);
}

TEST(Containers, RoundTripThroughZlib) {
  const Bytes inputs[] = {Bytes{'a'}, kolvex_test::TextLike(5000, 1),
                          kolvex_test::RandomBytes(20000, 2)};
  for (const Bytes& in : inputs) {
    for (auto [type, container] : {std::pair{KOLVEX_FORMAT_GZIP, Container::kGzip},
                                   std::pair{KOLVEX_FORMAT_ZLIB, Container::kZlib},
                                   std::pair{KOLVEX_FORMAT_DEFLATE, Container::kRaw}}) {
      Bytes back;
      std::string error;
      ASSERT_TRUE(kolvex_test::Inflate(Encode(type, in), container, &back, &error)) << error;
      EXPECT_EQ(back, in);
    }
  }
}

// Inputs of exactly one part and of one part plus a byte: only the last part
// may carry the final flag, and the bit stream runs on across the seam. A
// segment repeated on both sides lets matches reach back over it.
TEST(Containers, MasterBlockSeams) {
  const Bytes segment = kolvex_test::TextLike(3000, 3);
  for (size_t size : {KOLVEX_PART_SIZE, KOLVEX_PART_SIZE + 1}) {
    Bytes in(size);
    for (size_t at : {KOLVEX_PART_SIZE - 20000, KOLVEX_PART_SIZE - 2000}) {
      for (size_t i = 0; i < segment.size() && at + i < size; ++i) in[at + i] = segment[i];
    }
    in.back() = 'z';
    Bytes back;
    std::string error;
    ASSERT_TRUE(kolvex_test::Inflate(Encode(KOLVEX_FORMAT_DEFLATE, in), Container::kRaw, &back,
                                     &error))
        << size << ": " << error;
    EXPECT_TRUE(back == in) << size;
  }
}

}  // namespace
