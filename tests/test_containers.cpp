// gzip, zlib and raw framing: exact empty streams, check values, appending,
// and the seams between parts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>

#include "container/gzip_container.h"
#include "api/kolvex_lib.h"
#include "test_support.h"
#include "trace_inflate.h"
#include "container/zlib_container.h"

using kolvex_test::Bytes;
using kolvex_test::Container;

namespace {

// One iteration: these tests are about framing, not compression.
void Append(KolvexOutputType type, const Bytes& in, unsigned char** out, size_t* outsize) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = 1;
  KolvexEncode(&s, type, in.data(), in.size(), out, outsize);
}

Bytes Encode(KolvexOutputType type, const Bytes& in) {
  unsigned char* out = nullptr;
  size_t outsize = 0;
  Append(type, in, &out, &outsize);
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

// The sums work through several bytes at a time: every length around that
// step, at every alignment, and continued over a cut, as zlib sums them.
TEST(Containers, CheckValuesAgreeWithZlib) {
  const Bytes data = kolvex_test::RandomBytes(4096 + 3 + 8, 31);
  for (size_t size : {0, 1, 7, 8, 9, 4096 + 3}) {
    for (size_t offset : {0, 1, 3, 7}) {
      const unsigned char* p = data.data() + offset;
      const uInt n = static_cast<uInt>(size);
      const std::string label = std::to_string(size) + " bytes at " + std::to_string(offset);
      const uint32_t crc = static_cast<uint32_t>(crc32(0, p, n));
      const uint32_t adler = static_cast<uint32_t>(adler32(1, p, n));
      EXPECT_EQ(KolvexCrc32(p, size), crc) << label;
      EXPECT_EQ(KolvexAdler32(p, size), adler) << label;
      const size_t cut = size / 3;
      EXPECT_EQ(KolvexCrc32Update(KolvexCrc32(p, cut), p + cut, size - cut), crc) << label;
      EXPECT_EQ(KolvexAdler32Update(KolvexAdler32(p, cut), p + cut, size - cut), adler) << label;
    }
  }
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

// Every entry appends: a second stream written after a first one in the same
// buffer is the first's bytes followed by its own.
TEST(Containers, AppendToANonEmptyBuffer) {
  const Bytes first = kolvex_test::TextLike(3000, 5);
  const Bytes second = kolvex_test::RandomBytes(700, 6);
  for (KolvexOutputType type : {KOLVEX_FORMAT_GZIP, KOLVEX_FORMAT_ZLIB, KOLVEX_FORMAT_DEFLATE}) {
    unsigned char* out = nullptr;
    size_t outsize = 0;
    Append(type, first, &out, &outsize);
    const size_t firstsize = outsize;
    Append(type, second, &out, &outsize);
    Bytes both(out, out + outsize);
    std::free(out);
    Bytes expected = Encode(type, first);
    ASSERT_EQ(expected.size(), firstsize) << type;
    const Bytes tail = Encode(type, second);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(both == expected) << type;
  }
}

// Inputs of exactly one part, one part plus a byte and one part plus a
// stretch that repeats text from before the seam: only the last block is
// final, a part boundary starts a block, and matches reach back over it.
TEST(Containers, MasterBlockSeams) {
  const Bytes segment = kolvex_test::TextLike(3000, 3);
  for (size_t size : {KOLVEX_PART_SIZE, KOLVEX_PART_SIZE + 1, KOLVEX_PART_SIZE + 2000}) {
    Bytes in(size);
    for (size_t at : {KOLVEX_PART_SIZE - 20000, KOLVEX_PART_SIZE - 1000}) {
      for (size_t i = 0; i < segment.size() && at + i < size; ++i) in[at + i] = segment[i];
    }
    in.back() = 'z';
    const Bytes raw = Encode(KOLVEX_FORMAT_DEFLATE, in);
    kolvex_test::Trace t;
    std::string error;
    ASSERT_TRUE(kolvex_test::TraceInflate(raw, &t, &error)) << size << ": " << error;
    EXPECT_TRUE(t.out == in) << size;
    EXPECT_EQ(t.bytes_used, raw.size()) << size;
    bool starts_at_seam = false;
    for (size_t k = 0; k < t.blocks.size(); ++k) {
      EXPECT_EQ(t.blocks[k].final, k + 1 == t.blocks.size()) << size << " block " << k;
      starts_at_seam |= t.blocks[k].out_start == KOLVEX_PART_SIZE;
    }
    EXPECT_EQ(starts_at_seam, size > KOLVEX_PART_SIZE) << size;
    bool across = false;
    for (const kolvex_test::TraceMatch& m : t.matches) {
      across |= m.pos >= KOLVEX_PART_SIZE && m.pos - m.dist < KOLVEX_PART_SIZE;
    }
    EXPECT_EQ(across, size == KOLVEX_PART_SIZE + 2000) << size;
  }
}

}  // namespace
