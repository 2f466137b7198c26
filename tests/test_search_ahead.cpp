// Searching a block ahead of its parse, a range of positions at a time, must
// leave exactly what the parse's own first passes would: the same cache
// entries, run table, side record and longest matches, and runs decoded from
// them that the passes read instead, hence the same parse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "match/cache.h"
#include "match/lz77.h"
#include "match/runs_table.h"
#include "driver/search_ahead.h"
#include "parse/squeeze.h"
#include "test_support.h"
#include "match/workspace.h"

using kolvex_test::Bytes;
using kolvex_test::Concat;

namespace {

// Prefixes of one random string, longest first, then the string itself: at
// its start the nearest match of every length is at another distance, more
// than the cache's eight entries hold.
Bytes ShrinkingPrefixes(size_t rounds, unsigned seed) {
  Bytes out;
  for (size_t r = 0; r < rounds; r++) {
    const Bytes word = kolvex_test::RandomBytes(40, seed + static_cast<unsigned>(r));
    for (size_t len = word.size(); len >= 3; len--) {
      out.insert(out.end(), word.begin(), word.begin() + static_cast<long>(len));
      const Bytes gap = kolvex_test::RandomBytes(4, seed + static_cast<unsigned>(r * 64 + len));
      out.insert(out.end(), gap.begin(), gap.end());
    }
    out.insert(out.end(), word.begin(), word.end());
  }
  return out;
}

struct Parsed {
  KolvexBlockContext s;
  KolvexWorkspace ws;
  KolvexRunsTable runs;
  KolvexSymbolStore store;
  ~Parsed() {
    KolvexStoreFree(&store);
    KolvexBlockContextFree(&s);
  }
};

const KolvexSettings* Settings() {
  static KolvexSettings settings = [] {
    KolvexSettings s;
    KolvexInitSettings(&s);
    return s;
  }();
  return &settings;
}

// The block [cuts.front(), cuts.back()) parsed with its ranges between cuts
// searched ahead (each with chains of its own) and decoded into runs, or
// plainly when cuts is empty. drop_record: the record made ahead is dropped,
// as one beyond its budget is, and the runs with it.
void Parse(const Bytes& in, size_t begin, size_t end, const std::vector<size_t>& cuts,
           bool drop_record, Parsed* p, KolvexLongestMatches* found) {
  // Ranges searched ahead clear their own positions of the cache.
  KolvexBlockContextInit(Settings(), begin, end,
                         cuts.empty() ? KolvexCacheUse::kCleared : KolvexCacheUse::kUncleared,
                         &p->s);
  p->s.ws = &p->ws;
  KolvexStoreInit(in.data(), &p->store);
  if (!cuts.empty()) {
    KolvexAheadBegin(&p->s, in.data(), found, &p->ws.record);
    KolvexVector<KolvexSearchRecord> ranges(cuts.size() - 1);
    p->runs.block_begin = begin;
    p->runs.block_end = end;
    p->runs.ranges.resize(cuts.size() - 1);
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
      KolvexWorkspace own;
      KolvexSearchAhead(&p->s, in.data(), cuts[k], cuts[k + 1], &own.chains, found, &p->ws.record,
                        &ranges[k]);
      KolvexRunsDecode(&p->s, &ranges[k], cuts[k] - begin, cuts[k + 1] - begin, &p->runs.ranges[k]);
    }
    KolvexAheadFinish(&p->ws.record, &ranges);
    if (drop_record) KolvexRecordClear(&p->ws.record);
    p->s.found = found;
    if (p->ws.record.ready) p->s.runs = &p->runs;
  }
  KolvexOptimalParse(&p->s, in.data(), begin, end, 2, &p->store);
}

bool Searched(const KolvexMatchCache& lmc, size_t i) {
  return !(lmc.length[i] == 1 && lmc.dist[i] == 0);
}

