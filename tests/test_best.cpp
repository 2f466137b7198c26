// The --best mode of the engine: never larger than the default, a stream
// zlib reads, the same bytes every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/kolvex_lib.h"
#include "block/dynamic_header.h"
#include "block/tree.h"
#include "driver/best_code.h"
#include "sys/task_pool.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Container;

namespace {

Bytes Encode(int best, int iterations, KolvexOutputType type, const Bytes& in,
             KolvexTaskPool* pool = nullptr, int best_starts = 4) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = iterations;
  s.best = best;
  s.best_starts = best_starts;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexEncode(&s, type, in.data(), in.size(), &out, &outsize, pool);
  Bytes result(out, out + outsize);
  std::free(out);
  return result;
}

// Runs of one byte, each a few hundred bytes long.
Bytes Runs(size_t n) {
  Bytes b(n);
  // The value changes every 300 bytes and cycles through 0 to 6, so the whole pattern repeats
  // after 2100 bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i / 300) % 7);
  return b;
}

// Text with a change of vocabulary halfway, where separate codes pay.
Bytes TwoHalves(size_t n) {
  Bytes b = kolvex_test::TextLike(n / 2, 5);
  Bytes binary = kolvex_test::RandomBytes(n / 2, 6);
  // Leaves 16 byte values, so a code made for this half alone needs about 4 bits a literal.
  for (unsigned char& c : binary) c &= 0x0f;
  b.insert(b.end(), binary.begin(), binary.end());
  return b;
}

// Bytes drawn evenly from a small alphabet (hex digits, DNA bases), where
// literals are cheap and short matches are not.
Bytes SmallAlphabet(size_t n, const char* alphabet, unsigned seed) {
  const Bytes r = kolvex_test::RandomBytes(n, seed);
  const size_t k = std::strlen(alphabet);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(alphabet[r[i] % k]);
  return b;
}

// Fixed 20-byte records: a counter, a timestamp growing by small steps, a
// few types, constant padding.
Bytes Records(size_t n, unsigned seed) {
  const Bytes r = kolvex_test::RandomBytes(n / 20 + 1, seed);
  Bytes b;
  uint32_t t = 1700000000;
  for (uint32_t i = 0; b.size() < n; ++i) {
    t += 1 + r[i] % 3;
    const uint32_t fields[5] = {i, t, 1u + r[i] % 4, 0xffff0000u, 0};
    for (uint32_t f : fields) {
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(f >> (8 * k)));
    }
  }
  b.resize(n);
  return b;
}

struct Case {
  const char* name;
  Bytes in;
};

std::vector<Case> Cases() {
  return {
      {"empty", {}},
      {"one byte", {'x'}},
      {"text", kolvex_test::TextLike(6000, 1)},
      {"short text", kolvex_test::TextLike(1500, 4)},
      {"random", kolvex_test::RandomBytes(3000, 2)},
      {"runs", Runs(9000)},
      {"text then binary", TwoHalves(12000)},
      {"hex digits", SmallAlphabet(7000, "0123456789abcdef", 7)},
      {"bases", SmallAlphabet(9000, "ACGT", 8)},
      {"records", Records(8000, 9)},
  };
}

const std::pair<KolvexOutputType, Container> kFormats[] = {
    {KOLVEX_FORMAT_GZIP, Container::kGzip},
    {KOLVEX_FORMAT_ZLIB, Container::kZlib},
    {KOLVEX_FORMAT_DEFLATE, Container::kRaw},
};

void ExpectInflatesTo(const Bytes& compressed, Container container, const Bytes& in,
                      const char* what) {
  Bytes back;
  std::string error;
  // ASSERT_TRUE leaves only this helper, so a caller's loop goes on to its next case after a
  // failure.
  ASSERT_TRUE(kolvex_test::Inflate(compressed, container, &back, &error)) << what << ": " << error;
  EXPECT_TRUE(back == in) << what;
}

