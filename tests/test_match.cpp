// The match finder and the greedy parse: matches real, longest and nearest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/kolvex_lib.h"
#include "match/lz77.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

struct Symbol {
  uint16_t litlen, dist;
  size_t pos;
  bool operator==(const Symbol&) const = default;
};

std::vector<Symbol> Symbols(const KolvexSymbolStore& store) {
  std::vector<Symbol> out;
  for (size_t i = 0; i < store.size; i++) {
    out.push_back({store.litlens[i], store.dists[i], store.pos[i]});
  }
  return out;
}

std::vector<Symbol> Greedy(const Bytes& in, size_t instart, size_t inend, KolvexBlockContext* s) {
  KolvexSymbolStore store;
  KolvexStoreInit(in.data(), &store);
  KolvexGreedyParse(s, in.data(), instart, inend, &store);
  std::vector<Symbol> out = Symbols(store);
  KolvexStoreFree(&store);
  return out;
}

std::vector<Symbol> Greedy(const Bytes& in, size_t instart, size_t inend, bool with_cache) {
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, instart, inend,
                         with_cache ? KolvexCacheUse::kCleared : KolvexCacheUse::kNone, &s);
  std::vector<Symbol> out = Greedy(in, instart, inend, &s);
  KolvexBlockContextFree(&s);
  return out;
}

std::vector<Symbol> Greedy(const Bytes& in) { return Greedy(in, 0, in.size(), false); }

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Found {
  uint16_t length, distance;
};

// Searches at pos of in[0, size) after entering every earlier position, as
// the parsers do, without a cache.
Found SearchAt(const Bytes& in, size_t pos, size_t size, size_t limit = 258,
               uint16_t* sublen = nullptr) {
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, 0, size, KolvexCacheUse::kNone, &s);
  KolvexHashChains h;
  KolvexChainsBringUp(in.data(), 0, size, &h);
  for (size_t i = 0; i <= pos; i++) KolvexChainsUpdate(in.data(), i, size, &h);
  Found f{};
  KolvexSearchMatch(&s, &h, in.data(), pos, size, limit, sublen, &f.distance, &f.length);
  KolvexChainsFree(&h);
  KolvexBlockContextFree(&s);
  return f;
}

const Symbol* At(const std::vector<Symbol>& symbols, size_t pos) {
  for (const Symbol& sym : symbols) {
    if (sym.pos == pos) return &sym;
  }
  return nullptr;
}

TEST(MatchScore, FarMatchesScoreOneLess) {
  EXPECT_EQ(KolvexMatchScore(4, 1024), 4);
  EXPECT_EQ(KolvexMatchScore(4, 1025), 3);
  EXPECT_EQ(KolvexMatchScore(3, 1025), 2);
  EXPECT_EQ(KolvexMatchScore(2, 0), 2);
}

TEST(Search, ShortInputsHaveNoMatch) {
  Bytes in = FromString("aaaa");
  for (size_t size : {1u, 2u}) {
    Found f = SearchAt(in, 0, size);
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.distance, 0);
    EXPECT_EQ(Greedy(in, 0, size, false).size(), size);
  }
  // Two bytes left at the end of a longer range.
  EXPECT_EQ(SearchAt(in, 2, 4).length, 0);
  // No candidate at all.
  Found f = SearchAt(FromString("abcdef"), 0, 6);
  EXPECT_EQ(f.length, 1);
  EXPECT_EQ(f.distance, 0);
}

TEST(Search, NearestOfEqualCandidatesAndCutAtSize) {
  Bytes in = FromString("abcXabcYabcZabcdabcd");
  Found f = SearchAt(in, 8, in.size());
  EXPECT_EQ(f.length, 3);
  EXPECT_EQ(f.distance, 4);
  f = SearchAt(in, 16, in.size());  // "abcd" at 12 reaches the end
  EXPECT_EQ(f.length, 4);
  EXPECT_EQ(f.distance, 4);
  f = SearchAt(in, 16, in.size(), 3);
  EXPECT_EQ(f.length, 3);
}

