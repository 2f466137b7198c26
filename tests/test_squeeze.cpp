// Optimal parsing: cost models, the shortest path and its iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "block/deflate.h"
#include "api/kolvex_lib.h"
#include "match/lz77.h"
#include "parse/squeeze.h"
#include "match/workspace.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Lines;

namespace {

// The defaults go in first, because KolvexInitSettings fills the whole struct and would overwrite
// flags set before it. Both flags default to 0 here, which keeps a parse silent.
KolvexSettings Settings(int verbose = 0, int verbose_iterations = 0) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.verbose = verbose;
  s.verbose_iterations = verbose_iterations;
  return s;
}

// Every symbol starts where the previous ended, literals hold their byte and
// matches really repeat earlier input.
void ExpectStoreCovers(const KolvexSymbolStore& store, const Bytes& in, size_t instart,
                       size_t inend) {
  // pos is an absolute offset into in, not one relative to instart. A failing ASSERT below returns
  // from this helper only, so the calling test carries on after it.
  size_t pos = instart;
  for (size_t i = 0; i < store.size; ++i) {
    ASSERT_EQ(store.pos[i], pos) << "symbol " << i;
    if (store.dists[i] == 0) {
      ASSERT_EQ(store.litlens[i], in[pos]) << "symbol " << i;
      pos += 1;
    } else {
      // A match may reach back before instart but not before in[0]. Without this check the
      // unsigned index pos + k - dist in the loop below could wrap around.
      ASSERT_LE(store.dists[i], pos);
      // Comparing byte by byte also covers overlapping matches. With distance 1 and length 5, the
      // bytes from k = 1 on are compared with bytes of the match itself.
      for (size_t k = 0; k < store.litlens[i]; ++k) {
        ASSERT_EQ(in[pos + k], in[pos + k - store.dists[i]]) << "symbol " << i;
      }
      pos += store.litlens[i];
    }
  }
  // The loop proves that the symbols join up; this proves that they neither stop short of the
  // block's end nor run past it.
  EXPECT_EQ(pos, inend);
}

// Pins the generator's sequence and the first perturbation made with it. A change in either alters
// which statistics later iterations see, and with them the parses.
TEST(SqueezeRng, FirstValuesAndFirstPerturbation) {
  KolvexRng rng{1, 2};
  const uint32_t expected[] = {550651472u,  2842876160u, 2457330511u,
                               338550345u, 2305076030u, 3880432749u};
  for (uint32_t v : expected) EXPECT_EQ(KolvexRngNext(&rng), v);

  KolvexParseStats stats{};
  // Every slot gets a distinct value, so a changed slot shows where its new value came from. Slot
  // 3 ends as 1062 = 1000 + 62, the starting value of slot 62.
  for (int i = 0; i < 288; ++i) stats.ll_freqs[i] = 1000 + i;
  for (int i = 0; i < 32; ++i) stats.d_freqs[i] = 5000 + i;
  // A new generator is needed because rng has already advanced six steps.
  KolvexRng fresh{1, 2};
  KolvexRandomizeStats(&fresh, &stats);
  EXPECT_EQ(stats.ll_freqs[0], 1000u);
  EXPECT_EQ(stats.ll_freqs[1], 1001u);
  EXPECT_EQ(stats.ll_freqs[2], 1002u);
  EXPECT_EQ(stats.ll_freqs[3], 1062u);
  EXPECT_EQ(stats.ll_freqs[4], 1004u);
  // The end-of-block symbol occurs once per block, so its count must be 1 after the perturbation,
  // whatever was drawn for it.
  EXPECT_EQ(stats.ll_freqs[256], 1u);
  // Distance slots started as 5000 to 5031 and literal/length slots as 1000 to 1287. Staying in
  // the first range shows that distances are replaced only by other distance counts.
  for (int i = 0; i < 32; ++i) {
    EXPECT_GE(stats.d_freqs[i], 5000u);
    EXPECT_LT(stats.d_freqs[i], 5032u);
  }
}

