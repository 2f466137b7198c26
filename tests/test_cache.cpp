// The longest-match cache: packing, unpacking, lookups and what gets recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "match/cache.h"
#include "match/lz77.h"
#include "match/table_runs.h"
#include "test_support.h"

namespace {

using Table = std::vector<uint16_t>;

// A sublength table with distance d[k] for every length in (upto[k-1], upto[k]].
Table MakeTable(std::initializer_list<std::pair<int, uint16_t>> pieces) {
  Table t(259, 0);
  int from = 3;
  for (auto [upto, d] : pieces) {
    for (int k = from; k <= upto; k++) t[k] = d;
    from = upto + 1;
  }
  return t;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { KolvexCacheInit(16, &lmc_); }
  void TearDown() override { KolvexCacheFree(&lmc_); }
  const uint8_t* Packed(size_t pos) const { return lmc_.sublen + 24 * pos; }
  // Records a full search result at pos, as the match finder does.
  void Fill(size_t pos, const Table& t, uint16_t dist, uint16_t len) {
    KolvexCacheFill(&lmc_, 0, pos, 258, t.data(), dist, len);
  }
  KolvexMatchCache lmc_;
};

TEST_F(CacheTest, FreshCacheAnswersNothing) {
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(lmc_.length[i], 1);
    EXPECT_EQ(lmc_.dist[i], 0);
    for (int b = 0; b < 24; b++) EXPECT_EQ(Packed(i)[b], 0);
  }
  Table t(259);
  size_t limit = 258;
  uint16_t d = 0, l = 0;
  EXPECT_EQ(KolvexCacheLookup(&lmc_, 0, 3, &limit, t.data(), &d, &l), 0);
  EXPECT_EQ(KolvexCacheLookup(&lmc_, 0, 3, &limit, nullptr, &d, &l), 0);
  EXPECT_EQ(KolvexCacheLookup(nullptr, 0, 3, &limit, nullptr, &d, &l), 0);
  EXPECT_EQ(limit, 258u);

  KolvexMatchCache empty;
  KolvexCacheInit(0, &empty);  // an empty block is no memory failure
  KolvexCacheFree(&empty);
}

TEST_F(CacheTest, PackThreeEntriesAndUnpack) {
  Table t = MakeTable({{10, 5}, {20, 9}, {25, 40}});
  Fill(2, t, 40, 25);
  const uint8_t want[24] = {7, 5, 0, 17, 9, 0, 22, 40, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(Packed(2), Packed(2) + 24), std::vector<uint8_t>(want, want + 24));
  EXPECT_EQ(KolvexMaxCachedSublen(&lmc_, 2, 25), 25u);
  EXPECT_EQ(KolvexMaxCachedSublen(&lmc_, 3, 25), 0u);

  Table out(259, 0);
  KolvexCacheUnpack(&lmc_, 2, 25, out.data());
  for (int k = 3; k <= 25; k++) EXPECT_EQ(out[k], t[k]) << k;
  for (int k = 0; k < 3; k++) EXPECT_EQ(out[k], 5) << k;

  // The match finder's lookup gives back the same table and the longest match.
  Table looked(259, 0);
  size_t limit = 258;
  uint16_t d = 0, l = 0;
  ASSERT_EQ(KolvexCacheLookup(&lmc_, 0, 2, &limit, looked.data(), &d, &l), 1);
  EXPECT_EQ(l, 25);
  EXPECT_EQ(d, 40);
  EXPECT_EQ(std::vector<uint16_t>(looked.begin() + 3, looked.begin() + 26),
            std::vector<uint16_t>(t.begin() + 3, t.begin() + 26));
}

