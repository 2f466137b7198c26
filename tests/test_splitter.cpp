// The block splitter: where it cuts, and the split points it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "parse/blocksplitter.h"
#include "block/deflate.h"
#include "api/kolvex_lib.h"
#include "match/lz77.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

KolvexSettings Settings(int verbose = 0) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.verbose = verbose;
  return s;
}

// A store of literals only: store index = byte offset.
struct LiteralStore {
  Bytes data;
  KolvexSymbolStore store;
  explicit LiteralStore(const Bytes& bytes) : data(bytes) {
    KolvexStoreInit(data.data(), &store);
    for (size_t i = 0; i < data.size(); ++i) KolvexStoreAdd(data[i], 0, i, &store);
  }
  ~LiteralStore() { KolvexStoreFree(&store); }
};

// Segments whose byte distributions differ sharply, so cutting between them pays.
Bytes Segments(const std::vector<std::pair<size_t, unsigned>>& segments) {
  Bytes out;
  unsigned seed = 1;
  for (auto [n, alphabet] : segments) {
    Bytes r = kolvex_test::RandomBytes(n, seed++);
    for (unsigned char c : r) out.push_back(static_cast<unsigned char>(alphabet + c % 4));
  }
  return out;
}

TEST(SplitterPoints, InsertKeepsAscendingOrder) {
  KolvexVector<size_t> points;
  for (size_t v : {50, 10, 70, 30, 60, 5}) KolvexInsertSplitPoint(v, &points);
  EXPECT_EQ(points, (KolvexVector<size_t>{5, 10, 30, 50, 60, 70}));
}

TEST(SplitterPoints, LargestOpenRangePrefersEarlierAndSkipsFinished) {
  std::vector<unsigned char> finished(100, 0);
  const KolvexVector<size_t> points = {30, 60};  // ranges of 30, 30 and 40
  size_t lstart = 0;
  size_t lend = 0;
  ASSERT_TRUE(KolvexLargestOpenRange(100, finished.data(), points, &lstart, &lend));
  EXPECT_EQ(lstart, 60u);
  EXPECT_EQ(lend, 100u);
  finished[60] = 1;
  ASSERT_TRUE(KolvexLargestOpenRange(100, finished.data(), points, &lstart, &lend));
  EXPECT_EQ(lstart, 0u);  // tie between [0, 30) and [30, 60)
  EXPECT_EQ(lend, 30u);
  finished[0] = 1;
  finished[30] = 1;
  EXPECT_FALSE(KolvexLargestOpenRange(100, finished.data(), points, &lstart, &lend));
}

TEST(SplitterListing, LineFormat) {
  LiteralStore lit(Bytes(70001, 'a'));
  KolvexReportLines lines;
  KolvexListSplitPoints(&lit.store, {1000, 70000}, &lines);
  KolvexListSplitPoints(&lit.store, {}, &lines);
  EXPECT_EQ(lines.text(),
            "block split points: 1000 70000 (hex: 3e8 11170)\n"
            "block split points: (hex:)\n");

  // Offsets count bytes from the store's first byte, not symbols or input positions.
  Bytes in(600, 'b');
  KolvexSymbolStore store;
  KolvexStoreInit(in.data(), &store);
  KolvexStoreAdd('b', 0, 100, &store);
  KolvexStoreAdd(258, 1, 101, &store);
  KolvexStoreAdd('b', 0, 359, &store);
  KolvexStoreAdd(20, 1, 360, &store);
  KolvexReportLines offsets;
  KolvexListSplitPoints(&store, {2, 3}, &offsets);
  EXPECT_EQ(offsets.text(), "block split points: 259 260 (hex: 103 104)\n");
  KolvexStoreFree(&store);
}

TEST(SplitterStore, SmallStoresAndBlockLimit) {
  const KolvexSettings verbose = Settings(1);
  LiteralStore nine(Segments({{5, 'a'}, {4, 0x90}}));
  KolvexVector<size_t> points;
  KolvexReportLines small;
  KolvexSplitStore(&verbose, &nine.store, 0, &points, &small);
  EXPECT_EQ(small.text(), "");
  EXPECT_TRUE(points.empty());

  LiteralStore lit(Segments({{3000, 'a'}, {3000, 0x90}, {3000, 'A'}, {3000, 0xd0}}));
  KolvexReportLines one;
  KolvexSplitStore(&verbose, &lit.store, 1, &points, &one);
  EXPECT_EQ(one.text(), "block split points: (hex:)\n");
  EXPECT_TRUE(points.empty());

  const KolvexSettings quiet = Settings();
  for (size_t max_blocks : {2, 3, 15, 0}) {
    KolvexVector<size_t> p;
    KolvexSplitStore(&quiet, &lit.store, max_blocks, &p);
    ASSERT_FALSE(p.empty());
    if (max_blocks > 0) {
      EXPECT_LE(p.size(), max_blocks - 1);
    }
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_GT(p.front(), 0u);
    EXPECT_LT(p.back(), lit.store.size);
    if (max_blocks == 2) {
      // The one cut falls near one of the segment boundaries.
      size_t near = 1 << 30;
      for (size_t b : {3000, 6000, 9000}) near = std::min(near, p[0] > b ? p[0] - b : b - p[0]);
      EXPECT_LT(near, 100u) << p[0];
    }
    if (max_blocks == 0) {
      // Every segment boundary is found when cutting is unlimited.
      EXPECT_GE(p.size(), 3u);
    }
  }
}