TEST(SqueezeStats, BlendAddsHalfThePrevious) {
  struct Case {
    size_t current, previous, blended;
  };
  // The result is current plus half of previous, rounded down: 10 + 7/2 gives 13, 10 + 1/2 stays
  // 10, and 5 + 1000001/2 gives 500005.
  const Case cases[] = {{10, 7, 13}, {10, 1, 10}, {0, 0, 0}, {0, 3, 1}, {5, 1000001, 500005}};
  for (const Case& c : cases) {
    KolvexParseStats cur{};
    KolvexParseStats prev{};
    cur.ll_freqs[42] = c.current;
    prev.ll_freqs[42] = c.previous;
    cur.d_freqs[7] = c.current;
    prev.d_freqs[7] = c.previous;
    KolvexBlendStats(&cur, &prev);
    EXPECT_EQ(cur.ll_freqs[42], c.blended) << c.current << " + " << c.previous;
    EXPECT_EQ(cur.d_freqs[7], c.blended) << c.current << " + " << c.previous;
  }
}

TEST(SqueezeStats, FromStoreCountsSymbolsAndEndOfBlock) {
  Bytes in(64, 'x');
  KolvexSymbolStore store;
  // The positions passed below follow from the lengths: literals at 0 and 1, a match of 10 at 2,
  // so the next match starts at 12.
  KolvexStoreInit(in.data(), &store);
  KolvexStoreAdd('x', 0, 0, &store);
  KolvexStoreAdd('x', 0, 1, &store);
  KolvexStoreAdd(10, 1, 2, &store);   // length symbol 264, distance symbol 0
  KolvexStoreAdd(3, 2, 12, &store);   // 257, 1
  KolvexParseStats stats{};
  KolvexStatsFromStore(&store, &stats);
  EXPECT_EQ(stats.ll_freqs['x'], 2u);
  EXPECT_EQ(stats.ll_freqs[264], 1u);
  EXPECT_EQ(stats.ll_freqs[257], 1u);
  // No stored symbol stands for the end of the block; the count of 1 is added while the statistics
  // are built.
  EXPECT_EQ(stats.ll_freqs[256], 1u);
  EXPECT_EQ(stats.d_freqs[0], 1u);
  EXPECT_EQ(stats.d_freqs[1], 1u);
  // Only a loose upper limit is asked for, so this line does not fix the formula that turns counts
  // into costs.
  EXPECT_LT(stats.ll_costs[256], 100.0);
  // Match cost: extra bits of length 11 (1) and distance 7 (1) plus both symbol costs.
  stats.ll_costs[265] = 3.25;
  // The costs written by hand are sums of quarters, which binary floating point holds exactly.
  // That is why the totals below can be compared with EXPECT_EQ.
  stats.d_costs[5] = 2.5;
  stats.ll_costs['q'] = 6.75;
  EXPECT_EQ(KolvexStatCost(11, 7, &stats), 1 + 1 + 3.25 + 2.5);
  // Length 10 is the last length without extra bits and uses symbol 264, whose cost still comes
  // from the counted statistics.
  EXPECT_EQ(KolvexStatCost(10, 7, &stats), 0 + 1 + stats.ll_costs[264] + 2.5);
  // Distance 0 marks a literal, so 'q' is read as a byte value and not as a match length.
  EXPECT_EQ(KolvexStatCost('q', 0, &stats), 6.75);
  KolvexStoreFree(&store);
}

TEST(SqueezeCosts, FixedCodeCostsAndLeastMatchCost) {
  struct Case {
    unsigned litlen, dist;
    double bits;
  };
  // A match costs its length code, length extra bits, 5 distance bits and distance extra bits.
  // Lengths 114 and 115 straddle the step from 7-bit to 8-bit length codes: 7 + 4 + 5 = 16 against
  // 8 + 4 + 5 = 17. Literals step from 8 to 9 bits between 143 and 144.
  const Case cases[] = {{0, 0, 8},   {143, 0, 8},   {144, 0, 9},    {255, 0, 9},
                        {3, 1, 12},  {258, 1, 13},  {11, 5, 14},    {114, 1, 16},
                        {115, 1, 17}, {3, 32768, 25}, {227, 24577, 8 + 5 + 5 + 13}};
  for (const Case& c : cases) {
    EXPECT_EQ(KolvexFixedCost(c.litlen, c.dist, nullptr), c.bits) << c.litlen << "," << c.dist;
  }
  // The least cost of any match is 7 + 5 bits, reached by a short length at a near distance with
  // no extra bits in either.
  EXPECT_EQ(KolvexMinCost(&KolvexFixedCost, nullptr), 12);
}