TEST(Search, SublengthTableHoldsNearestDistances) {
  // Filler never equals the letters, so only the two planted copies match.
  Bytes in(420);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<unsigned char>(200 + i % 53);
  const size_t pos = 400;
  std::memcpy(&in[pos], "abcdefghiZ", 10);
  std::memcpy(&in[pos - 10], "abcde!", 6);
  std::memcpy(&in[pos - 300], "abcdefghi#", 10);
  std::vector<uint16_t> sublen(259, 0);
  Found f = SearchAt(in, pos, in.size(), 258, sublen.data());
  EXPECT_EQ(f.length, 9);
  EXPECT_EQ(f.distance, 300);
  EXPECT_EQ(std::vector<uint16_t>(sublen.begin() + 2, sublen.begin() + 10),
            (std::vector<uint16_t>{10, 10, 10, 10, 300, 300, 300, 300}));
}

// "A" and "a" share the hash's low five bits, so "AbQ" units fill the chain
// with candidates that never match; the real match lies behind them.
TEST(Search, ChainWalkStopsAfter8192Candidates) {
  struct Case {
    size_t decoys;
    uint16_t length;
  } cases[] = {{8000, 10}, {8191, 10}, {8192, 1}, {8300, 1}};
  for (const Case& c : cases) {
    std::string s = "abQRSTUVWX";
    for (size_t k = 0; k < c.decoys; k++) s += "AbQ";
    const size_t pos = s.size();
    s += "abQRSTUVWX";
    Bytes in = FromString(s);
    EXPECT_EQ(SearchAt(in, pos, in.size()).length, c.length) << c.decoys;
  }
}

TEST(Greedy, RunOf300Bytes) {
  Bytes in(300, 97);
  std::vector<Symbol> want = {{97, 0, 0}, {258, 1, 1}, {41, 1, 259}};
  EXPECT_EQ(Greedy(in), want);
  EXPECT_EQ(Greedy(in, 0, in.size(), true), want);
}

TEST(Greedy, LazyMatchingNeedsTwoMorePoints) {
  // At position i "abcd" (score 4) is found; at i + 1 either "bcdef" (5) or
  // "bcdefg" (6).
  struct Case {
    std::string second;
    bool deferred;
  } cases[] = {{"bcdef%", false}, {"bcdefg%", true}};
  for (const Case& c : cases) {
    std::string s = "abcd#" + c.second + "12";
    const size_t i = s.size();
    s += "abcdefg!";
    Bytes in = FromString(s);
    std::vector<Symbol> symbols = Greedy(in);
    const Symbol* first = At(symbols, i);
    ASSERT_NE(first, nullptr);
    if (c.deferred) {
      EXPECT_EQ(*first, (Symbol{'a', 0, i}));
      const Symbol* next = At(symbols, i + 1);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(*next, (Symbol{6, static_cast<uint16_t>(i + 1 - 5), i + 1}));
    } else {
      EXPECT_EQ(*first, (Symbol{4, static_cast<uint16_t>(i), i}));
    }
  }
}

TEST(Greedy, FarShortMatchesAreNotUsed) {
  // "xyz" 1025 back scores 2 and stays literal; "wxyz" 1025 back scores 3.
  for (bool four : {false, true}) {
    std::string head = four ? "wxyz" : "xyz";
    std::string s = head;
    for (size_t k = 0; s.size() < 1025; k++) s += static_cast<char>(128 + k % 97);
    const size_t i = s.size();
    s += head + "!";
    std::vector<Symbol> symbols = Greedy(FromString(s));
    const Symbol* sym = At(symbols, i);
    ASSERT_NE(sym, nullptr);
    if (four) {
      EXPECT_EQ(*sym, (Symbol{4, 1025, i}));
    } else {
      EXPECT_EQ(sym->dist, 0);
    }
  }
}