// The runs view covers exactly the lengths the unpacked table holds, with the
// same distances: one run, several, the single length 3, all eight entries
// used (the last run ends where the entries stop), and a distance of 32768.
TEST_F(CacheTest, RunsSayWhatTheUnpackedTableSays) {
  const std::vector<Table> tables = {
      MakeTable({{258, 1}}),
      MakeTable({{3, 7}}),
      MakeTable({{4, 2}, {9, 300}, {40, 32768}}),
      MakeTable({{3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 7}, {10, 8}, {11, 9}}),
      MakeTable({{10, 5}, {11, 6}, {12, 5}, {200, 6}, {201, 5}, {202, 6}, {203, 5}, {258, 6}})};
  const uint16_t lengths[] = {258, 3, 40, 11, 258};
  for (size_t c = 0; c < tables.size(); c++) {
    const Table& t = tables[c];
    const uint16_t len = lengths[c];
    Fill(c, t, t[len], len);
    const unsigned reach = KolvexMaxCachedSublen(&lmc_, c, len);
    Table unpacked(259, 0);
    KolvexCacheUnpack(&lmc_, c, len, unpacked.data());
    uint16_t end[KOLVEX_CACHE_ENTRIES];
    uint16_t dist[KOLVEX_CACHE_ENTRIES];
    const unsigned n = KolvexCacheRuns(&lmc_, c, end, dist);
    ASSERT_GE(n, 1u) << c;
    ASSERT_LE(n, 8u) << c;
    EXPECT_EQ(end[n - 1], reach) << c;
    unsigned from = 3;
    for (unsigned r = 0; r < n; r++) {
      ASSERT_GE(end[r], from) << c << " run " << r;
      if (r > 0) {
        EXPECT_NE(dist[r], dist[r - 1]) << c << " run " << r;
      }
      for (; from <= end[r]; from++) EXPECT_EQ(dist[r], unpacked[from]) << c << " length " << from;
    }
  }
  uint16_t end[KOLVEX_CACHE_ENTRIES];
  uint16_t dist[KOLVEX_CACHE_ENTRIES];
  EXPECT_EQ(KolvexCacheRuns(&lmc_, 9, end, dist), 0u);  // nothing packed there
}

// Positions relative to the block start: a block beginning at 1000.
TEST_F(CacheTest, EightEntriesCannotHoldEveryLength) {
  Table t(259, 0);
  for (int k = 3; k <= 12; k++) t[k] = static_cast<uint16_t>(100 + k);
  KolvexCacheFill(&lmc_, 1000, 1004, 258, t.data(), 112, 12);
  EXPECT_EQ(lmc_.length[4], 12);
  EXPECT_EQ(lmc_.dist[4], 112);
  EXPECT_EQ(KolvexMaxCachedSublen(&lmc_, 4, 12), 10u);
  for (int e = 0; e < 8; e++) {
    EXPECT_EQ(Packed(4)[3 * e], e);
    EXPECT_EQ(Packed(4)[3 * e + 1], 103 + e);
  }

  // With a table the lookup only narrows the search to the known length.
  Table out(259, 0);
  size_t limit = 258;
  uint16_t d = 0, l = 0;
  EXPECT_EQ(KolvexCacheLookup(&lmc_, 1000, 1004, &limit, out.data(), &d, &l), 0);
  EXPECT_EQ(limit, 12u);
  // Without one the longest match is known.
  limit = 258;
  ASSERT_EQ(KolvexCacheLookup(&lmc_, 1000, 1004, &limit, nullptr, &d, &l), 1);
  EXPECT_EQ(l, 12);
  EXPECT_EQ(d, 112);
}

TEST_F(CacheTest, LookupWithoutTableRespectsTheLimit) {
  Table t = MakeTable({{30, 77}});
  Fill(1, t, 77, 30);
  struct Case {
    size_t limit;
    int answered;
  } cases[] = {{20, 0}, {29, 0}, {30, 1}, {31, 1}, {258, 1}};
  for (const Case& c : cases) {
    size_t limit = c.limit;
    uint16_t d = 0, l = 0;
    EXPECT_EQ(KolvexCacheLookup(&lmc_, 0, 1, &limit, nullptr, &d, &l), c.answered) << c.limit;
    EXPECT_EQ(limit, c.limit);
    if (c.answered) {
      EXPECT_EQ(l, 30);
      EXPECT_EQ(d, 77);
    }
  }
}

