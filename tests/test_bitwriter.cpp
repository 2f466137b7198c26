// The bit writer, the fixed code lengths, stored blocks and the symbol tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "block/deflate.h"
#include "match/symbols.h"
#include "test_support.h"
#include "trace_inflate.h"

using kolvex_test::Bytes;
using kolvex_test::Container;

namespace {

struct Stream : KolvexBitWriter {
  Bytes bytes() const { return Bytes(data(), data() + size()); }
  // An empty non-final fixed-code block: 3 header bits and the 7-bit end code.
  void EmptyFixedBlock() {
    PutBits(0, 1);
    PutBits(1, 2);
    PutCode(0, 7);
  }
};

TEST(BitWriter, BitsFillBytesFromTheLeastSignificantEnd) {
  Stream s;
  s.PutBit(1);
  EXPECT_EQ(s.bytes(), Bytes{0x01});
  EXPECT_EQ(s.bit_position(), 1u);
  for (int i = 0; i < 7; ++i) s.PutBit(0);
  EXPECT_EQ(s.bytes(), Bytes{0x01});
  EXPECT_EQ(s.bit_position(), 0u);
  s.PutBit(1);
  EXPECT_EQ(s.bytes(), (Bytes{0x01, 0x01}));
  EXPECT_EQ(s.bit_position(), 1u);
}

TEST(BitWriter, CodesGoMostSignificantBitFirstAndOtherFieldsLeastFirst) {
  {
    Stream s;
    s.PutCode(1, 7);
    EXPECT_EQ(s.bytes(), Bytes{0x40});
    EXPECT_EQ(s.bit_position(), 7u);
  }
  {
    Stream s;
    s.PutBits(1, 7);
    EXPECT_EQ(s.bytes(), Bytes{0x01});
    EXPECT_EQ(s.bit_position(), 7u);
  }
  // Across byte boundaries: 5 bits 10110 (value 0x0d LSB first), then the
  // code 110 and the 9-bit value 0x1a5.
  Stream s;
  s.PutBits(0x0d, 5);
  s.PutCode(6, 3);
  s.PutBits(0x1a5, 9);
  // Bit stream in order: 1 0 1 1 0 | 1 1 0 | 1 0 1 0 0 1 0 1 1
  EXPECT_EQ(s.bytes(), (Bytes{0x6d, 0xa5, 0x01}));
  EXPECT_EQ(s.bit_position(), 1u);
}

// A run of bits written elsewhere lands where the stream stands, as if put
// one by one: whole bytes, a partial last byte, from every bit position.
TEST(BitWriter, BitsOfABufferContinueTheStream) {
  const Bytes src = kolvex_test::RandomBytes(4, 7);
  for (size_t nbits : {0, 1, 7, 8, 9, 26, 32}) {
    Bytes run(src.begin(), src.begin() + static_cast<long>((nbits + 7) / 8));
    if (nbits % 8 != 0) run.back() &= static_cast<unsigned char>((1u << (nbits % 8)) - 1);
    for (unsigned start = 0; start < 8; ++start) {
      Stream want, got;
      for (Stream* s : {&want, &got}) {
        s->PutBits(0x5, 3);
        s->PutBits(0x3f, start + 5);
      }
      for (size_t i = 0; i < nbits; ++i) {
        want.PutBit((run[i / 8] >> (i % 8)) & 1);
      }
      got.PutBitsOf(run.data(), nbits);
      EXPECT_EQ(got.bytes(), want.bytes()) << nbits << " bits from bit " << start;
      EXPECT_EQ(got.bit_position(), want.bit_position()) << nbits << " bits from bit " << start;
    }
  }
}

// Output made apart from a stream, started at the stream's bit position,
// joins it as if it had been written there, from every bit position.
TEST(BitWriter, ContinuedOutputJoinsWhereTheStreamStands) {
  for (unsigned start = 0; start < 8; ++start) {
    Stream want, got;
    for (Stream* s : {&want, &got}) s->PutBits(0x2d, start + 8);
    Stream apart;
    apart.StartAt(got.bit_position());
    for (Stream* s : {&want, &apart}) {
      s->PutBits(0x1a5, 9);
      s->PutCode(5, 3);
      s->PutBits(0xabcdef, 24);
    }
    EXPECT_EQ(apart.bits(), want.bits() - 8) << start;
    got.Join(apart);
    EXPECT_EQ(got.bytes(), want.bytes()) << start;
    EXPECT_EQ(got.bit_position(), want.bit_position()) << start;
  }
}

// Handed on part by part, a stream keeps only the byte it is filling: the
// bytes handed on and the rest make the same output as kept whole.
TEST(BitWriter, CompleteBytesGoAndTheByteBeingFilledStays) {
  const Bytes src = kolvex_test::RandomBytes(3000, 5);
  Stream whole, parts;
  Bytes handed;
  for (size_t i = 0; i < src.size(); ++i) {
    for (Stream* s : {&whole, &parts}) s->PutBits(src[i], 1 + i % 13);
    if (i % 100 == 99) {
      handed.insert(handed.end(), parts.data(), parts.data() + parts.complete());
      parts.DropComplete();
      EXPECT_EQ(parts.size(), parts.bit_position() == 0 ? 0u : 1u) << i;
      EXPECT_EQ(parts.bit_position(), whole.bit_position()) << i;
    }
  }
  handed.insert(handed.end(), parts.data(), parts.data() + parts.size());
  EXPECT_EQ(handed, whole.bytes());
}

// A caller's buffer is continued where it ends, grown, and handed back with
// everything written after it.
TEST(BitWriter, AdoptedBufferIsContinuedAndReleasedWhole) {
  Stream s;
  auto* start = static_cast<unsigned char*>(std::malloc(3));
  const Bytes prefix = {7, 8, 9};
  std::memcpy(start, prefix.data(), 3);
  s.Adopt(start, 3);
  Bytes want = prefix;
  s.PutBits(0x1234, 16);
  want.insert(want.end(), {0x34, 0x12});
  for (int i = 0; i < 1000; ++i) {
    s.PutByte(static_cast<unsigned char>(i * 7));
    want.push_back(static_cast<unsigned char>(i * 7));
  }
  size_t size = 0;
  unsigned char* out = s.Release(&size);
  EXPECT_EQ(s.size(), 0u);
  const Bytes got(out, out + size);
  std::free(out);
  EXPECT_EQ(got, want);
}

TEST(BitWriter, FixedCodeLengths) {
  unsigned ll[288], d[32];
  KolvexFixedCodeLengths(ll, d);
  for (int i = 0; i < 288; ++i) {
    unsigned want = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    EXPECT_EQ(ll[i], want) << i;
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(d[i], 5u) << i;
}

// Stored blocks start wherever the bit stream stands and realign only after
// their three header bits.
TEST(StoredBlocks, HeaderPaddingAndLengthFields) {
  const Bytes in = {'a', 'b', 'c'};
  const struct {
    int empty_blocks;  // bits before: 10 per empty fixed block
    int final;
    Bytes want;        // bytes the stored block adds after the prefix
  } cases[] = {
      // bitpos 0: a fresh header byte.
      {0, 1, {0x01, 3, 0, 0xfc, 0xff, 'a', 'b', 'c'}},
      {0, 0, {0x00, 3, 0, 0xfc, 0xff, 'a', 'b', 'c'}},
      // bitpos 2 (10 bits before): the header fits in the current byte.
      {1, 1, {3, 0, 0xfc, 0xff, 'a', 'b', 'c'}},
      // bitpos 6 (30 bits before): the second type bit starts a padding byte.
      {3, 1, {0x00, 3, 0, 0xfc, 0xff, 'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    Stream s;
    for (int i = 0; i < c.empty_blocks; ++i) s.EmptyFixedBlock();
    Bytes before = s.bytes();
    unsigned char bp_before = s.bit_position();
    KolvexWriteStoredBlocks(c.final, in.data(), 0, in.size(), &s);
    Bytes all = s.bytes();
    ASSERT_EQ(all.size(), before.size() + c.want.size()) << c.empty_blocks;
    EXPECT_EQ(Bytes(all.begin() + static_cast<long>(before.size()), all.end()), c.want)
        << c.empty_blocks;
    if (bp_before != 0) {
      // The header's first bits land in the last byte of the prefix.
      EXPECT_EQ(all[before.size() - 1], before.back() | (c.final << bp_before));
    }
    EXPECT_EQ(s.bit_position(), 0u);
    if (c.final) {
      Bytes back;
      std::string error;
      ASSERT_TRUE(kolvex_test::Inflate(all, Container::kRaw, &back, &error)) << error;
      EXPECT_EQ(back, in);
    }
  }
}

TEST(StoredBlocks, SplitAt65535BytesWithFinalFlagOnLastOnly) {
  const Bytes in = kolvex_test::RandomBytes(65536 + 10, 7);
  const struct {
    size_t start, end;
    int final;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, 0, 1, {0}},
      {10, 10 + 65535, 1, {65535}},
      {10, 10 + 65536, 1, {65535, 1}},
      {10, 10 + 65536, 0, {65535, 1}},
  };
  for (const auto& c : cases) {
    Stream s;
    KolvexWriteStoredBlocks(c.final, in.data(), c.start, c.end, &s);
    Bytes out = s.bytes();
    size_t at = 0, pos = c.start;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      size_t n = c.sizes[k];
      ASSERT_LE(at + 5 + n, out.size());
      bool last = k + 1 == c.sizes.size();
      EXPECT_EQ(out[at], (c.final && last) ? 1 : 0) << k;
      EXPECT_EQ(out[at + 1] | out[at + 2] << 8, static_cast<int>(n)) << k;
      EXPECT_EQ(out[at + 3] | out[at + 4] << 8, static_cast<int>(~n & 0xffff)) << k;
      EXPECT_TRUE(std::equal(in.begin() + static_cast<long>(pos),
                             in.begin() + static_cast<long>(pos + n),
                             out.begin() + static_cast<long>(at + 5)));
      at += 5 + n;
      pos += n;
    }
    EXPECT_EQ(at, out.size());
    if (c.final) {
      Bytes back;
      std::string error;
      ASSERT_TRUE(kolvex_test::Inflate(out, Container::kRaw, &back, &error)) << error;
      EXPECT_EQ(back, Bytes(in.begin() + static_cast<long>(c.start),
                            in.begin() + static_cast<long>(c.end)));
    }
  }
}

using kolvex_test::kDistBase;
using kolvex_test::kDistExtra;
using kolvex_test::kLengthBase;
using kolvex_test::kLengthExtra;

TEST(SymbolTables, EveryLengthMatchesTheStandardTable) {
  for (int len = 3; len <= 258; ++len) {
    int sym = 28;  // 258 has its own code; 257 stays with 284
    if (len < 258) {
      while (kLengthBase[sym] > len || sym == 28) --sym;
    }
    EXPECT_EQ(KolvexLengthCode(len), 257 + sym) << len;
    EXPECT_EQ(KolvexLengthExtraCount(len), kLengthExtra[sym]) << len;
    EXPECT_EQ(KolvexLengthExtraValue(len), len - kLengthBase[sym]) << len;
    EXPECT_LT(KolvexLengthExtraValue(len), 1 << KolvexLengthExtraCount(len)) << len;
  }
  for (int sym = 257; sym < 257 + 32; ++sym) {
    EXPECT_EQ(KolvexLengthCodeExtraCount(sym), sym <= 285 ? kLengthExtra[sym - 257] : 0) << sym;
  }
  const struct {
    int len, sym, extra, value;
  } edges[] = {
      {3, 257, 0, 0}, {10, 264, 0, 0}, {11, 265, 1, 0}, {257, 284, 5, 30}, {258, 285, 0, 0}};
  for (const auto& e : edges) {
    EXPECT_EQ(KolvexLengthCode(e.len), e.sym) << e.len;
    EXPECT_EQ(KolvexLengthExtraCount(e.len), e.extra) << e.len;
    EXPECT_EQ(KolvexLengthExtraValue(e.len), e.value) << e.len;
  }
}

TEST(SymbolTables, EveryDistanceMatchesTheStandardTable) {
  int sym = 0;
  for (int dist = 1; dist <= 32768; ++dist) {
    while (sym + 1 < 30 && kDistBase[sym + 1] <= dist) ++sym;
    ASSERT_EQ(KolvexDistCode(dist), sym) << dist;
    ASSERT_EQ(KolvexDistExtraCount(dist), kDistExtra[sym]) << dist;
    ASSERT_EQ(KolvexDistExtraValue(dist), dist - kDistBase[sym]) << dist;
  }
  for (int s = 0; s < 32; ++s) {
    EXPECT_EQ(KolvexDistCodeExtraCount(s), s < 30 ? kDistExtra[s] : 0) << s;
  }
  const struct {
    int dist, sym, extra, value;
  } edges[] = {
      {4, 3, 0, 0}, {5, 4, 1, 0}, {24576, 28, 13, 8191}, {24577, 29, 13, 0}, {32768, 29, 13, 8191}};
  for (const auto& e : edges) {
    EXPECT_EQ(KolvexDistCode(e.dist), e.sym) << e.dist;
    EXPECT_EQ(KolvexDistExtraCount(e.dist), e.extra) << e.dist;
    EXPECT_EQ(KolvexDistExtraValue(e.dist), e.value) << e.dist;
  }
}

}  // namespace
