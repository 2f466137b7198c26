#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "packagemerge.h"
#include "tree.h"

namespace {

using Counts = std::vector<size_t>;
using Lengths = std::vector<unsigned>;

Lengths PackageMerge(const Counts& counts, int maxbits, int* status = nullptr) {
  Lengths lengths(counts.size(), 99);
  int r = KolvexPackageMergeLengths(counts.data(), static_cast<int>(counts.size()), maxbits,
                                    lengths.data());
  if (status) *status = r;
  return lengths;
}

uint64_t Cost(const Counts& counts, const Lengths& lengths) {
  uint64_t c = 0;
  for (size_t i = 0; i < counts.size(); ++i) c += counts[i] * lengths[i];
  return c;
}

// Kraft sum scaled by 2^maxbits; a complete code gives exactly 2^maxbits.
uint64_t KraftScaled(const Lengths& lengths, int maxbits) {
  uint64_t k = 0;
  for (unsigned l : lengths)
    if (l) k += uint64_t{1} << (maxbits - static_cast<int>(l));
  return k;
}

// Exhaustive optimum under the limit: the heaviest symbols take the shortest
// codes, so it suffices to try every non-decreasing length sequence over the
// weights sorted in descending order.
uint64_t BruteForceCost(const Counts& counts, int maxbits) {
  std::vector<uint64_t> w;
  for (size_t c : counts)
    if (c) w.push_back(c);
  if (w.size() <= 1) return w.empty() ? 0 : w[0];
  std::sort(w.rbegin(), w.rend());
  uint64_t best = UINT64_MAX;
  std::vector<int> len(w.size());
  std::function<void(size_t, int, uint64_t, uint64_t)> rec = [&](size_t i, int minlen,
                                                                 uint64_t kraft, uint64_t cost) {
    if (kraft > (uint64_t{1} << maxbits) || cost >= best) return;
    if (i == w.size()) {
      best = cost;
      return;
    }
    for (int l = minlen; l <= maxbits; ++l)
      rec(i + 1, l, kraft + (uint64_t{1} << (maxbits - l)), cost + w[i] * l);
  };
  rec(0, 1, 0, 0);
  return best;
}

// Cost of an unlimited Huffman code and its depth, for comparisons where the
// limit does not bind.
uint64_t HuffmanCost(const Counts& counts, int* depth) {
  using Item = std::pair<uint64_t, int>;  // weight, depth of the subtree
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
  for (size_t c : counts)
    if (c) q.push({c, 0});
  uint64_t cost = 0;
  *depth = q.size() == 1 ? 1 : 0;
  if (q.size() == 1) return q.top().first;
  while (q.size() > 1) {
    Item a = q.top();
    q.pop();
    Item b = q.top();
    q.pop();
    cost += a.first + b.first;
    q.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  if (!q.empty()) *depth = std::max(*depth, q.top().second);
  return cost;
}

TEST(PackageMerge, PinnedLengths) {
  struct Case {
    Counts counts;
    int maxbits;
    Lengths expected;
  };
  Counts fib = {1, 1};
  while (fib.size() < 25) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  const Case cases[] = {
      {{0, 0, 0}, 15, {0, 0, 0}},
      {{0, 9, 0}, 15, {0, 1, 0}},
      {{3, 0, 7}, 15, {1, 0, 1}},
      {{1, 1, 1, 1}, 15, {2, 2, 2, 2}},
      {{1, 2, 4, 8}, 15, {3, 3, 2, 1}},
      {fib, 15, {15, 15, 15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 5, 4,
                 3, 2, 1}},
      {Counts(128, 1), 7, Lengths(128, 7)},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(PackageMerge(c.counts, c.maxbits, &status), c.expected);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(KraftScaled(PackageMerge(fib, 15), 15), uint64_t{1} << 15);

  int status = 0;
  EXPECT_EQ(PackageMerge(Counts(129, 1), 7, &status), Lengths(129, 0));
  EXPECT_EQ(status, 1);

  unsigned untouched = 42;
  EXPECT_EQ(KolvexPackageMergeLengths(nullptr, 0, 15, &untouched), 0);
  EXPECT_EQ(untouched, 42u);
}

TEST(PackageMerge, TieGoesToPackage) {
  // The package of 1 and 1 weighs as much as the leaf 2: both trees cost 12,
  // and taking the package gives the deeper one.
  EXPECT_EQ(PackageMerge({1, 1, 2, 2}, 15), (Lengths{3, 3, 2, 1}));
  // Equal weights: the lower symbol index sorts first and gets the longer code.
  EXPECT_EQ(PackageMerge({5, 5, 5}, 15), (Lengths{2, 2, 1}));
}

TEST(PackageMerge, OptimalUnderLimit) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 400; ++iter) {
    int n = 2 + static_cast<int>(rng() % 9);
    int maxbits = 3 + static_cast<int>(rng() % 4);
    Counts counts(static_cast<size_t>(n));
    for (size_t& c : counts) {
      int kind = static_cast<int>(rng() % 4);
      c = kind == 0 ? 0 : kind == 1 ? rng() % 3 : kind == 2 ? rng() % 50 : rng() % 100000;
    }
    size_t used = static_cast<size_t>(std::count_if(counts.begin(), counts.end(),
                                                    [](size_t c) { return c != 0; }));
    if (used > (size_t{1} << maxbits)) continue;
    Lengths lengths = PackageMerge(counts, maxbits);
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_LE(lengths[i], static_cast<unsigned>(maxbits));
      EXPECT_EQ(lengths[i] != 0, counts[i] != 0);
    }
    EXPECT_EQ(Cost(counts, lengths), BruteForceCost(counts, maxbits));
    if (used >= 2) {
      EXPECT_EQ(KraftScaled(lengths, maxbits), uint64_t{1} << maxbits);
    }
  }
}