TEST_F(CacheTest, OnlyFullSearchesWithATableAreRecorded) {
  Table t = MakeTable({{8, 3}});
  KolvexCacheFill(&lmc_, 0, 5, 100, t.data(), 3, 8);  // limited search
  KolvexCacheFill(&lmc_, 0, 5, 258, nullptr, 3, 8);   // no table
  EXPECT_EQ(lmc_.length[5], 1);
  EXPECT_EQ(lmc_.dist[5], 0);

  // A position without a match is filled as 0/0 and answers length 0.
  KolvexCacheFill(&lmc_, 0, 6, 258, t.data(), 0, 2);
  EXPECT_EQ(lmc_.length[6], 0);
  EXPECT_EQ(lmc_.dist[6], 0);
  Table out(259, 0);
  size_t limit = 258;
  uint16_t d = 9, l = 9;
  ASSERT_EQ(KolvexCacheLookup(&lmc_, 0, 6, &limit, out.data(), &d, &l), 1);
  EXPECT_EQ(l, 0);

  // A filled position is never overwritten.
  Fill(7, t, 3, 8);
  Fill(7, MakeTable({{20, 9}}), 9, 20);
  EXPECT_EQ(lmc_.length[7], 8);
  EXPECT_EQ(lmc_.dist[7], 3);
  Fill(6, t, 3, 8);
  EXPECT_EQ(lmc_.length[6], 0);
}

// A search given as runs is kept exactly as the same search given as a table.
TEST_F(CacheTest, RunsAreKeptAsTheirTable) {
  const struct {
    const char* name;
    std::vector<std::pair<int, uint16_t>> runs;  // last length and distance of each
    uint16_t length;
  } cases[] = {
      {"one run", {{30, 77}}, 30},
      {"three runs", {{10, 5}, {20, 9}, {258, 40}}, 258},
      {"eight runs", {{3, 1}, {4, 2}, {5, 3}, {6, 4}, {9, 5}, {10, 6}, {11, 7}, {12, 8}}, 12},
      {"ten runs",
       {{3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 7}, {10, 8}, {11, 9}, {200, 300}},
       200},
      {"no match", {}, 2},
  };
  for (const auto& c : cases) {
    Table t(259, 0);
    std::vector<uint16_t> end, dist;
    int from = 3;
    for (auto [upto, d] : c.runs) {
      for (int k = from; k <= upto; k++) t[k] = d;
      from = upto + 1;
      end.push_back(static_cast<uint16_t>(upto));
      dist.push_back(d);
    }
    KolvexCacheFree(&lmc_);
    KolvexCacheInit(16, &lmc_);
    Fill(3, t, dist.empty() ? 0 : dist.back(), c.length);
    KolvexCacheFillRuns(&lmc_, 0, 4, end.data(), dist.data(), static_cast<unsigned>(end.size()),
                        c.length);
    EXPECT_EQ(lmc_.length[4], lmc_.length[3]) << c.name;
    EXPECT_EQ(lmc_.dist[4], lmc_.dist[3]) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(Packed(4), Packed(4) + 24),
              std::vector<uint8_t>(Packed(3), Packed(3) + 24))
        << c.name;
    // A filled position is never overwritten.
    const uint16_t other_end[1] = {40};
    const uint16_t other_dist[1] = {99};
    KolvexCacheFillRuns(&lmc_, 0, 4, other_end, other_dist, 1, 40);
    EXPECT_EQ(lmc_.length[4], lmc_.length[3]) << c.name;
  }
}