TEST(Best, NeverLargerAndInflates) {
  for (const Case& c : Cases()) {
    const Bytes best = Encode(1, 2, KOLVEX_FORMAT_DEFLATE, c.in);
    // Both sides use the same iteration count, so only the best setting can make the difference.
    EXPECT_LE(best.size(), Encode(0, 2, KOLVEX_FORMAT_DEFLATE, c.in).size()) << c.name;
    ExpectInflatesTo(best, Container::kRaw, c.in, c.name);
  }
}

TEST(Best, ContainersRepeatedRunsAndThreads) {
  const Bytes in = TwoHalves(6000);
  KolvexTaskPool pool(3);
  for (auto [type, container] : kFormats) {
    const Bytes best = Encode(1, 1, type, in);
    EXPECT_LE(best.size(), Encode(0, 1, type, in).size());
    ExpectInflatesTo(best, container, in, "two halves");
    EXPECT_TRUE(Encode(1, 1, type, in) == best);
    // The pool may change how the work is shared out but not a single output byte.
    EXPECT_TRUE(Encode(1, 1, type, in, &pool) == best);
  }
}

TEST(Best, SameBytesOnEveryThreadCount) {
  const unsigned all = std::max(2u, std::thread::hardware_concurrency());
  for (const Case& c : Cases()) {
    const Bytes one = Encode(1, 1, KOLVEX_FORMAT_DEFLATE, c.in);
    for (unsigned threads : {2u, all}) {
      KolvexTaskPool pool(threads);
      EXPECT_TRUE(Encode(1, 1, KOLVEX_FORMAT_DEFLATE, c.in, &pool) == one)
          << c.name << ", " << threads << " threads";
    }
  }
}

// Random bases cost 2.25 bits each as literals under a code of their own
// (three codes of two bits, one of three); only a parse priced with that
// code finds the matches that take them below it.
TEST(Best, SmallAlphabetBelowItsLiteralCode) {
  const Bytes in = SmallAlphabet(20000, "ACGT", 3);
  const Bytes best = Encode(1, 2, KOLVEX_FORMAT_DEFLATE, in);
  EXPECT_LT(best.size(), in.size() * 22 / 80);
  ExpectInflatesTo(best, Container::kRaw, in, "bases");
}

// The refined candidate must actually be taken where it is smaller, or the
// mode would only ever return the default.
TEST(Best, RefinementWinsOnMixedInput) {
  const Bytes in = TwoHalves(12000);
  EXPECT_LT(Encode(1, 1, KOLVEX_FORMAT_DEFLATE, in).size(),
            Encode(0, 1, KOLVEX_FORMAT_DEFLATE, in).size());
}

// Each further start of a small part adds one refined candidate: the
// chooser must keep the smallest, so the output never grows with the starts,
// and on this text a later start finds a smaller one.
TEST(Best, MoreStartsNeverLarger) {
  const Bytes in = kolvex_test::TextLike(2500, 1);
  size_t previous = 0;
  bool fell = false;
  for (int starts = 1; starts <= 4; ++starts) {
    const Bytes best = Encode(1, 1, KOLVEX_FORMAT_DEFLATE, in, nullptr, starts);
    ExpectInflatesTo(best, Container::kRaw, in, "text");
    if (starts > 1) {
      EXPECT_LE(best.size(), previous) << starts << " starts";
      fell = fell || best.size() < previous;
    }
    previous = best.size();
  }
  EXPECT_TRUE(fell);
}

size_t HeaderAndData(const size_t* ll_counts, const size_t* d_counts, const unsigned* ll,
                     const unsigned* d) {
  KolvexRunCodes codes;
  size_t bits = KolvexBestDynamicHeader(ll, d, &codes);
  for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) bits += ll_counts[i] * ll[i];
  for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) bits += d_counts[i] * d[i];
  return bits;
}