// The skip test of long matches compares costs with this bound instead of
// subtracting: it must be exactly the last float passing the subtraction.
TEST(SqueezePath, SkipBoundIsTheLastFloatWithinTheLeastCost) {
  // At 1e8 neighbouring floats are 8 apart. For a least cost of 13 the plain sum rounds to 1e8 +
  // 16, whose difference of 16 is too large, so the bound must be 1e8 + 8. For a least cost of 1
  // the bound is the base itself.
  std::vector<std::pair<float, float>> cases = {
      {0.0f, 1.0f},      {0.0f, 12.0f},  {3.0f, 7.5f},   {1e8f, 1.0f},  {1e8f, 13.0f},
      {16777216.0f, 1.0f}, {1234.5678f, 9.87654f}, {1e-3f, 1e-7f},
      // base + fmincost rounds below the bound, and above it
      {0x1.77a462p-1f, 0x1.316b98p+0f}, {0x1.560a84p+6f, 0x1.3f75fcp+8f},
      {0x1.9e5bc8p+7f, 0x1.1bde3p-2f}, {0x1.0dc4a8p+6f, 0x1.d3b646p+0f}};
  // The fixed seed makes a failing case come back on the next run with the same standard library.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> base(0.0f, 5e6f), least(0.5f, 40.0f);
  for (int n = 0; n < 2000; n++) cases.push_back({base(rng), least(rng)});
  for (auto [b, m] : cases) {
    const float t = KolvexSkipBound(b, m);
    // These two checks pin down one value: t passes the subtraction and the very next float fails
    // it. Subtracting the same b keeps the order of floats, so everything above t fails too.
    EXPECT_LE(t - b, m) << b << " " << m;
    EXPECT_GT(std::nextafter(t, HUGE_VALF) - b, m) << b << " " << m;
  }
}

TEST(SqueezePath, TraceFollowsLengthsBackwards) {
  // The walk starts at 8, takes 4 to reach 4, takes 3 to reach 1, and takes 1 to reach 0; turned
  // round this is 1, 3, 4. The 9s sit at positions the walk must not visit and would show up in
  // the path if it did.
  const uint16_t length_array[] = {0, 1, 9, 9, 3, 9, 9, 9, 4};
  KolvexVector<uint16_t> path;
  KolvexTracePath(8, length_array, &path);
  EXPECT_EQ(path, (KolvexVector<uint16_t>{1, 3, 4}));
  // With nothing to cover, the walk is over before it reads a length.
  KolvexVector<uint16_t> empty;
  KolvexTracePath(0, length_array, &empty);
  EXPECT_TRUE(empty.empty());
}

// Cost models for tie tests: literals cost 1, a match of length k costs k
// (tie) or k + 0.5 (the literals are strictly cheaper).
double TieModel(unsigned litlen, unsigned dist, void* extra) {
  if (dist == 0) return 1;
  // extra arrives as an untyped pointer, so the caller must pass the address of a double that
  // lives as long as the search.
  return litlen + *static_cast<double*>(extra);
}

