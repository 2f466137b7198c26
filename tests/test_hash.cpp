// The rolling hash chains and the run table, against a hash computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "match/hash.h"
#include "test_support.h"
#include "base/util.h"

using kolvex_test::Bytes;

namespace {

int32_t ThreeByteHash(const Bytes& in, size_t pos, size_t end) {
  auto at = [&](size_t i) -> int32_t { return i < end ? in[i] : 0; };
  return ((at(pos) * 1024) ^ (at(pos + 1) * 32) ^ at(pos + 2)) & 32767;
}

size_t RunAfter(const Bytes& in, size_t pos, size_t end) {
  size_t k = 0;
  while (pos + k + 1 < end && in[pos + k + 1] == in[pos] && k < 65535) k++;
  return k;
}

TEST(Hash, InitLeavesEveryChainEmpty) {
  KolvexHashChains h;
  KolvexChainsInit(&h);
  ASSERT_EQ(h.heads.size(), 32768u);  // a head for every 15-bit hash value
  ASSERT_EQ(h.prev.size(), 32768u);
  for (size_t i = 0; i < 32768; i++) {
    ASSERT_EQ(h.prev[i], i);
    ASSERT_EQ(h.prev2[i], i);
    ASSERT_EQ(h.hashval[i], -1);
    ASSERT_EQ(h.runs[i], 0);
  }
  EXPECT_TRUE(std::all_of(h.heads.begin(), h.heads.end(), [](int32_t v) { return v == -1; }));
  EXPECT_TRUE(std::all_of(h.heads2.begin(), h.heads2.end(), [](int32_t v) { return v == -1; }));
  EXPECT_EQ(h.value, 0);
  EXPECT_EQ(h.value2, 0);
  KolvexChainsFree(&h);
}

// An init after use leaves the chains as a first init does, whatever span
// of positions was entered: short, up to and beyond a window, or only some
// positions of a span.
TEST(Hash, InitAfterUseEqualsFirstInit) {
  Bytes in = kolvex_test::TextLike(3 * 32768, 5);
  for (size_t i = 1000; i < 1300; i++) in[i] = 'q';  // a run for the run hash
  KolvexHashChains fresh;
  KolvexChainsInit(&fresh);
  struct Case {
    size_t from, to, step;
  };
  const Case cases[] = {{0, 1, 1},           {0, 400, 1},           {900, 1400, 1},
                        {100, 32768 + 100, 1}, {100, 32768 + 101, 1}, {0, 3 * 32768, 1},
                        {50000, 90000, 3},    {7, 7, 1}};
  KolvexHashChains h;
  KolvexChainsInit(&h);
  for (const Case& c : cases) {
    for (size_t pos = c.from; pos < c.to; pos += c.step) {
      KolvexChainsUpdate(in.data(), pos, in.size(), &h);
    }
    KolvexChainsInit(&h);
    const std::string what = "after " + std::to_string(c.from) + ".." + std::to_string(c.to);
    using H = KolvexHashChains;
    kolvex_test::ExpectSameMembers(h, fresh, what, &H::heads, &H::heads2, &H::prev, &H::prev2,
                                   &H::hashval, &H::hashval2, &H::runs);
  }
  KolvexChainsFree(&h);
  KolvexChainsFree(&fresh);
}

TEST(Hash, ThreeBytesAndTheZerosShiftedInAtTheEnd) {
  const unsigned char abc[] = {97, 98, 99};
  KolvexHashChains h;
  KolvexChainsInit(&h);
  KolvexChainsWarmup(abc, 0, 3, &h);
  EXPECT_EQ(h.value, 3138);
  KolvexChainsUpdate(abc, 0, 3, &h);
  EXPECT_EQ(h.value, 2083);
  EXPECT_EQ(h.runs[0], 0);
  EXPECT_EQ(h.value2, 2270);
  EXPECT_EQ(h.hashval[0], 2083);
  EXPECT_EQ(h.heads[2083], 0);
  EXPECT_EQ(h.heads2[2270], 0);
  KolvexChainsUpdate(abc, 1, 3, &h);
  KolvexChainsUpdate(abc, 2, 3, &h);
  EXPECT_EQ(h.value, (99 * 1024) & 32767);  // only the last byte is left
  KolvexChainsFree(&h);
}

TEST(Hash, RunsCountFollowingEqualBytes) {
  const unsigned char same[] = {7, 7, 7, 7};
  KolvexHashChains h;
  KolvexChainsBringUp(same, 0, 4, &h);
  for (size_t i = 0; i < 4; i++) KolvexChainsUpdate(same, i, 4, &h);
  EXPECT_EQ(std::vector<uint16_t>(h.runs.begin(), h.runs.begin() + 4),
            (std::vector<uint16_t>{3, 2, 1, 0}));
  KolvexChainsFree(&h);

  // A run longer than the table can count stays at the cap.
  Bytes run(70000, 'x');
  KolvexChainsBringUp(run.data(), 0, run.size(), &h);
  for (size_t i = 0; i < run.size(); i++) {
    KolvexChainsUpdate(run.data(), i, run.size(), &h);
    size_t want = std::min<size_t>(65535, run.size() - 1 - i);
    ASSERT_EQ(h.runs[i & 32767], want) << i;
  }
  KolvexChainsFree(&h);
}

// A slot reused 32768 positions later with another value must not be linked
// into the old value's chain, and a slot reused with the same value ends the
// chain at itself.
TEST(Hash, ReusedSlotsAreNotLinked) {
  Bytes in(32768 + 200);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<unsigned char>(200 + i % 50);
  // Position 5 starts "abc"; 5 + 32768 starts "xyz"; "abc" comes again later.
  const size_t later = 32768 + 100;
  std::copy_n("abc", 3, in.begin() + 5);
  std::copy_n("xyz", 3, in.begin() + 5 + 32768);
  std::copy_n("abc", 3, in.begin() + later);
  // Position 10 and 10 + 32768 start with the same bytes.
  std::copy_n("QRS", 3, in.begin() + 10);
  std::copy_n("QRS", 3, in.begin() + 10 + 32768);

  KolvexHashChains h;
  KolvexChainsBringUp(in.data(), 0, in.size(), &h);
  const int32_t abc = ThreeByteHash(in, 5, in.size());
  for (size_t i = 0; i <= later; i++) {
    KolvexChainsUpdate(in.data(), i, in.size(), &h);
    if (i == 5 + 32768) {
      EXPECT_EQ(h.heads[abc], 5);  // stale head, recognised by hashval
    }
    if (i == 10 + 32768) {
      EXPECT_EQ(h.prev[10], 10);
    }
  }
  EXPECT_EQ(h.value, abc);
  EXPECT_EQ(h.prev[later & 32767], later & 32767);
  KolvexChainsFree(&h);
}

// Following a chain from the current position visits exactly the earlier
// window positions with the same value, newest first; likewise for the
// run-length chain. Checked against brute force at sampled positions.
TEST(Hash, ChainsMatchBruteForce) {
  Bytes in = kolvex_test::TextLike(50000, 3);
  for (size_t i = 20000; i < 21000; i++) in[i] = 'z';  // a long run inside
  const size_t end = in.size();
  KolvexHashChains h;
  KolvexChainsBringUp(in.data(), 0, end, &h);
  std::vector<int32_t> value2(end);
  for (size_t pos = 0; pos < end; pos++) {
    KolvexChainsUpdate(in.data(), pos, end, &h);
    const size_t hpos = pos & 32767;
    const int32_t v = ThreeByteHash(in, pos, end);
    ASSERT_EQ(h.value, v) << pos;
    ASSERT_EQ(h.runs[hpos], RunAfter(in, pos, end)) << pos;
    value2[pos] = static_cast<int32_t>((RunAfter(in, pos, end) - 3) & 255) ^ v;
    ASSERT_EQ(h.value2, value2[pos]) << pos;
    if (pos % 997 != 0 && pos != 20500 && pos != end - 1) continue;

    for (int second = 0; second < 2; second++) {
      const auto& prev = second ? h.prev2 : h.prev;
      const int32_t want_value = second ? value2[pos] : v;
      std::vector<size_t> want;
      for (size_t q = pos; q-- > 0 && pos - q < 32768;) {
        if ((second ? value2[q] : ThreeByteHash(in, q, end)) == want_value) want.push_back(q);
      }
      std::vector<size_t> got;
      size_t p = hpos, dist = 0;
      while (prev[p] != p) {
        size_t next = prev[p];
        dist += next < p ? p - next : 32768 - next + p;
        if (dist >= 32768) break;
        got.push_back(pos - dist);
        p = next;
      }
      ASSERT_EQ(got, want) << "position " << pos << (second ? " (run chain)" : "");
    }
  }
  KolvexChainsFree(&h);
}

}  // namespace