// A small block's code traded against its header: from lengths as the
// smoothing for runs gives them (letters of a text, some unused, a few
// matches), still a complete code that covers every symbol used and that a
// header can send, and smaller by the bits said.
TEST(Best, CodeTradedForItsHeader) {
  for (unsigned seed : {5u, 23u}) {
    const Bytes r = kolvex_test::RandomBytes(26, seed);
    size_t ll_counts[KOLVEX_LL_SYMBOLS] = {};
    size_t d_counts[KOLVEX_D_SYMBOLS] = {};
    for (int i = 0; i < 26; ++i) ll_counts['a' + i] = r[i] % 5 == 0 ? 0 : 1 + 120 / (1 + r[i] % 17);
    ll_counts[' '] = 90;
    ll_counts[256] = 1;
    ll_counts[257] = 3;  // length 3 at distance 1
    d_counts[0] = 3;
    size_t smoothed[KOLVEX_LL_SYMBOLS];
    std::copy(ll_counts, ll_counts + KOLVEX_LL_SYMBOLS, smoothed);
    KolvexSmoothCountsForRuns(smoothed, KOLVEX_LL_SYMBOLS);
    unsigned ll[KOLVEX_LL_SYMBOLS];
    unsigned d[KOLVEX_D_SYMBOLS];
    KolvexCodeLengthsFromCounts(smoothed, KOLVEX_LL_SYMBOLS, 15, ll);
    KolvexCodeLengthsFromCounts(d_counts, KOLVEX_D_SYMBOLS, 15, d);
    KolvexEnsureTwoDistanceCodes(d);
    const size_t before = HeaderAndData(ll_counts, d_counts, ll, d);
    const size_t saved = KolvexTradeCodeForHeader(ll_counts, d_counts, ll, d);
    EXPECT_GT(saved, 0u) << seed;
    EXPECT_EQ(HeaderAndData(ll_counts, d_counts, ll, d), before - saved) << seed;
    uint64_t ll_space = 0;
    for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) {
      EXPECT_LE(ll[i], 15u) << seed << ", " << i;
      EXPECT_TRUE(ll_counts[i] == 0 || ll[i] > 0) << seed << ", " << i;
      EXPECT_TRUE(i < 286 || ll[i] == 0) << seed << ", " << i;
      if (ll[i] > 0) ll_space += uint64_t{1} << (15 - ll[i]);
    }
    EXPECT_EQ(ll_space, uint64_t{1} << 15) << seed;
    int d_codes = 0;
    for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) {
      EXPECT_TRUE(i < 30 || d[i] == 0) << seed;
      d_codes += d[i] > 0;
    }
    EXPECT_GE(d_codes, 2) << seed;
    EXPECT_GT(d[0], 0u) << seed;
  }
}

// Later parts continue an unfinished byte of the earlier ones.
TEST(Best, PartsJoinMidByte) {
  Bytes in(KOLVEX_PART_SIZE + 3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>((i / 5000) % 7);
  const Bytes text = kolvex_test::TextLike(4000, 3);
  // The text runs from 2000 bytes before the part boundary to 2000 after it, inside the 3000 bytes
  // that follow, so both parts hold runs as well as text.
  std::copy(text.begin(), text.end(), in.begin() + KOLVEX_PART_SIZE - 2000);
  const Bytes best = Encode(1, 1, KOLVEX_FORMAT_DEFLATE, in);
  EXPECT_LE(best.size(), Encode(0, 1, KOLVEX_FORMAT_DEFLATE, in).size());
  ExpectInflatesTo(best, Container::kRaw, in, "two parts");
}

TEST(Best, CommandLine) {
  kolvex_test::TempDir dir;
  const Bytes in = TwoHalves(8000);
  kolvex_test::WriteFile(dir.File("in"), in);
  const auto plain = kolvex_test::Run({KOLVEX_BIN, "-c", "--i2", dir.File("in")});
  const auto best = kolvex_test::Run({KOLVEX_BIN, "-c", "--i2", "--best", dir.File("in")});
  ASSERT_EQ(best.status, 0);
  EXPECT_EQ(best.err, "");
  // Strictly smaller, since a flag that was accepted but had no effect would pass a less-or-equal
  // check.
  EXPECT_LT(best.out.size(), plain.out.size());
  ExpectInflatesTo(Bytes(best.out.begin(), best.out.end()), Container::kGzip, in, "program");
}

}  // namespace