// However the runs of a sublength table are found, they are those a scan
// length by length gives: stretches of one distance shorter and longer than
// a compare's width, every count limit, and table entries past the length
// that must not count.
// Tables given back: every position keeps its table or reads as one
// without, and one without still gives its longest match, narrows a search
// with a table to it and takes a fill again. Ranges give back whole units
// of 512 positions inside them (on Linux): the edges of a range keep theirs.
TEST(CacheDrop, PositionsKeepTheirTableOrReadAsWithout) {
  constexpr size_t kSize = 70000;
  KolvexMatchCache lmc;
  KolvexCacheInit(kSize, &lmc);
  const Table t = MakeTable({{10, 5}, {25, 40}});
  const size_t filled[] = {5, 511, 512, 700, 1023, 1024, 1500, 2047, 2048, 69999};
  for (size_t pos : filled) KolvexCacheFill(&lmc, 0, pos, 258, t.data(), 40, 25);
  KolvexCacheDropTables(&lmc, 100, 1030);  // gives back 512..1023 only
  KolvexCacheDropTables(&lmc, 1030, 1500);  // nothing: no whole unit
  KolvexCacheDropTables(&lmc, 2048, kSize);
  for (size_t pos : filled) {
    EXPECT_EQ(lmc.length[pos], 25) << pos;
    EXPECT_EQ(lmc.dist[pos], 40) << pos;
    const unsigned reach = KolvexMaxCachedSublen(&lmc, pos, 25);
    const bool kept = pos < 512 || (pos >= 1024 && pos < 2048) || pos == 69999;
#ifdef __linux__
    EXPECT_EQ(reach, kept ? 25u : 0u) << pos;
#endif
    ASSERT_TRUE(reach == 25 || reach == 0) << pos;
    Table out(259, 0);
    size_t limit = 258;
    uint16_t d = 0, l = 0;
    const int answered = KolvexCacheLookup(&lmc, 0, pos, &limit, out.data(), &d, &l);
    if (reach == 25) {
      ASSERT_EQ(answered, 1) << pos;
      EXPECT_EQ(std::vector<uint16_t>(out.begin() + 3, out.begin() + 26),
                std::vector<uint16_t>(t.begin() + 3, t.begin() + 26)) << pos;
    } else {
      EXPECT_EQ(answered, 0) << pos;
      EXPECT_EQ(limit, 25u) << pos;
    }
    limit = 258;
    ASSERT_EQ(KolvexCacheLookup(&lmc, 0, pos, &limit, nullptr, &d, &l), 1) << pos;
    EXPECT_EQ(l, 25) << pos;
    EXPECT_EQ(d, 40) << pos;
  }
  // A position given back takes a table again.
  KolvexCacheClear(&lmc, 700, 701);
  KolvexCacheFill(&lmc, 0, 700, 258, t.data(), 40, 25);
  EXPECT_EQ(KolvexMaxCachedSublen(&lmc, 700, 25), 25u);
  EXPECT_TRUE(KolvexCacheHoldsTable(&lmc, 700));
  KolvexCacheFree(&lmc);
}

TEST(TableRuns, SameAsTheScanLengthByLength) {
  const std::vector<unsigned char> noise = kolvex_test::RandomBytes(20000, 11);
  size_t at = 0;
  auto next = [&] { return noise[at++ % noise.size()]; };
  for (int table = 0; table < 60; ++table) {
    uint16_t sublen[KOLVEX_MAX_MATCH + 1] = {};
    uint16_t dist = 1;
    const unsigned longest = table % 3 == 0 ? 3 : 40;
    for (size_t k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH;) {
      const size_t stretch = 1 + next() % longest;
      for (size_t i = 0; i < stretch && k <= KOLVEX_MAX_MATCH; ++i) sublen[k++] = dist;
      dist = static_cast<uint16_t>(dist + 1 + next() % 100);
    }
    for (size_t length : {0, 2, 3, 4, 10, 11, 12, 19, 20, 100, 257, 258}) {
      for (unsigned max : {1u, 8u, 259u}) {
        std::vector<uint16_t> want_end, want_dist;
        for (size_t k = KOLVEX_MIN_MATCH; k <= length && want_end.size() < max; ++k) {
          if (k == length || sublen[k] != sublen[k + 1]) {
            want_end.push_back(static_cast<uint16_t>(k));
            want_dist.push_back(sublen[k]);
          }
        }
        uint16_t end[KOLVEX_MAX_MATCH + 1];
        uint16_t got_dist[KOLVEX_MAX_MATCH + 1];
        const unsigned n = KolvexTableRuns(sublen, length, max, end, got_dist);
        const std::string what = "table " + std::to_string(table) + ", length " +
                                 std::to_string(length) + ", at most " + std::to_string(max);
        ASSERT_EQ(n, want_end.size()) << what;
        EXPECT_EQ(std::vector<uint16_t>(end, end + n), want_end) << what;
        EXPECT_EQ(std::vector<uint16_t>(got_dist, got_dist + n), want_dist) << what;
      }
    }
  }
}

}  // namespace
