// The symbol store: histograms over any span, copies and byte ranges.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "match/lz77.h"
#include "match/symbols.h"
#include "test_support.h"

namespace {

using LLHist = std::array<size_t, KOLVEX_LL_SYMBOLS>;
using DHist = std::array<size_t, KOLVEX_D_SYMBOLS>;

// Fills a store with n random symbols: roughly a third matches.
void FillRandom(KolvexSymbolStore* store, size_t n, unsigned seed) {
  // The raw generator output is fixed by the C++ standard, so a seed gives the same symbols on
  // every platform. No input bytes stand behind the matches; these tests use only the store's
  // bookkeeping.
  std::mt19937 rng(seed);
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    if (rng() % 3 == 0) {
      // Lengths run from 3 to 258 and distances from 1 to 32768, the full range deflate allows.
      // Both fit in uint16_t.
      uint16_t len = static_cast<uint16_t>(3 + rng() % 256);
      uint16_t dist = static_cast<uint16_t>(1 + rng() % 32768);
      KolvexStoreAdd(len, dist, pos, store);
      pos += len;
    } else {
      KolvexStoreAdd(static_cast<uint16_t>(rng() % 256), 0, pos, store);
      pos += 1;
    }
  }
}

void CountDirectly(const KolvexSymbolStore& store, size_t lstart, size_t lend, LLHist* ll,
                   DHist* d) {
  // The totals are cleared here because callers pass arrays that were never set.
  ll->fill(0);
  d->fill(0);
  for (size_t i = lstart; i < lend; i++) {
    // This is the plain reference count, one symbol at a time and without the stored running
    // histograms. A literal adds nothing to the distance counts.
    if (store.dists[i] == 0) {
      (*ll)[store.litlens[i]]++;
    } else {
      (*ll)[KolvexLengthCode(store.litlens[i])]++;
      (*d)[KolvexDistCode(store.dists[i])]++;
    }
  }
}

void ExpectSpan(const KolvexSymbolStore& store, size_t lstart, size_t lend) {
  // The arrays are left unset on purpose of the comparison: KolvexStoreHistogram has to write
  // every slot, not add to what is there.
  LLHist ll, want_ll;
  DHist d, want_d;
  KolvexStoreHistogram(&store, lstart, lend, ll.data(), d.data());
  CountDirectly(store, lstart, lend, &want_ll, &want_d);
  EXPECT_EQ(ll, want_ll) << "span " << lstart << ".." << lend;
  EXPECT_EQ(d, want_d) << "span " << lstart << ".." << lend;
}

// Spans around the direct-count threshold, chunk edges and random ones.
void ExpectAllSpans(const KolvexSymbolStore& store, unsigned seed) {
  size_t n = store.size;
  // Lengths of 863 and 864 lie on either side of three literal chunks, 3 * 288 = 864. The store
  // needs at least 1152 symbols, since the span from 288 ends at 288 + 864. The last entry is an
  // empty span.
  std::vector<std::pair<size_t, size_t>> spans = {
      {0, n}, {0, 863}, {0, 864}, {1, 864}, {1, 865}, {287, 287 + 864}, {288, 288 + 864},
      {289, 289 + 863}, {31, 31 + 900}, {32, n}, {n - 864, n}, {n - 863, n}, {n - 1, n},
      {500, 500}};
  std::mt19937 rng(seed);
  for (int k = 0; k < 60; k++) {
    size_t a = rng() % n;
    // b lies between a and n, both included, so empty spans and spans up to the last symbol can
    // occur.
    size_t b = a + rng() % (n - a + 1);
    spans.push_back({a, b});
  }
  for (auto [a, b] : spans) ExpectSpan(store, a, b);
}

TEST(Store, EmptyStoreHasNoChunksAndNoBytes) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  EXPECT_EQ(store.size, 0u);
  EXPECT_TRUE(store.ll_hist.empty());
  EXPECT_TRUE(store.d_hist.empty());
  size_t begin = 7, end = 7;
  KolvexStoreByteRange(&store, 0, 0, &begin, &end);
  // Only the length of the empty range is checked, not where it lies.
  EXPECT_EQ(end - begin, 0u);

  KolvexSymbolStore copy;
  KolvexStoreInit(nullptr, &copy);
  KolvexStoreCopy(&store, &copy);
  EXPECT_EQ(copy.size, 0u);
  KolvexStoreFree(&copy);
  KolvexStoreFree(&store);
}

