// Code lengths under a limit, canonical codes and entropy costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "block/packagemerge.h"
#include "block/tree.h"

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

// The boundary package-merge written plainly: recursive steps, every chain a
// node that is never reused. Slow, but it fixes which optimal code (and which
// tie-breaking) the fast version must reproduce exactly.
Lengths ReferencePackageMerge(const Counts& counts, int maxbits) {
  struct Node {
    uint64_t weight;
    int leaf_count;
    int below;
  };
  std::vector<std::pair<uint64_t, int>> leaves;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) leaves.push_back({counts[i], static_cast<int>(i)});
  Lengths lengths(counts.size(), 0);
  if (leaves.size() == 1) lengths[static_cast<size_t>(leaves[0].second)] = 1;
  if (leaves.size() <= 1) return lengths;
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const int numleaves = static_cast<int>(leaves.size());
  std::vector<Node> nodes = {{leaves[0].first, 1, -1}, {leaves[1].first, 2, -1}};
  std::vector<std::pair<int, int>> lists(static_cast<size_t>(maxbits), {0, 1});
  std::function<void(int, bool)> step = [&](int k, bool final) {
    auto& list = lists[static_cast<size_t>(k)];
    int last = nodes[static_cast<size_t>(list.second)].leaf_count;
    if (k == 0 && last >= numleaves) return;
    Node node;
    if (k == 0) {
      node = {leaves[static_cast<size_t>(last)].first, last + 1, -1};
    } else {
      const auto& lower = lists[static_cast<size_t>(k - 1)];
      uint64_t sum = nodes[static_cast<size_t>(lower.first)].weight +
                     nodes[static_cast<size_t>(lower.second)].weight;
      if (last < numleaves && leaves[static_cast<size_t>(last)].first < sum) {
        node = {leaves[static_cast<size_t>(last)].first, last + 1,
                nodes[static_cast<size_t>(list.second)].below};
      } else {
        node = {sum, last, lower.second};
      }
    }
    nodes.push_back(node);
    list = {list.second, static_cast<int>(nodes.size() - 1)};
    if (k > 0 && node.leaf_count == last && !final) {
      step(k - 1, false);
      step(k - 1, false);
    }
  };
  for (int i = 0; i < 2 * numleaves - 4; ++i) step(maxbits - 1, i == 2 * numleaves - 5);
  for (int n = lists[static_cast<size_t>(maxbits - 1)].second; n >= 0;
       n = nodes[static_cast<size_t>(n)].below) {
    for (int i = 0; i < nodes[static_cast<size_t>(n)].leaf_count; ++i)
      ++lengths[static_cast<size_t>(leaves[static_cast<size_t>(i)].second)];
  }
  return lengths;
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

TEST(PackageMerge, SameLengthsAsPlainReference) {
  // Most counts give a Huffman tree within the limit; Fibonacci and skewed
  // weights make it bind, and exhaust the lowest lists early, where their
  // pairs repeat. One weight and its double make leaves tie with packages
  // everywhere. Large alphabets and limits above 15 take the heap path.
  std::mt19937_64 rng(2024);
  for (int iter = 0; iter < 3000; ++iter) {
    size_t n = 1 + rng() % (iter % 3 == 0 ? 20 : iter % 3 == 1 ? 300 : 40);
    int maxbits = iter % 4 == 0 ? 15 : iter % 4 == 1 ? 7 : 1 + static_cast<int>(rng() % 17);
    Counts counts(n);
    int kind = static_cast<int>(rng() % 7);
    size_t fib[2] = {1, 1};
    const size_t one = 1 + rng() % 9;
    for (size_t& c : counts) {
      switch (kind) {
        case 0: c = rng() % 3; break;
        case 1: c = rng() % 2 ? 1 + rng() % 5 : 0; break;
        case 2: c = rng() % 100000; break;
        case 3: c = size_t{1} << (rng() % 40); break;
        case 4:  // Fibonacci weights make the limit bind as hard as it can
          c = fib[0];
          fib[0] = fib[1];
          fib[1] += c;
          break;
        case 5: c = rng() % 4 == 0 ? 0 : one << (rng() % 2); break;
        default: c = 1 + (rng() % 1000) * (rng() % 1000); break;
      }
    }
    size_t used = static_cast<size_t>(std::count_if(counts.begin(), counts.end(),
                                                    [](size_t c) { return c != 0; }));
    if (maxbits < 31 && used > (size_t{1} << maxbits)) continue;
    ASSERT_EQ(PackageMerge(counts, maxbits), ReferencePackageMerge(counts, maxbits))
        << "iteration " << iter << ", " << n << " symbols, limit " << maxbits;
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

// The parse's costs, and through them the output, depend on every bit of
// these doubles: each count up to beyond where a table could end, and large
// ones, must cost what the logarithm computed here at run time gives.
TEST(EntropyCosts, EveryBitOfTheLogarithm) {
  for (size_t first = 0; first < 3000; first += 288) {
    Counts counts(288);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = first + i;
    // Missing symbols alone and in a run.
    counts[7] = 0;
    std::fill(counts.begin() + 100, counts.begin() + 112, 0);
    counts[9] = 70000 + first;
    std::vector<double> bits(counts.size());
    KolvexEntropyCosts(counts.data(), counts.size(), bits.data());
    uint32_t sum = 0;
    for (size_t c : counts) sum += static_cast<uint32_t>(c);
    volatile double total = sum;  // computed here, not folded at compile time
    const double log2sum = std::log(total) * KOLVEX_LOG2_FACTOR;
    for (size_t i = 0; i < counts.size(); ++i) {
      volatile double c = static_cast<double>(counts[i]);
      const double expected = counts[i] == 0 ? log2sum : log2sum - std::log(c) * KOLVEX_LOG2_FACTOR;
      ASSERT_EQ(bits[i], expected) << "count " << counts[i];
    }
  }
}

}  // namespace
