// The dynamic block header: count smoothing, the second distance code, and
// headers whose size matches what is written and which decode back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "block/deflate.h"
#include "trace_inflate.h"

namespace {

using Counts = std::vector<size_t>;
using Lengths = std::vector<unsigned>;

// The header sends the code-length lengths in this order, and those past hclen + 4 are not sent
// and count as zero. Symbol 1 sits at index 17, so using it costs 18 sent lengths.
constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

Counts Smooth(Counts counts) {
  KolvexSmoothCountsForRuns(counts.data(), counts.size());
  return counts;
}

TEST(SmoothCounts, Examples) {
  struct Case {
    Counts in, out;
  };
  // In the case ending in 1s, the last 7 joins the four 1s: 11 over five counts is 2.2, and all
  // five become 2. Zeros between larger counts stay zero in the third case but are filled in the
  // fourth.
  const Case cases[] = {
      {{1, 2, 1, 2, 1, 2, 1, 2}, {2, 2, 2, 2, 2, 2, 2, 2}},
      {{10, 11, 9, 10, 12, 10}, {10, 10, 10, 10, 10, 10}},
      {{5, 0, 0, 0, 5}, {5, 0, 0, 0, 5}},
      {{1, 0, 1, 0, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}},
      {{7, 7, 7, 7, 7, 7, 7, 1, 1, 1, 1}, {7, 7, 7, 7, 7, 7, 2, 2, 2, 2, 2}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      // Fewer than four similar counts stay as they are.
      {{3, 4, 3, 20, 40}, {3, 4, 3, 20, 40}},
  };
  for (const Case& c : cases) EXPECT_EQ(Smooth(c.in), c.out);
}

// The smoothing as first written, position by position: long runs marked in
// a pass of their own, then every position checked against its stride.
Counts PlainSmooth(Counts counts) {
  size_t length = counts.size();
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return counts;
  std::vector<bool> in_long_run(length, false);
  size_t value = counts[0], run = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && counts[i] == value) {
      ++run;
      continue;
    }
    if ((value == 0 && run >= 5) || (value != 0 && run >= 7)) {
      for (size_t k = i - run; k < i; ++k) in_long_run[k] = true;
    }
    run = 1;
    if (i < length) value = counts[i];
  }
  size_t stride = 0, sum = 0, limit = counts[0];
  for (size_t i = 0; i <= length; ++i) {
    const bool ends = i == length || in_long_run[i] ||
                      (counts[i] > limit ? counts[i] - limit : limit - counts[i]) >= 4;
    if (ends) {
      if (stride >= 4 || (stride == 3 && sum == 0)) {
        const size_t v = sum == 0 ? 0 : std::max<size_t>(1, (sum + stride / 2) / stride);
        for (size_t k = i - stride; k < i; ++k) counts[k] = v;
      }
      stride = 0;
      sum = 0;
      if (i + 3 < length) {
        limit = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
      } else {
        limit = i < length ? counts[i] : 0;
      }
    }
    ++stride;
    if (i < length) sum += counts[i];
  }
  return counts;
}

// Counts of small files, real blocks and noise, by kind (0 to 3).
Counts VariedCounts(std::mt19937& rng, size_t n, int kind) {
  Counts c(n, 0);
  for (size_t& x : c) {
    if (kind == 0) x = rng() % 3 == 0 ? rng() % 6 : 0;       // a small file's sparse counts
    if (kind == 1) x = rng() % 8 < 5 ? 0 : 1 + rng() % 3;    // short runs of zeros and ones
    if (kind == 2) x = rng() % 200;                          // a large block's counts
    if (kind == 3) x = (rng() % 4 == 0) ? rng() % 10 : 4;    // long runs of one value
  }
  return c;
}

// Runs just under, at and over the long lengths, at the start, the end and
// between strides, and counts of small files, real blocks and noise.
TEST(SmoothCounts, SameAsPositionByPosition) {
  std::vector<Counts> cases = {
      {0, 0, 0, 0, 0, 1, 2, 1, 2},
      {0, 0, 0, 0, 1, 2, 1, 2, 1},
      {3, 3, 3, 3, 3, 3, 3, 4, 3, 4, 3, 4},
      {3, 3, 3, 3, 3, 3, 4, 3, 4, 3, 4},
      {1, 2, 1, 2, 9, 9, 9, 9, 9, 9, 9, 9, 2, 1, 2, 1},
      {1, 2, 1, 0, 0, 0, 0, 0, 1, 2, 1, 2, 0, 0, 0, 0, 0},
      {5, 5, 5, 5, 5, 5, 5},
      {0, 0, 0, 0, 0, 0, 7},
      {2, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 3, 2, 0},
  };
  std::mt19937 rng(11);
  for (int v = 0; v < 300; ++v) cases.push_back(VariedCounts(rng, v % 3 == 0 ? 32 : 288, v % 4));
  for (const Counts& c : cases) ASSERT_EQ(Smooth(c), PlainSmooth(c)) << ::testing::PrintToString(c);
}