TEST(Store, FirstSymbolOpensZeroChunks) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  KolvexStoreAdd(65, 0, 0, &store);
  // The first symbol creates one whole chunk of each kind: 288 literal/length counts and 32
  // distance counts.
  ASSERT_EQ(store.ll_hist.size(), 288u);
  ASSERT_EQ(store.d_hist.size(), 32u);
  for (int s = 0; s < 288; s++) EXPECT_EQ(store.ll_hist[s], s == 65 ? 1u : 0u);
  for (int s = 0; s < 32; s++) EXPECT_EQ(store.d_hist[s], 0u);
  EXPECT_EQ(store.ll_syms[0], 65);
  // A literal stores distance symbol 0, the same number that distance 1 has. The all-zero d_hist
  // above shows that such a symbol is still not counted as a distance.
  EXPECT_EQ(store.d_syms[0], 0);
  KolvexStoreFree(&store);
}

TEST(Store, MatchSymbols) {
  struct Case {
    uint16_t length, dist;
    uint16_t ll_sym, d_sym;
  } cases[] = {{3, 1, 257, 0}, {258, 1, 285, 0}, {10, 5, 264, 4}, {11, 32768, 265, 29}};
  for (const Case& c : cases) {
    KolvexSymbolStore store;
    KolvexStoreInit(nullptr, &store);
    KolvexStoreAdd(c.length, c.dist, 0, &store);
    EXPECT_EQ(store.ll_syms[0], c.ll_sym);
    EXPECT_EQ(store.d_syms[0], c.d_sym);
    EXPECT_EQ(store.ll_hist[c.ll_sym], 1u);
    EXPECT_EQ(store.d_hist[c.d_sym], 1u);
    KolvexStoreFree(&store);
  }
}

TEST(Store, NewChunksStartAsCopies) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  for (size_t i = 0; i < 288; i++) {
    // Odd i adds a match of length 3 to 9 at distance 1, even i a literal from 0 to 6. Literal 200
    // is therefore still unused when it is added below.
    KolvexStoreAdd(static_cast<uint16_t>(i % 2 ? 3 + i % 7 : i % 7), i % 2, i, &store);
  }
  ASSERT_EQ(store.ll_hist.size(), 288u);
  // A distance chunk spans 32 symbols, so 288 symbols make nine chunks of 32 counts. The total
  // only happens to equal the size of one literal chunk.
  ASSERT_EQ(store.d_hist.size(), 288u);  // nine distance chunks
  // The symbol with index 288 opens chunk 1 as a copy of chunk 0, then counts.
  KolvexStoreAdd(200, 0, 288, &store);
  ASSERT_EQ(store.ll_hist.size(), 576u);
  ASSERT_EQ(store.d_hist.size(), 320u);
  for (int s = 0; s < 288; s++) {
    // Counts run on from the start of the store and do not restart per chunk, so chunk 1 equals
    // chunk 0 except for the one new literal.
    EXPECT_EQ(store.ll_hist[288 + s], store.ll_hist[s] + (s == 200 ? 1 : 0)) << s;
  }
  // The literal opens distance chunk 9, at 288, but leaves it equal to chunk 8, at 256.
  for (int s = 0; s < 32; s++) EXPECT_EQ(store.d_hist[288 + s], store.d_hist[256 + s]) << s;
  KolvexStoreFree(&store);
}

TEST(Store, HistogramAtChunkEdges) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  FillRandom(&store, 700, 5);
  // The positions sit on both sides of the 32-symbol and 288-symbol edges. 699 is the last symbol,
  // inside a literal chunk that started at 576 and is only partly filled.
  for (size_t lpos : {0u, 31u, 32u, 287u, 288u, 575u, 576u, 699u}) {
    LLHist ll, want_ll;
    DHist d, want_d;
    KolvexStoreHistogramAt(&store, lpos, ll.data(), d.data());
    // The histogram at lpos includes the symbol at lpos, while CountDirectly stops before its end,
    // hence the + 1.
    CountDirectly(store, 0, lpos + 1, &want_ll, &want_d);
    EXPECT_EQ(ll, want_ll) << lpos;
    EXPECT_EQ(d, want_d) << lpos;
  }
  // At the last symbol of a chunk the answer is the chunk itself.
  LLHist ll;
  DHist d;
  // 575 = 2 * 288 - 1 is the last symbol of chunk 1, whose counts begin at offset 288.
  KolvexStoreHistogramAt(&store, 575, ll.data(), d.data());
  EXPECT_TRUE(std::equal(ll.begin(), ll.end(), store.ll_hist.begin() + 288));
  KolvexStoreFree(&store);
}

TEST(Store, HistogramOfAnySpanEqualsCounting) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  FillRandom(&store, 3000, 1);
  ExpectAllSpans(store, 2);
  KolvexStoreFree(&store);
}

void ExpectSameStore(const KolvexSymbolStore& got, const KolvexSymbolStore& want,
                     const std::string& what) {
  // A different size ends the helper here, before members of unequal length are compared.
  ASSERT_EQ(got.size, want.size) << what;
  using S = KolvexSymbolStore;
  kolvex_test::ExpectSameMembers(got, want, what, &S::litlens, &S::dists, &S::pos, &S::ll_syms,
                                 &S::d_syms, &S::ll_hist, &S::d_hist);
}