// Inputs that exercise long chains, runs, far matches and window reuse.
std::vector<Bytes> VariedInputs() {
  std::vector<Bytes> inputs;
  Bytes sources;
  for (const char* name : {"/src/match/lz77.cpp", "/src/match/hash.cpp", "/tests/test_match.cpp"}) {
    Bytes file = kolvex_test::ReadFile(std::string(KOLVEX_SOURCE_DIR) + name);
    sources.insert(sources.end(), file.begin(), file.end());
  }
  inputs.push_back(sources);
  inputs.push_back(kolvex_test::TextLike(80000, 11));
  inputs.push_back(kolvex_test::RandomBytes(40000, 12));
  Bytes mixed = kolvex_test::TextLike(30000, 13);
  Bytes random = kolvex_test::RandomBytes(5000, 14);
  mixed.insert(mixed.end(), random.begin(), random.end());
  mixed.insert(mixed.end(), 3000, 0);
  for (int k = 0; k < 400; k++) mixed.insert(mixed.end(), {1, 2, 1, 2, 1, 2, 3});
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 20000);
  inputs.push_back(mixed);
  return inputs;
}

// Every stored match repeats earlier bytes, the symbols cover the range once
// and in order, and a cached parse (also a second one, answered from the
// cache) equals the uncached one.
TEST(Greedy, ParsesAreRealCompleteAndCacheIndependent) {
  for (const Bytes& in : VariedInputs()) {
    const size_t n = in.size();
    ASSERT_GT(n, 20000u);
    const size_t ranges[][2] = {{0, n}, {n - n / 3, n}, {1, 2}};
    for (const auto& r : ranges) {
      const size_t instart = r[0], inend = r[1];
      std::vector<Symbol> plain = Greedy(in, instart, inend, false);
      size_t pos = instart;
      for (const Symbol& sym : plain) {
        ASSERT_EQ(sym.pos, pos);
        if (sym.dist == 0) {
          ASSERT_EQ(sym.litlen, in[pos]);
          pos += 1;
        } else {
          ASSERT_GE(sym.litlen, 3);
          ASSERT_LE(sym.litlen, 258);
          ASSERT_LE(sym.dist, std::min<size_t>(pos, 32767));
          ASSERT_TRUE(std::equal(in.begin() + pos, in.begin() + pos + sym.litlen,
                                 in.begin() + (pos - sym.dist)));
          pos += sym.litlen;
        }
      }
      EXPECT_EQ(pos, inend);

      KolvexSettings settings;
      KolvexInitSettings(&settings);
      KolvexBlockContext s;
      KolvexBlockContextInit(&settings, instart, inend, KolvexCacheUse::kCleared, &s);
      EXPECT_EQ(Greedy(in, instart, inend, &s), plain);
      EXPECT_EQ(Greedy(in, instart, inend, &s), plain);
      KolvexBlockContextFree(&s);
    }
  }
}