TEST(PackageMerge, MatchesHuffmanWhenLimitDoesNotBind) {
  // Full-size alphabets exercise the pool reclamation many times.
  std::mt19937 rng(777);
  for (int iter = 0; iter < 60; ++iter) {
    size_t n = iter % 2 ? 288 : 32;
    Counts counts(n);
    for (size_t& c : counts) c = rng() % 3 == 0 ? 0 : 1 + rng() % (iter % 3 ? 1000 : 20);
    int depth = 0;
    uint64_t huffman = HuffmanCost(counts, &depth);
    Lengths lengths = PackageMerge(counts, 15);
    EXPECT_EQ(Cost(counts, lengths), huffman);
    EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), 15u);
    // Where the limit does bind the result can only cost more.
    if (depth > 9) {
      Lengths limited = PackageMerge(counts, 9);
      EXPECT_GT(Cost(counts, limited), huffman);
      EXPECT_EQ(*std::max_element(limited.begin(), limited.end()), 9u);
    }
  }
}

TEST(CanonicalCodes, FromLengths) {
  unsigned lengths[4] = {2, 1, 3, 3};
  unsigned codes[4] = {9, 9, 9, 9};
  KolvexCanonicalCodes(lengths, 4, 15, codes);
  EXPECT_EQ(codes[0], 0b10u);
  EXPECT_EQ(codes[1], 0b0u);
  EXPECT_EQ(codes[2], 0b110u);
  EXPECT_EQ(codes[3], 0b111u);

  unsigned gaps[5] = {0, 3, 0, 3, 1};
  unsigned gcodes[5] = {9, 9, 9, 9, 9};
  KolvexCanonicalCodes(gaps, 5, 7, gcodes);
  EXPECT_EQ(std::vector<unsigned>(gcodes, gcodes + 5), (std::vector<unsigned>{0, 4, 0, 5, 0}));
}

TEST(CanonicalCodesDeathTest, RejectsOverlongLength) {
  unsigned lengths[2] = {8, 1};
  unsigned codes[2];
  EXPECT_DEATH(KolvexCanonicalCodes(lengths, 2, 7, codes), "lengths\\[i\\] <= maxbits");
}

TEST(CodeLengthsDeathTest, TooManySymbolsIsAnError) {
  Counts counts(129, 1);
  Lengths lengths(129);
  EXPECT_DEATH(KolvexCodeLengthsFromCounts(counts.data(), 129, 7, lengths.data()), "!error");
}

TEST(EntropyCosts, Pinned) {
  size_t counts[3] = {0, 4, 4};
  double bits[3];
  KolvexEntropyCosts(counts, 3, bits);
  // The 13-decimal factor leaves a few ulps of error.
  EXPECT_NEAR(bits[0], 3.0, 1e-9);
  EXPECT_NEAR(bits[1], 1.0, 1e-9);
  EXPECT_NEAR(bits[2], 1.0, 1e-9);

  size_t zeros[32] = {};
  double zbits[32];
  KolvexEntropyCosts(zeros, 32, zbits);
  for (double b : zbits) EXPECT_NEAR(b, 5.0, 1e-9);

  // A symbol holding the whole total costs nothing, even where the two
  // logarithms round differently.
  for (size_t total : {1u, 3u, 7u, 1000u, 65535u, 999983u}) {
    size_t one[2] = {0, total};
    double obits[2];
    KolvexEntropyCosts(one, 2, obits);
    EXPECT_EQ(obits[1], 0.0);
  }

  double untouched = -7;
  KolvexEntropyCosts(nullptr, 0, &untouched);
  EXPECT_EQ(untouched, -7);
}

}  // namespace