TEST(SqueezePath, EqualCostKeepsTheMatchCheaperLiteralWins) {
  // The only repeat is the second "abcd", at position 5 and distance 5. Five literals and a match
  // of 4 cost 5 + 4 = 9, the same as nine literals; with 0.5 added the match route costs 9.5 and
  // loses.
  const std::string text = "abcdXabcd";
  const Bytes in(text.begin(), text.end());
  KolvexSettings settings = Settings();
  struct Case {
    double match_extra;
    KolvexVector<uint16_t> path;
  };
  const Case cases[] = {{0.0, {1, 1, 1, 1, 1, 4}}, {0.5, {1, 1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, 0, in.size(), KolvexCacheUse::kNone, &s);
    // One entry for each position the path can reach, including the end, hence the extra element.
    // Entry i holds the length of the step that arrives at i.
    std::vector<uint16_t> length_array(in.size() + 1);
    double extra = c.match_extra;
    double cost =
        KolvexShortestPath(&s, in.data(), 0, in.size(), &TieModel, &extra, length_array.data());
    // The cost is 9 in both cases, so only the path can show how the tie was settled.
    EXPECT_EQ(cost, 9.0);
    KolvexVector<uint16_t> path;
    KolvexTracePath(in.size(), length_array.data(), &path);
    EXPECT_EQ(path, c.path) << "match extra " << c.match_extra;
    KolvexBlockContextFree(&s);
  }
}

// The search takes a shortcut inside long runs; whatever it skips, the path
// must still be the cheapest one. The reference is a full search over every
// length at distance 1, the only distance a run of one byte needs.
TEST(SqueezePath, LongRunsStillGetTheCheapestPath) {
  for (size_t n : {size_t{600}, size_t{2000}, size_t{2345}}) {
    const Bytes in(n, 'z');
    // best[i] is the least cost of coding the first i bytes, and 1e30 marks a position not reached
    // yet. Positions are extended in rising order, so best[i] is final before anything builds on
    // it.
    std::vector<double> best(n + 1, 1e30);
    best[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      best[i + 1] = std::min(best[i + 1], best[i] + KolvexFixedCost('z', 0, nullptr));
      // No match can start at position 0, as there is no earlier byte to copy. The other limits
      // keep lengths within 3 to 258 and inside the input.
      for (size_t k = 3; i >= 1 && k <= 258 && i + k <= n; ++k) {
        best[i + k] = std::min(best[i + k], best[i] + KolvexFixedCost(static_cast<unsigned>(k), 1,
                                                                        nullptr));
      }
    }
    KolvexSettings settings = Settings();
    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, 0, in.size(), KolvexCacheUse::kCleared, &s);
    std::vector<uint16_t> length_array(in.size() + 1);
    double cost = KolvexShortestPath(&s, in.data(), 0, in.size(), &KolvexFixedCost, nullptr,
                                     length_array.data());
    // Fixed costs are whole numbers of bits and the totals are small, so exact equality is a fair
    // demand.
    EXPECT_EQ(cost, best[n]) << n;
    KolvexVector<uint16_t> path;
    KolvexTracePath(in.size(), length_array.data(), &path);
    double traced = 0;
    size_t covered = 0;
    for (uint16_t len : path) {
      // Matches are at least 3 long, so a length of 1 can only be a literal. Each match is priced
      // at distance 1, the cheapest distance, which is what a cheapest path through a run must
      // have paid.
      traced += len == 1 ? KolvexFixedCost('z', 0, nullptr) : KolvexFixedCost(len, 1, nullptr);
      covered += len;
    }
    EXPECT_EQ(covered, n);
    EXPECT_EQ(traced, cost) << n;
    KolvexBlockContextFree(&s);
  }
}