// A search answered from the cache gives the same longest match and the same
// sublength entries as a fresh search, at every position.
// Slices parsed apart, each as if the parse started there, and joined where
// they meet the whole parse give the whole parse's symbols; where a slice
// never meets it (inside long runs, or slices shorter than a match) the join
// parses on by itself.
TEST(Greedy, SlicesJoinIntoTheWholeParse) {
  const Bytes text = kolvex_test::TextLike(200000, 21);
  const Bytes runs = kolvex_test::Concat({kolvex_test::TextLike(40000, 22), Bytes(90000, 'z'),
                                          kolvex_test::RandomBytes(3000, 23), Bytes(700, 'q'),
                                          kolvex_test::TextLike(30000, 24)});
  const Bytes random = kolvex_test::RandomBytes(100000, 25);
  const struct {
    const char* name;
    const Bytes& in;
    std::vector<size_t> cuts;  // the range is cuts.front() to cuts.back()
  } cases[] = {
      {"text", text, {0, 50000, 100000, 150000, 200000}},
      {"window before the range", text, {60000, 61000, 130000, 131000, 200000}},
      {"runs over several slices", runs, {0, 45000, 60000, 75000, 90000, 130500, runs.size()}},
      {"slices shorter than a match", runs, {129900, 129901, 129950, 130100, 130300, 140000}},
      {"random", random, {0, 33333, 66666, 100000}},
  };
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t begin = c.cuts.front();
    const size_t end = c.cuts.back();
    const std::vector<Symbol> whole = Greedy(c.in, begin, end, false);

    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, begin, end, KolvexCacheUse::kNone, &s);
    KolvexVector<KolvexGreedySlice> slices(c.cuts.size() - 1);
    for (size_t k = 0; k < slices.size(); k++) {
      slices[k].begin = c.cuts[k];
      slices[k].end = c.cuts[k + 1];
      KolvexHashChains own;
      KolvexGreedySliceParse(&s, c.in.data(), end, &own, &slices[k]);
    }
    KolvexHashChains joining;
    KolvexSymbolStore store;
    KolvexStoreInit(c.in.data(), &store);
    KolvexGreedyJoin(&s, c.in.data(), end, &slices, &joining, &store);
    EXPECT_TRUE(Symbols(store) == whole);
    KolvexStoreFree(&store);
    KolvexBlockContextFree(&s);
  }
}

TEST(Search, CachedAnswersEqualFreshSearches) {
  Bytes in = kolvex_test::TextLike(12000, 21);
  in.insert(in.end(), 600, 'q');
  Bytes more = kolvex_test::TextLike(4000, 22);
  in.insert(in.end(), more.begin(), more.end());
  const size_t begin = 3000, end = in.size();
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  KolvexBlockContext plain, cached;
  KolvexBlockContextInit(&settings, begin, end, KolvexCacheUse::kNone, &plain);
  KolvexBlockContextInit(&settings, begin, end, KolvexCacheUse::kCleared, &cached);
  KolvexHashChains h;
  KolvexChainsBringUp(in.data(), begin, end, &h);
  uint16_t fresh[259], first[259], again[259];
  size_t narrowed = 0;  // positions whose packed entries fall short of the longest match
  for (size_t i = begin; i < end; i++) {
    KolvexChainsUpdate(in.data(), i, end, &h);
    Found a{}, b{}, c{};
    KolvexSearchMatch(&plain, &h, in.data(), i, end, 258, fresh, &a.distance, &a.length);
    KolvexSearchMatch(&cached, &h, in.data(), i, end, 258, first, &b.distance, &b.length);
    KolvexSearchMatch(&cached, &h, in.data(), i, end, 258, again, &c.distance, &c.length);
    ASSERT_EQ(a.length, b.length) << i;
    if (cached.lmc->length[i - begin] > KolvexMaxCachedSublen(cached.lmc, i - begin, 0)) {
      narrowed++;
    }
    if (a.length < 3) {
      ASSERT_LT(c.length, 3) << i;  // the cache keeps "no match" as length 0
      continue;
    }
    ASSERT_EQ(a.length, c.length) << i;
    ASSERT_EQ(a.distance, c.distance) << i;
    for (int k = 3; k <= a.length; k++) ASSERT_EQ(fresh[k], again[k]) << i << " " << k;
    KolvexCheckMatch(in.data(), end, i, a.distance, a.length);
  }
  EXPECT_GT(narrowed, 0u);
  KolvexChainsFree(&h);
  KolvexBlockContextFree(&plain);
  KolvexBlockContextFree(&cached);
}

TEST(CheckMatchDeathTest, FalseMatchIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes in = FromString("abcdabce");
  KolvexCheckMatch(in.data(), in.size(), 4, 4, 3);
  EXPECT_DEATH(KolvexCheckMatch(in.data(), in.size(), 4, 4, 4),
               "memcmp\\(data \\+ pos - dist, data \\+ pos, length\\) == 0.*src/match/lz77");
  EXPECT_DEATH(KolvexCheckMatch(in.data(), in.size(), 5, 4, 4), "pos \\+ length <= datasize");
}

}  // namespace