// The parse of [begin, end) with its searches made ahead (ahead, found)
// against the plain one: the same symbols, every cache entry the plain
// passes filled, the same longest matches, run table and side record.
void ExpectLikePlain(const Bytes& in, size_t begin, size_t end, const Parsed& plain,
                     const Parsed& ahead, const KolvexLongestMatches& found) {
  ASSERT_EQ(ahead.store.size, plain.store.size);
  for (size_t k = 0; k < plain.store.size; k++) {
    ASSERT_EQ(ahead.store.litlens[k], plain.store.litlens[k]) << "symbol " << k;
    ASSERT_EQ(ahead.store.dists[k], plain.store.dists[k]) << "symbol " << k;
  }

  // Every entry the plain passes filled, byte for byte.
  const KolvexMatchCache& want = *plain.s.lmc;
  const KolvexMatchCache& got = *ahead.s.lmc;
  for (size_t i = 0; i < end - begin; i++) {
    if (!Searched(want, i)) continue;
    ASSERT_EQ(got.length[i], want.length[i]) << "position " << begin + i;
    ASSERT_EQ(got.dist[i], want.dist[i]) << "position " << begin + i;
    ASSERT_EQ(std::memcmp(got.sublen + 24 * i, want.sublen + 24 * i, 24), 0)
        << "position " << begin + i;
    // and the greedy parse read the same longest match.
    if (want.length[i] < KOLVEX_MIN_MATCH) continue;
    ASSERT_EQ(found.length[i], want.length[i]) << "position " << begin + i;
    ASSERT_EQ(found.dist[i], want.dist[i]) << "position " << begin + i;
  }

  const KolvexSearchRecord& wrec = plain.ws.record;
  const KolvexSearchRecord& grec = ahead.ws.record;
  ASSERT_TRUE(KolvexRecordMatches(&wrec, in.data(), begin, end, plain.s.lmc));
  ASSERT_TRUE(KolvexRecordMatches(&grec, in.data(), begin, end, ahead.s.lmc));
  ASSERT_TRUE(grec.runs == wrec.runs);
  // The plain pass skips positions inside long runs; the rest it answers
  // from the record must read the same from the one made ahead.
  ASSERT_FALSE(wrec.side_pos.empty());
  size_t cursor = 0;
  for (size_t k = 0; k < wrec.side_pos.size(); k++) {
    const size_t pos = begin + wrec.side_pos[k];
    const long g = KolvexRecordFind(&grec, pos, &cursor);
    ASSERT_GE(g, 0) << "position " << pos;
    const size_t len = KolvexRecordLength(&wrec, static_cast<long>(k));
    ASSERT_EQ(KolvexRecordLength(&grec, g), len) << "position " << pos;
    uint16_t wt[KOLVEX_MAX_MATCH + 1] = {};
    uint16_t gt[KOLVEX_MAX_MATCH + 1] = {};
    KolvexRecordUnpack(&wrec, static_cast<long>(k), len, wt);
    KolvexRecordUnpack(&grec, g, len, gt);
    ASSERT_EQ(std::memcmp(wt, gt, sizeof(wt)), 0) << "position " << pos;
  }
}