// Several lengths relaxed per step must decide every length as one alone
// does: the same costs, the same lengths, on matches of every shape and up
// to the block's last positions (where the widest steps give way).
TEST(SqueezePath, EveryStepWidthGivesTheSameParse) {
  const Bytes chunk = kolvex_test::RandomBytes(300, 5);
  Bytes repeats;
  for (int k = 0; k < 6; ++k) {
    // The copies are 280, 240 and 200 bytes long in turn, so matches between them stop at
    // different lengths. The byte k after each copy differs from one copy to the next.
    repeats.insert(repeats.end(), chunk.begin(), chunk.begin() + 280 - 40 * (k % 3));
    repeats.push_back(static_cast<unsigned char>(k));
  }
  Bytes periods;  // matches whose nearest distance changes along the length
  for (int k = 0; periods.size() < 5000; ++k) {
    // The bytes cycle through a, b, c for 97 positions and then through b, c, d for the next 97,
    // alternating from there on.
    periods.push_back(static_cast<unsigned char>('a' + k % 3 + (k / 97) % 2));
  }
  const Bytes runs =
      kolvex_test::Concat({Bytes(700, 'z'), kolvex_test::TextLike(900, 8), Bytes(300, 'z')});
  // Long matches at many distances in a block large enough for the steps'
  // floors: copies of one stretch, each with a few bytes changed.
  Bytes copies;
  const Bytes stretch = kolvex_test::RandomBytes(1500, 11);
  for (int k = 0; copies.size() < 16000; ++k) {
    Bytes copy = stretch;
    // XOR with a nonzero value is sure to change the byte. The first change moves with k, and the
    // spacing goes through 150, 240, 330 and 420, so different pairs of copies agree over
    // different stretches.
    for (size_t at = 37 * k % 211; at < copy.size(); at += 150 + 90 * (k % 4)) copy[at] ^= 0x5a;
    copies.insert(copies.end(), copy.begin(), copy.begin() + 900 + 110 * (k % 6));
  }
  struct Input {
    const char* name;
    Bytes data;
    size_t instart;
  };
  // A nonzero instart leaves earlier input for matches to reach into. In "runs" the block begins
  // 100 bytes into the first run, and the last input is shorter than the longest match of 258.
  const Input inputs[] = {
      {"text", kolvex_test::TextLike(20000, 6), 0},
      {"text after a prefix", kolvex_test::TextLike(9000, 7), 2500},
      {"repeats", repeats, 0},
      {"periods", periods, 0},
      {"runs", runs, 100},
      {"random", kolvex_test::RandomBytes(3000, 9), 0},
      {"copies", copies, 0},
      {"shorter than a step's reach", kolvex_test::TextLike(200, 10), 0},
  };
  KolvexSettings settings = Settings();
  for (const Input& input : inputs) {
    const Bytes& in = input.data;
    const size_t n = in.size() - input.instart;
    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, input.instart, in.size(), KolvexCacheUse::kCleared, &s);
    // Statistics of a real parse, and a model where matches cost little.
    KolvexSymbolStore greedy;
    KolvexStoreInit(in.data(), &greedy);
    KolvexGreedyParse(&s, in.data(), input.instart, in.size(), &greedy);
    KolvexParseStats stats{};
    KolvexStatsFromStore(&greedy, &stats);
    KolvexParseStats cheap = stats;
    // Only distance costs shrink; literal and length costs stay. This makes matches win more often
    // than the real statistics would let them.
    for (double& c : cheap.d_costs) c *= 0.25;
    KolvexStoreFree(&greedy);
    struct Model {
      const char* name;
      KolvexCostModel* cost;
      void* context;
    };
    // The models keep pointers to stats and cheap, so both must stay alive and unchanged until the
    // last search below.
    const Model models[] = {{"fixed", &KolvexFixedCost, nullptr},
                            {"statistics", &KolvexStatCost, &stats},
                            {"cheap matches", &KolvexStatCost, &cheap}};
    for (const Model& m : models) {
      std::vector<uint16_t> one(n + 1);
      // One length per step is the reference. The context s is shared by all searches of this
      // input, so each of them works on the same block and cache.
      const double cost = KolvexShortestPathLanes(&s, in.data(), input.instart, in.size(), m.cost,
                                                  m.context, one.data(), 1);
      for (unsigned lanes : {4u, 8u}) {
        std::vector<uint16_t> wide(n + 1);
        const std::string what =
            std::string(input.name) + ", " + m.name + ", " + std::to_string(lanes) + " lanes";
        // The costs are compared without tolerance: a wider step that added or rounded in another
        // order would already be a different search.
        EXPECT_EQ(KolvexShortestPathLanes(&s, in.data(), input.instart, in.size(), m.cost,
                                          m.context, wide.data(), lanes),
                  cost)
            << what;
        // Equal cost is not enough, since two different parses can tie. The whole length array
        // must agree, including entries that are not on the final path.
        EXPECT_EQ(wide, one) << what;
      }
    }
    KolvexBlockContextFree(&s);
  }
  // The test passes on such a processor as well; the printed line tells the log's reader that
  // eight-length steps were not exercised.
  if (KolvexWidestLanes() < 8) std::printf("note: this processor has no eight-length steps\n");
}