// Counts changed a step at a time, as a range's counts change when one of
// its ends moves: smoothed again around the changes, they smooth as a whole
// would, and nothing outside the range given as changed moves.
TEST(SmoothCounts, ChangedCountsSmoothAgainAsAWhole) {
  std::mt19937 rng(12);
  for (int v = 0; v < 200; ++v) {
    const size_t n = v % 3 == 0 ? 32 : 288;
    Counts counts = VariedCounts(rng, n, v % 4);
    if (v % 5 == 0) counts.assign(n, 0);
    KolvexSmoothedCounts s;
    KolvexSmoothedSet(counts.data(), n, &s);
    Counts before(s.smoothed, s.smoothed + n);
    ASSERT_EQ(before, PlainSmooth(counts));
    for (int step = 0; step < 60; ++step) {
      // Anywhere, and often near the end, where the length changes.
      const size_t changes = 1 + rng() % 3;
      for (size_t k = 0; k < changes; ++k) {
        const size_t at = rng() % 4 == 0 ? n - 1 - rng() % 8 : rng() % n;
        const bool up = counts[at] == 0 || rng() % 2 == 0;
        counts[at] += up ? 1 : -1;
        KolvexSmoothedChange(at, up, &s);
      }
      size_t lo, hi;
      KolvexSmoothedUpdate(&s, &lo, &hi);
      const Counts after(s.smoothed, s.smoothed + n);
      ASSERT_EQ(after, PlainSmooth(counts)) << "case " << v << " step " << step;
      for (size_t i = 0; i < n; ++i) {
        if (i < lo || i >= hi) {
          ASSERT_EQ(after[i], before[i]) << "case " << v << " at " << i;
        }
      }
      before = after;
    }
  }
}

TEST(EnsureTwoDistanceCodes, Cases) {
  struct Case {
    std::vector<std::pair<int, unsigned>> set;  // index, length
    std::vector<std::pair<int, unsigned>> expect;
  };
  const Case cases[] = {
      {{}, {{0, 1}, {1, 1}}},
      {{{0, 1}}, {{0, 1}, {1, 1}}},
      {{{7, 1}}, {{0, 1}, {7, 1}}},
      {{{3, 1}, {9, 1}}, {{3, 1}, {9, 1}}},
      // Only 0..29 count: a stray length at 30 does not make a second code.
      {{{30, 1}, {5, 1}}, {{0, 1}, {5, 1}, {30, 1}}},
  };
  // All 32 entries are compared, so a change to any length outside the expected pairs also fails.
  for (const Case& c : cases) {
    Lengths d(32, 0), expect(32, 0);
    for (auto [i, l] : c.set) d[i] = l;
    for (auto [i, l] : c.expect) expect[i] = l;
    KolvexEnsureTwoDistanceCodes(d.data());
    EXPECT_EQ(d, expect);
  }
}

// A reader for the header that a writer produced, independent of the sizing
// code and of the engine's canonical codes: it returns the run-length symbols
// sent and the lengths they decode to.
struct ParsedHeader {
  // Raw field values: the header stores the counts less 257, 1 and 4.
  unsigned hlit = 0, hdist = 0, hclen = 0;
  // The extra value is the bits as read, not the repeat count: {18, 127} stands for 127 + 11 = 138
  // zeros.
  std::vector<std::pair<unsigned, unsigned>> symbols;  // symbol, extra value
  Lengths lengths;                                     // ll then distance lengths
  size_t bits = 0;
};