TEST(SearchAhead, LeavesWhatTheFirstPassesWould) {
  const Bytes text = kolvex_test::TextLike(180000, 7);
  const Bytes runs = Concat({kolvex_test::TextLike(30000, 8), Bytes(70000, 'z'),
                             kolvex_test::TextLike(30000, 9), Bytes(600, 'y'),
                             kolvex_test::TextLike(20000, 10)});
  const Bytes prefixes = ShrinkingPrefixes(120, 11);
  const struct {
    const char* name;
    const Bytes& in;
    std::vector<size_t> cuts;  // the block is cuts.front() to cuts.back()
    bool overflows = false;    // side entries before the block's last 258 positions
    bool drop_record = false;
  } cases[] = {
      // Matches reach back before the block and before every range.
      {"window before the block", text, {40000, 86000, 133000, 180000}},
      {"block at the input's start", text, {0, 70000, 140000}},
      // A run longer than the run table's limit, cut in its middle.
      {"runs across a cut", runs, {0, 75000, runs.size()}},
      {"tables beyond the cache", prefixes, {0, 30000, 60000, prefixes.size()}, true},
      // Ranges of one position, and a cut among the last 258 positions.
      {"short ranges at the end", text, {0, 90000, 179800, 179999, 180000}},
      // The first pass then records on its own.
      {"record dropped", text, {20000, 60000, 100000}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t begin = c.cuts.front();
    const size_t end = c.cuts.back();
    Parsed plain;
    Parse(c.in, begin, end, {}, false, &plain, nullptr);
    Parsed ahead;
    KolvexLongestMatches found;
    Parse(c.in, begin, end, c.cuts, c.drop_record, &ahead, &found);
    ASSERT_EQ(ahead.s.runs != nullptr, !c.drop_record);

    ExpectLikePlain(c.in, begin, end, plain, ahead, found);
    if (c.overflows) {
      const KolvexSearchRecord& wrec = plain.ws.record;
      ASSERT_LT(begin + wrec.side_pos.front(), end - KOLVEX_MAX_MATCH);
    }
  }
}

// On one thread a part is searched ahead as a whole, with the part's end;
// each block takes those answers up to its tail and searches the tail with
// its own end: the same as the block's own search ahead.
TEST(SearchAhead, BlockTakesAWiderSearchUpToItsTail) {
  const Bytes text = kolvex_test::TextLike(120000, 14);
  const Bytes run = Concat({kolvex_test::TextLike(40000, 15), Bytes(70000, 'q'),
                            kolvex_test::TextLike(20000, 16)});
  const struct {
    const char* name;
    const Bytes& in;
    size_t wide_begin;
    size_t begin;
    size_t end;  // the wide search ends at the input's end
  } cases[] = {
      {"matches past the block's end", text, 0, 30000, 70000},
      {"a long run past the block's end", run, 0, 10000, 60000},
      // No tail: the last block of a part.
      {"block at the wide search's end", text, 20000, 60000, 120000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KolvexBlockContext wide;
    KolvexBlockContextInit(Settings(), c.wide_begin, c.in.size(), KolvexCacheUse::kUncleared,
                           &wide);
    KolvexLongestMatches wide_found;
    KolvexSearchRecord wide_record;
    KolvexSearchRecord wide_side;
    {
      KolvexWorkspace own;
      KolvexAheadBegin(&wide, c.in.data(), &wide_found, &wide_record);
      KolvexSearchAhead(&wide, c.in.data(), c.wide_begin, c.in.size(), &own.chains, &wide_found,
                        &wide_record, &wide_side);
    }
    ASSERT_TRUE(wide_side.ready);

    Parsed plain;
    Parse(c.in, c.begin, c.end, {}, false, &plain, nullptr);
    Parsed ahead;
    KolvexLongestMatches found;
    KolvexBlockContextInit(Settings(), c.begin, c.end, KolvexCacheUse::kNone, &ahead.s);
    ahead.s.lmc = new KolvexMatchCache;
    KolvexCacheView(wide.lmc, c.begin - c.wide_begin, ahead.s.lmc);
    ahead.s.ws = &ahead.ws;
    KolvexStoreInit(c.in.data(), &ahead.store);
    const size_t tail = KolvexAheadTail(c.in.data(), c.begin, c.end, c.in.size());
    KolvexAheadBegin(&ahead.s, c.in.data(), &found, &ahead.ws.record);
    KolvexVector<KolvexSearchRecord> ranges(2);
    ahead.runs.block_begin = c.begin;
    ahead.runs.block_end = c.end;
    ahead.runs.ranges.resize(2);
    KolvexAheadTake(&ahead.s, c.wide_begin, wide_found, wide_record, wide_side, c.begin, tail,
                    &found, &ahead.ws.record, &ranges[0]);
    {
      KolvexWorkspace own;
      KolvexSearchAhead(&ahead.s, c.in.data(), tail, c.end, &own.chains, &found,
                        &ahead.ws.record, &ranges[1], KolvexTreeUse::kWhenWalksCost);
    }
    KolvexRunsDecode(&ahead.s, &ranges[0], 0, tail - c.begin, &ahead.runs.ranges[0]);
    KolvexRunsDecode(&ahead.s, &ranges[1], tail - c.begin, c.end - c.begin,
                     &ahead.runs.ranges[1]);
    KolvexAheadFinish(&ahead.ws.record, &ranges);
    ASSERT_TRUE(ahead.ws.record.ready);
    ahead.s.found = &found;
    ahead.s.runs = &ahead.runs;
    KolvexOptimalParse(&ahead.s, c.in.data(), c.begin, c.end, 2, &ahead.store);
    ExpectLikePlain(c.in, c.begin, c.end, plain, ahead, found);
  }
}

// Without a cache (the first split's greedy parse) only the longest
// matches are found ahead; the greedy parse reading them is the same.
TEST(SearchAhead, GreedyParseWithoutCacheReadsTheSameMatches) {
  const Bytes in = Concat({kolvex_test::TextLike(90000, 12), Bytes(70000, 'r'),
                           kolvex_test::TextLike(60000, 13)});
  const size_t begin = 20000;
  const size_t end = in.size();
  const std::vector<size_t> cuts = {begin, 80000, 130000, end};
  KolvexSymbolStore want;
  KolvexSymbolStore got;
  KolvexStoreInit(in.data(), &want);
  KolvexStoreInit(in.data(), &got);
  {
    KolvexBlockContext s;
    KolvexBlockContextInit(Settings(), begin, end, KolvexCacheUse::kNone, &s);
    KolvexGreedyParse(&s, in.data(), begin, end, &want);
  }
  {
    KolvexBlockContext s;
    KolvexBlockContextInit(Settings(), begin, end, KolvexCacheUse::kNone, &s);
    KolvexLongestMatches found;
    KolvexAheadBegin(&s, in.data(), &found, nullptr);
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
      KolvexWorkspace own;
      KolvexSearchAhead(&s, in.data(), cuts[k], cuts[k + 1], &own.chains, &found, nullptr,
                        nullptr);
    }
    s.found = &found;
    KolvexGreedyParse(&s, in.data(), begin, end, &got);
  }
  ASSERT_EQ(got.size, want.size);
  for (size_t k = 0; k < want.size; k++) {
    ASSERT_EQ(got.litlens[k], want.litlens[k]) << "symbol " << k;
    ASSERT_EQ(got.dists[k], want.dists[k]) << "symbol " << k;
  }
  KolvexStoreFree(&want);
  KolvexStoreFree(&got);
}

}  // namespace