TEST(SqueezeRun, FixedParseIsValidAndNoWorseThanGreedy) {
  // Text gives many matches and the random tail almost none, so the parse has to handle both in
  // one block.
  Bytes in = kolvex_test::TextLike(6000, 3);
  const Bytes tail = kolvex_test::RandomBytes(500, 4);
  in.insert(in.end(), tail.begin(), tail.end());
  KolvexSettings settings = Settings();
  // Block starts after a prefix, so matches may reach back before it.
  const size_t instart = 1500;
  const size_t inend = in.size();

  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, instart, inend, KolvexCacheUse::kCleared, &s);
  KolvexSymbolStore fixedstore;
  KolvexStoreInit(in.data(), &fixedstore);
  std::vector<uint16_t> length_array(inend - instart + 1);
  KolvexVector<uint16_t> path;
  double cost = KolvexRunModel(&s, in.data(), instart, inend, &KolvexFixedCost, nullptr,
                               length_array.data(), &path, &fixedstore);
  ExpectStoreCovers(fixedstore, in, instart, inend);
  // Each length on the path becomes exactly one symbol in the store.
  EXPECT_EQ(path.size(), fixedstore.size);
  // Integer costs stay exact in the float array: the search's cost is the
  // block's fixed size without the 3 header bits and the 7 end-of-block bits.
  EXPECT_EQ(cost + 10, KolvexBlockBits(&fixedstore, fixedstore.size, KolvexBlockType::kFixed));

  KolvexSymbolStore parsed;
  KolvexStoreInit(in.data(), &parsed);
  // The ready-made fixed parse must give the same symbols as the search run by hand above with the
  // fixed cost model.
  KolvexFixedCostParse(&s, in.data(), instart, inend, &parsed);
  EXPECT_EQ(parsed.litlens, fixedstore.litlens);
  EXPECT_EQ(parsed.dists, fixedstore.dists);

  KolvexSymbolStore greedy;
  KolvexStoreInit(in.data(), &greedy);
  KolvexGreedyParse(&s, in.data(), instart, inend, &greedy);
  // The greedy parse is itself one way through the block, so a cheapest path measured with the
  // same fixed code cannot be larger.
  EXPECT_LE(KolvexBlockBits(&fixedstore, fixedstore.size, KolvexBlockType::kFixed),
            KolvexBlockBits(&greedy, greedy.size, KolvexBlockType::kFixed));

  KolvexStoreFree(&fixedstore);
  KolvexStoreFree(&parsed);
  KolvexStoreFree(&greedy);
  KolvexBlockContextFree(&s);
}

TEST(SqueezeRun, EmptyAndOneByteBlocks) {
  const Bytes in = {'q', 'r'};
  KolvexSettings settings = Settings();
  for (size_t inend : {size_t{1}, size_t{2}}) {
    // Each inend is tried with a one-byte block first and then with instart == inend, an empty
    // block. For inend = 2 both have input before them.
    for (size_t instart = inend - 1; instart <= inend; ++instart) {
      KolvexBlockContext s;
      KolvexBlockContextInit(&settings, instart, inend, KolvexCacheUse::kCleared, &s);
      KolvexSymbolStore store;
      KolvexStoreInit(in.data(), &store);
      KolvexFixedCostParse(&s, in.data(), instart, inend, &store);
      // A single byte is too short for a match, so the symbol count equals the byte count: one
      // literal, or nothing at all.
      ASSERT_EQ(store.size, inend - instart);
      if (store.size == 1) {
        EXPECT_EQ(store.litlens[0], in[instart]);
        EXPECT_EQ(store.dists[0], 0);
      }
      KolvexStoreFree(&store);
      KolvexBlockContextFree(&s);
    }
  }
}

// Holds its own copies of the symbols, so a result can be compared after its store and context are
// gone.
struct ParseResult {
  KolvexVector<uint16_t> litlens, dists;
  double bits = 0;
  std::string err;
};

// Runs one complete optimal parse and checks that its symbols cover the block before returning
// them. bits is the size as a dynamic block, and err is the text of the report lines.
ParseResult OptimalParse(const Bytes& in, size_t instart, int iterations,
                         const KolvexSettings& settings, KolvexWorkspace* ws = nullptr) {
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, instart, in.size(), KolvexCacheUse::kCleared, &s);
  // The workspace and the report are attached after the context is initialised and before the
  // parse that uses them. Without ws the parse runs with a null workspace.
  s.ws = ws;
  KolvexSymbolStore store;
  KolvexStoreInit(in.data(), &store);
  // The context only points at this local object, so it must outlive the parse, and its text is
  // copied out before the function returns.
  KolvexReportLines report;
  s.report = &report;
  KolvexOptimalParse(&s, in.data(), instart, in.size(), iterations, &store);
  ParseResult r;
  r.err = report.text();
  ExpectStoreCovers(store, in, instart, in.size());
  r.litlens.assign(store.litlens.begin(), store.litlens.end());
  r.dists.assign(store.dists.begin(), store.dists.end());
  r.bits = KolvexBlockBits(&store, store.size, KolvexBlockType::kDynamic);
  KolvexStoreFree(&store);
  KolvexBlockContextFree(&s);
  return r;
}