// Takes bits from the lowest of each byte upwards. There is no end check, so the caller must
// supply enough bytes.
class BitReader {
 public:
  BitReader(const unsigned char* data, size_t start_bit) : data_(data), pos_(start_bit) {}
  unsigned Bits(unsigned n) {
    unsigned v = 0;
    // The first bit read is the lowest of the value: 1, 1, 0 gives 3.
    for (unsigned i = 0; i < n; ++i) v |= Bit() << i;
    return v;
  }
  unsigned Bit() {
    unsigned b = (data_[pos_ / 8] >> (pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  size_t pos() const { return pos_; }

 private:
  const unsigned char* data_;
  size_t pos_;
};

ParsedHeader ParseHeader(const unsigned char* data, size_t start_bit) {
  ParsedHeader h;
  BitReader r(data, start_bit);
  h.hlit = r.Bits(5);
  h.hdist = r.Bits(5);
  h.hclen = r.Bits(4);
  unsigned cl_lengths[19] = {};
  for (unsigned i = 0; i < h.hclen + 4; ++i) cl_lengths[kOrder[i]] = r.Bits(3);
  const Lengths cl_codes = kolvex_test::CanonicalCodes(Lengths(cl_lengths, cl_lengths + 19));
  // Literal and distance lengths form one sequence, so a repeat may run across the border between
  // them.
  size_t total = h.hlit + 257 + h.hdist + 1;
  while (h.lengths.size() < total) {
    unsigned code = 0, len = 0;
    int sym = -1;
    while (sym < 0) {
      // Huffman codes arrive highest bit first, the reverse of Bits(): 1 then 0 is code 2 of
      // length 2.
      code = (code << 1) | r.Bit();
      ++len;
      // Code-length lengths are 3-bit fields, so no code is longer than 7 bits.
      if (len > 7) {
        ADD_FAILURE() << "undecodable code-length symbol";
        return h;
      }
      for (int s = 0; s < 19; ++s) {
        // Unused symbols have length 0 and cannot match, since len is at least 1 here.
        if (cl_lengths[s] == len && cl_codes[s] == code) sym = s;
      }
    }
    unsigned extra = 0;
    if (sym < 16) {
      h.lengths.push_back(static_cast<unsigned>(sym));
    } else if (sym == 16) {
      extra = r.Bits(2);
      if (h.lengths.empty()) {
        ADD_FAILURE() << "repeat with nothing before it";
        return h;
      }
      unsigned prev = h.lengths.back();
      // Symbol 16 repeats the previous length 3 to 6 times. A repeat may carry the list past
      // total, which ends the loop with too many lengths for the caller to detect.
      h.lengths.insert(h.lengths.end(), extra + 3, prev);
    } else if (sym == 17) {
      extra = r.Bits(3);
      h.lengths.insert(h.lengths.end(), extra + 3, 0u);
    } else {
      extra = r.Bits(7);
      h.lengths.insert(h.lengths.end(), extra + 11, 0u);
    }
    h.symbols.push_back({static_cast<unsigned>(sym), extra});
  }
  h.bits = r.pos() - start_bit;
  return h;
}

struct Written {
  std::vector<unsigned char> bytes;  // with zero slack after the header
  size_t bits;                       // header bits written
};

// Writes the header after start_bp zero bits, so it also begins mid-byte.
Written WriteHeader(const Lengths& ll, const Lengths& d, int combination, unsigned char start_bp) {
  KolvexBitWriter out;
  out.PutBits(0, start_bp);
  KolvexWriteDynamicHeader(ll.data(), d.data(), KolvexRunCodes::Numbered(combination), &out);
  Written w{std::vector<unsigned char>(out.data(), out.data() + out.size()), 0};
  w.bits = out.bits() - start_bp;
  w.bytes.resize(w.bytes.size() + 64, 0);
  return w;
}

size_t WrittenBits(const Lengths& ll, const Lengths& d, int combination, unsigned char start_bp) {
  return WriteHeader(ll, d, combination, start_bp).bits;
}

size_t HeaderBits(const Lengths& ll, const Lengths& d, int combination) {
  return KolvexDynamicHeaderBits(ll.data(), d.data(), KolvexRunCodes::Numbered(combination));
}

ParsedHeader WriteAndParse(const Lengths& ll, const Lengths& d, int combination,
                           unsigned char start_bp = 0) {
  Written w = WriteHeader(ll, d, combination, start_bp);
  return ParseHeader(w.bytes.data(), start_bp);
}

TEST(DynamicHeader, OneLiteralBlock) {
  Lengths ll(288, 0), d(32, 0);
  ll[97] = 1;
  ll[256] = 1;
  d[0] = 1;
  d[1] = 1;
  const size_t sizes[8] = {327, 208, 176, 176, 96, 96, 96, 96};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(HeaderBits(ll, d, c), sizes[c]) << "combination " << c;
    EXPECT_EQ(WrittenBits(ll, d, c, 0), sizes[c]) << "combination " << c;
  }
  KolvexRunCodes codes;
  EXPECT_EQ(KolvexBestDynamicHeader(ll.data(), d.data(), &codes), 96u);
  EXPECT_EQ(codes.number(), 4);

  ParsedHeader h = WriteAndParse(ll, d, 4);
  EXPECT_EQ(h.hlit, 0u);
  EXPECT_EQ(h.hdist, 1u);
  EXPECT_EQ(h.hclen, 14u);
  const std::vector<std::pair<unsigned, unsigned>> sequence = {
      {18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}, {1, 0}};
  EXPECT_EQ(h.symbols, sequence);
}

// Lengths whose only run is `run` zeros starting at literal 10; the values
// around it alternate so that nothing else forms a run.
Lengths WithZeroRun(size_t run) {
  Lengths ll(288, 0);
  for (size_t i = 0; i < 286; ++i) ll[i] = 5 + i % 2;
  for (size_t i = 10; i < 10 + run; ++i) ll[i] = 0;
  return ll;
}

TEST(DynamicHeader, RunCodings) {
  using Seq = std::vector<std::pair<unsigned, unsigned>>;
  struct Case {
    size_t zeros;
    int combination;
    Seq expected;  // the symbols that code the run
  };
  // Symbol 16 needs a length to copy, so 10 zeros become one plain zero and repeats of 6 and 3. Of
  // 140 zeros, symbol 18 takes 138, and the 2 left are below the minimum of 3 for symbol 17.
  const Case cases[] = {
      {3, 4, {{0, 0}, {0, 0}, {0, 0}}},
      {3, 2, {{17, 0}}},
      {10, 1, {{0, 0}, {16, 3}, {16, 0}}},
      {140, 7, {{18, 127}, {0, 0}, {0, 0}}},
      {141, 7, {{18, 127}, {17, 0}}},
      {11, 6, {{18, 0}}},
      {13, 2, {{17, 7}, {17, 0}}},
  };
  Lengths d(32, 0);
  d[0] = d[1] = 1;
  for (const Case& c : cases) {
    Lengths ll = WithZeroRun(c.zeros);
    ParsedHeader h = WriteAndParse(ll, d, c.combination);
    ASSERT_GE(h.symbols.size(), 10 + c.expected.size());
    // Literals 0 to 9 alternate between 5 and 6 and take one symbol each, so the run's coding
    // starts at symbol 10.
    Seq run(h.symbols.begin() + 10, h.symbols.begin() + 10 + static_cast<long>(c.expected.size()));
    EXPECT_EQ(run, c.expected) << c.zeros << " zeros, combination " << c.combination;
    // The next symbol must be the first length after the run, which shows that the coding covers
    // no more and no fewer zeros: after 3 zeros, literal 13 has length 6.
    EXPECT_EQ(h.symbols[10 + c.expected.size()].first, 5 + (10 + c.zeros) % 2);
  }
}

TEST(DynamicHeader, WrittenLengthEqualsSizeAndDecodesBack) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 150; ++iter) {
    Lengths ll(288, 0), d(32, 0);
    int style = iter % 4;
    for (size_t i = 0; i < 286; ++i) {
      unsigned r = rng() % 100;
      if (style == 0) ll[i] = 1 + rng() % 15;                       // dense, no runs
      if (style == 1) ll[i] = r < 60 ? 0 : 1 + rng() % 15;          // sparse
      if (style == 2) ll[i] = r < 90 && i ? ll[i - 1] : rng() % 16;  // long runs
      if (style == 3) ll[i] = i < 256 && r < 95 ? 8 : (r < 50 ? 0 : 7);
    }
    if (rng() % 3 == 0) {
      size_t cut = 257 + rng() % 29;  // trailing zeros shorten HLIT
      for (size_t i = cut; i < 288; ++i) ll[i] = 0;
    }
    for (size_t i = 0; i < 30; ++i) {
      if (rng() % 3) d[i] = rng() % 2 ? d[i ? i - 1 : 0] : rng() % 16;
    }
    unsigned char start_bp = static_cast<unsigned char>(rng() % 8);
    size_t smallest = SIZE_MAX;
    int first_smallest = 0;
    for (int c = 0; c < 8; ++c) {
      size_t predicted = HeaderBits(ll, d, c);
      if (predicted < smallest) {
        smallest = predicted;
        first_smallest = c;
      }
      EXPECT_EQ(WrittenBits(ll, d, c, start_bp), predicted);
      ParsedHeader h = WriteAndParse(ll, d, c, start_bp);
      EXPECT_EQ(h.bits, predicted);
      ASSERT_EQ(h.lengths.size(), h.hlit + 257 + h.hdist + 1);
      Lengths sent_ll(h.lengths.begin(), h.lengths.begin() + h.hlit + 257);
      Lengths sent_d(h.lengths.begin() + h.hlit + 257, h.lengths.end());
      sent_ll.resize(288, 0);
      sent_d.resize(32, 0);
      EXPECT_EQ(sent_ll, ll);
      EXPECT_EQ(sent_d, d);
    }
    // The best choice is the smallest, the lowest numbered of those that tie.
    KolvexRunCodes codes;
    EXPECT_EQ(KolvexBestDynamicHeader(ll.data(), d.data(), &codes), smallest);
    EXPECT_EQ(codes.number(), first_smallest);
  }
}

}  // namespace