TEST(Store, CopyOutlivesItsSource) {
  KolvexSymbolStore source;
  KolvexStoreInit(nullptr, &source);
  FillRandom(&source, 2000, 3);
  KolvexSymbolStore want;
  KolvexStoreInit(nullptr, &want);
  // A second store is filled from the source while it still exists, so there is something to
  // compare with after the source is freed.
  KolvexStoreAppendAll(&source, &want);

  KolvexSymbolStore copy;
  KolvexStoreInit(nullptr, &copy);
  KolvexStoreAdd(1, 0, 0, &copy);  // replaced by the copy
  KolvexStoreCopy(&source, &copy);
  // The source is freed before the comparison, so a copy that still relied on its arrays would be
  // caught.
  KolvexStoreFree(&source);

  ExpectSameStore(copy, want, "copy");
  ExpectAllSpans(copy, 4);
  KolvexStoreFree(&copy);
  KolvexStoreFree(&want);
}

// The writer appends what KolvexStoreAdd would, whatever the store already
// holds (chunk edges on both sides) and however much of its room is used;
// the arrays it leaves behind are reused by the next parse.
TEST(Store, WriterAppendsWhatAddWould) {
  KolvexSymbolStore source;
  KolvexStoreInit(nullptr, &source);
  FillRandom(&source, 1500, 7);
  // room is the most symbols the writer may add, and written never exceeds it. No case needs more
  // than the source's 1500 symbols; 1 + 1499 uses all of them.
  struct Case {
    size_t before, room, written;
  } cases[] = {{0, 0, 0},     {0, 1, 1},       {0, 700, 700},   {0, 900, 288},  {31, 2, 1},
               {32, 300, 300}, {287, 2, 2},    {288, 1, 1},     {289, 600, 599}, {575, 900, 925 - 575},
               {1, 1499, 1499}};
  KolvexSymbolStore reused;
  KolvexStoreInit(nullptr, &reused);
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.before) + "+" + std::to_string(c.written);
    KolvexSymbolStore want;
    KolvexStoreInit(nullptr, &want);
    for (size_t i = 0; i < c.before + c.written; i++) {
      KolvexStoreAdd(source.litlens[i], source.dists[i], source.pos[i], &want);
    }
    // Leftovers of a longer earlier parse must not show through.
    KolvexStoreReset(&reused);
    // Filling the store with all 1500 symbols and resetting it leaves old counts in its arrays,
    // which the appended chunks must overwrite.
    KolvexStoreAppendAll(&source, &reused);
    KolvexStoreReset(&reused);
    for (size_t i = 0; i < c.before; i++) {
      KolvexStoreAdd(source.litlens[i], source.dists[i], source.pos[i], &reused);
    }
    {
      // The inner block ends the writer's life before the store is compared, so anything its
      // destructor does is finished by then.
      KolvexStoreWriter writer(&reused, c.room);
      for (size_t i = c.before; i < c.before + c.written; i++) {
        writer.Add(source.litlens[i], source.dists[i], source.pos[i]);
      }
    }
    ExpectSameStore(reused, want, what);
    // ExpectAllSpans uses fixed spans that reach symbol 1152, so smaller stores must not be passed
    // to it. Of these cases only the last, with 1500 symbols, qualifies.
    if (c.before + c.written >= 1200) ExpectAllSpans(reused, 9);
    KolvexStoreFree(&want);
  }
  KolvexStoreFree(&reused);
  KolvexStoreFree(&source);
}

TEST(Store, ByteRangeEndsAfterLastSymbol) {
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  KolvexStoreAdd('a', 0, 90, &store);
  KolvexStoreAdd(10, 4, 100, &store);
  KolvexStoreAdd('b', 0, 110, &store);
  size_t begin, end;
  // The end is the last symbol's position plus the bytes it covers: the match at 100 is 10 long,
  // so symbols 0 and 1 span 90 to 110. A literal covers one byte, which gives 111 below.
  KolvexStoreByteRange(&store, 0, 2, &begin, &end);
  EXPECT_EQ(begin, 90u);
  EXPECT_EQ(end, 110u);
  KolvexStoreByteRange(&store, 2, 3, &begin, &end);
  EXPECT_EQ(begin, 110u);
  EXPECT_EQ(end, 111u);
  KolvexStoreFree(&store);
}

TEST(StoreDeathTest, LengthOutOfRange) {
  // In this style the child process runs the test anew from the start instead of only forking,
  // which suits programs that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KolvexSymbolStore store;
  KolvexStoreInit(nullptr, &store);
  // 258 is the longest length, so 259 must stop the program. The pattern asks for both the failed
  // condition and the source path in the message. The death happens in the child, so the store
  // here is still valid to free.
  EXPECT_DEATH(KolvexStoreAdd(259, 1, 0, &store), "length < 259.*src/match/store");
  KolvexStoreFree(&store);
}

}  // namespace