TEST(SqueezeOptimal, ReportsAndKeepsTheBestIteration) {
  Bytes in = kolvex_test::TextLike(4000, 5);
  const Bytes noise = kolvex_test::RandomBytes(300, 6);
  in.insert(in.begin() + 2000, noise.begin(), noise.end());
  const int iterations = 12;  // enough to reach the perturbation steps

  // With verbose_iterations set, every iteration reports a line, which gives the full list of
  // sizes the later checks build on.
  ParseResult all = OptimalParse(in, 100, iterations, Settings(0, 1));
  std::vector<std::string> lines = Lines(all.err);
  ASSERT_EQ(lines.size(), static_cast<size_t>(iterations));
  std::vector<int> bits;
  for (int i = 0; i < iterations; ++i) {
    int it = -1;
    int b = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "Iteration %d: %d bit", &it, &b), 2) << lines[i];
    // sscanf accepts trailing text, so the line is rebuilt from the two numbers and compared
    // whole. This also checks that iterations are numbered from 0 without gaps.
    EXPECT_EQ(lines[i], "Iteration " + std::to_string(i) + ": " + std::to_string(b) + " bit");
    bits.push_back(b);
  }
  int best = *std::min_element(bits.begin(), bits.end());
  // The returned parse must be the smallest one reported, even if later iterations came out
  // larger.
  EXPECT_EQ(static_cast<int>(all.bits), best);

  // verbose alone: only the iterations that improved, in order.
  ParseResult improved = OptimalParse(in, 100, iterations, Settings(1, 0));
  std::string expected;
  // The start value is larger than any size this input can give, so iteration 0 counts as an
  // improvement. The strict comparison below leaves out iterations that only equal the best.
  int running = 1 << 30;
  for (int i = 0; i < iterations; ++i) {
    if (bits[i] < running) {
      running = bits[i];
      expected += "Iteration " + std::to_string(i) + ": " + std::to_string(bits[i]) + " bit\n";
    }
  }
  EXPECT_EQ(improved.err, expected);
  // The same input and settings always give the same parse.
  EXPECT_EQ(improved.litlens, all.litlens);
  EXPECT_EQ(improved.dists, all.dists);

  // Silent without verbose, and never worse than a single iteration.
  ParseResult one = OptimalParse(in, 100, 1, Settings());
  EXPECT_EQ(one.err, "");
  // The first iteration must not depend on how many are to follow, so a run of one ends with the
  // size the long run reported first.
  EXPECT_EQ(static_cast<int>(one.bits), bits[0]);
  EXPECT_LE(all.bits, one.bits);
}

// With a workspace, later passes answer from what the first one recorded and
// leave the positions inside long runs unsearched; without one, every pass
// walks the chains. Both must parse alike.
TEST(SqueezeOptimal, RecordedPassesParseAsWalkingOnes) {
  const Bytes text = kolvex_test::TextLike(3000, 7);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char* name;
    Bytes in;
    size_t instart;
  } cases[] = {
      {"one long run", join({text, Bytes(5000, 'z'), text}), 0},
      {"runs of several bytes",
       join({Bytes(1500, 'a'), Bytes(700, 'b'), text, Bytes(2100, 'a'), Bytes(900, 0)}), 0},
      {"run reaching the block end", join({text, Bytes(1300, 'q')}), 0},
      {"run before and inside the block", join({Bytes(4000, 'r'), text, Bytes(800, 'r')}), 2500},
  };
  // One workspace serves every case, so from the second case on it has already been used for
  // another input. Nothing left from that input may change the parse.
  KolvexWorkspace ws;
  for (const auto& c : cases) {
    // Four iterations leave three passes after the first, which are the ones that can answer from
    // recorded matches.
    ParseResult walked = OptimalParse(c.in, c.instart, 4, Settings());
    ParseResult recorded = OptimalParse(c.in, c.instart, 4, Settings(), &ws);
    EXPECT_EQ(recorded.litlens, walked.litlens) << c.name;
    EXPECT_EQ(recorded.dists, walked.dists) << c.name;
  }
}

TEST(SqueezeOptimal, EmptyBlockStillIterates) {
  const Bytes in = {'a', 'b', 'c'};
  // instart equals the input size, so the block holds no bytes. Both iterations must still report,
  // which keeps the number of lines equal to the number of iterations.
  ParseResult r = OptimalParse(in, 3, 2, Settings(0, 1));
  EXPECT_TRUE(r.litlens.empty());
  EXPECT_EQ(Lines(r.err).size(), 2u);
}

}  // namespace