TEST(SplitterStore, ShortRangesAreScannedInFull) {
  // 1024 symbols: 1023 candidates, the last count priced position by position.
  LiteralStore lit(Segments({{400, 'a'}, {624, 0xa0}}));
  double best = 1e300;
  size_t bestpos = 0;
  for (size_t i = 1; i < 1024; ++i) {
    double c = KolvexCutCost(&lit.store, 0, 1024, i);
    if (c < best) {
      best = c;
      bestpos = i;
    }
  }
  double smallest = 0;
  EXPECT_EQ(KolvexFindSplitMinimum(&lit.store, 0, 1024, &smallest), bestpos);
  EXPECT_EQ(smallest, best);
  EXPECT_EQ(KolvexCutCost(&lit.store, 0, 1024, 400),
            KolvexAutoBlockBits(&lit.store, 0, 400) + KolvexAutoBlockBits(&lit.store, 400, 1024));

  // Longer ranges are sampled; the reported cost is the cost at the reported cut.
  LiteralStore longer(Segments({{700, 'a'}, {1400, 0xa0}}));
  size_t pos = KolvexFindSplitMinimum(&longer.store, 0, longer.store.size, &smallest);
  EXPECT_GT(pos, 0u);
  EXPECT_LT(pos, longer.store.size);
  EXPECT_EQ(smallest, KolvexCutCost(&longer.store, 0, longer.store.size, pos));
}

TEST(SplitterInput, ReturnsInputPositionsOfTheGreedySplit) {
  Bytes in = kolvex_test::TextLike(2000, 7);
  const Bytes mid = Segments({{3000, 0xb0}, {3000, 'a'}});
  in.insert(in.end(), mid.begin(), mid.end());
  const Bytes text = kolvex_test::TextLike(3000, 8);
  in.insert(in.end(), text.begin(), text.end());
  const KolvexSettings settings = Settings();
  const size_t instart = 1500;

  KolvexVector<size_t> bytes;
  KolvexSplitInput(&settings, in.data(), instart, in.size(), 15, &bytes);
  ASSERT_FALSE(bytes.empty());

  // The same split on the same greedy parse, converted through the store.
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, instart, in.size(), KolvexCacheUse::kNone, &s);
  KolvexSymbolStore store;
  KolvexStoreInit(in.data(), &store);
  KolvexGreedyParse(&s, in.data(), instart, in.size(), &store);
  KolvexVector<size_t> symbols;
  KolvexSplitStore(&settings, &store, 15, &symbols);
  ASSERT_EQ(symbols.size(), bytes.size());
  for (size_t k = 0; k < symbols.size(); ++k) {
    EXPECT_EQ(bytes[k], store.pos[symbols[k]]);
    EXPECT_GT(bytes[k], instart);
    EXPECT_LT(bytes[k], in.size());
  }
  KolvexStoreFree(&store);
  KolvexBlockContextFree(&s);
}

// Runs the jobs last first, as a runner may: no result may depend on the order.
class Backwards final : public KolvexJobRunner {
 public:
  explicit Backwards(size_t width) : width_(width) {}
  size_t Width() override { return width_; }
  void RunAll(size_t n, const std::function<void(size_t)>& job) override {
    for (size_t i = n; i-- > 0;) job(i);
  }

 private:
  size_t width_;
};

// Jobs on threads of their own, for the thread checker.
class OnThreads final : public KolvexJobRunner {
 public:
  size_t Width() override { return 4; }
  void RunAll(size_t n, const std::function<void(size_t)>& job) override {
    std::atomic<size_t> next{0};
    auto take = [&] {
      for (size_t i = next++; i < n; i = next++) job(i);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(take);
    take();
    for (std::thread& t : threads) t.join();
  }
};

// Cuts found side by side, and prices of a full scan computed side by side,
// give the points and report line of the sequential split. Short segments
// make ranges that are scanned in full.
TEST(SplitterStore, RunnerChangesNothing) {
  const KolvexSettings verbose = Settings(1);
  LiteralStore lit(Segments({{3000, 'a'}, {450, 0x90}, {520, 'A'}, {3000, 0xd0}, {300, 'a'},
                             {380, 0x90}, {2000, 'A'}}));
  Backwards one(1);
  Backwards eight(8);
  OnThreads threads;
  for (size_t max_blocks : {0, 3, 15}) {
    KolvexVector<size_t> want;
    KolvexReportLines want_report;
    KolvexSplitStore(&verbose, &lit.store, max_blocks, &want, &want_report);
    ASSERT_GE(want.size(), max_blocks == 3 ? 2u : 5u);
    for (KolvexJobRunner* runner : std::vector<KolvexJobRunner*>{&one, &eight, &threads}) {
      KolvexVector<size_t> got;
      KolvexReportLines report;
      KolvexSplitStore(&verbose, &lit.store, max_blocks, &got, &report, runner);
      EXPECT_EQ(got, want) << max_blocks << " blocks, width " << runner->Width();
      EXPECT_EQ(report.text(), want_report.text());
    }
  }
}

}  // namespace
