// Block cost estimates against the bits really written, and block output
// round-tripped through zlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "block/block_cost.h"
#include "block/deflate.h"
#include "match/lz77.h"
#include "match/symbols.h"
#include "test_support.h"

namespace {

using kolvex_test::Bytes;
using kolvex_test::Container;

// A store that owns its symbols; data may stay null where only positions
// matter.
struct Store {
  KolvexSymbolStore s;
  // Pass the input's own pointer when estimates or blocks are to be made from real bytes, and keep
  // that buffer alive as long as the store.
  explicit Store(const unsigned char* data = nullptr) { KolvexStoreInit(data, &s); }
  ~Store() { KolvexStoreFree(&s); }
  // No copies: the destructor frees what s holds, and a member-wise copy would free it a second
  // time.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // A dist of 0 marks a literal, and length is then the byte value; otherwise the pair is a match
  // starting at byte pos. Lengths up to 258 and distances up to 32768 fit the 16-bit fields.
  void Add(unsigned length, unsigned dist, size_t pos) {
    KolvexStoreAdd(static_cast<uint16_t>(length), static_cast<uint16_t>(dist), pos, &s);
  }
};

// A simple parse that only emits real matches: the longest match among the
// last few positions with the same three bytes, taken greedily.
void LocalParse(const Bytes& in, Store* store) {
  constexpr size_t kHashSize = 1 << 12;
  constexpr int kChainTries = 48;
  // head holds the latest position for a hash and prev the one before it with the same hash; -1
  // ends a chain.
  std::vector<long> head(kHashSize, -1), prev(in.size(), -1);
  auto hash = [&](size_t i) {
    // Reads in[i + 2], so callers first check that three bytes are left. Different triples may
    // share a bucket, which is why candidates are compared from their first byte.
    return ((in[i] * 2654435761u) ^ (in[i + 1] * 40503u) ^ in[i + 2]) & (kHashSize - 1);
  };
  auto insert = [&](size_t i) {
    if (i + 3 > in.size()) return;
    size_t h = hash(i);
    // Link to the old head before replacing it; the other way round a position would point to
    // itself and the chain would never go further back.
    prev[i] = head[h];
    head[h] = static_cast<long>(i);
  };
  size_t i = 0;
  while (i < in.size()) {
    size_t best_len = 0, best_dist = 0;
    if (i + 3 <= in.size()) {
      long c = head[hash(i)];
      // Chains run from near to far, so the first candidate beyond 32768, the format's largest
      // distance, ends the search: later ones are farther still.
      for (int t = 0; t < kChainTries && c >= 0 && i - static_cast<size_t>(c) <= 32768; ++t) {
        // The candidate may run into the bytes being matched, which DEFLATE allows. 3000 equal
        // bytes give one literal, eleven matches of 258 at distance 1 and a last one of 161.
        size_t len = 0;
        size_t cand = static_cast<size_t>(c);
        while (len < 258 && i + len < in.size() && in[cand + len] == in[i + len]) ++len;
        // Strictly longer, so among equal lengths the nearest candidate stays, with the smaller
        // distance.
        if (len > best_len) {
          best_len = len;
          best_dist = i - cand;
        }
        c = prev[cand];
      }
    }
    // Hash collisions can leave a best length below 3, which the format can't express as a match.
    if (best_len >= 3) {
      store->Add(static_cast<unsigned>(best_len), static_cast<unsigned>(best_dist), i);
      // Positions inside the match are entered too, so later matches can start from them.
      for (size_t k = 0; k < best_len; ++k) insert(i + k);
      i += best_len;
    } else {
      store->Add(in[i], 0, i);
      insert(i);
      ++i;
    }
  }
}

// The engine's own greedy parse, for stores shaped as the engine makes them.
void GreedyParse(const Bytes& in, Store* store) {
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  KolvexBlockContext ctx;
  // The context covers the whole input and is freed before returning; the symbols stay behind in
  // the caller's store.
  KolvexBlockContextInit(&settings, 0, in.size(), KolvexCacheUse::kNone, &ctx);
  KolvexGreedyParse(&ctx, in.data(), 0, in.size(), &store->s);
  KolvexBlockContextFree(&ctx);
}

struct Output : KolvexBitWriter {
  // Includes the last byte even when it is only partly filled.
  Bytes bytes() const { return Bytes(data(), data() + size()); }
};

KolvexSettings QuietSettings() {
  KolvexSettings s;
  KolvexInitSettings(&s);
  return s;
}

// The reference price, summed symbol by symbol. It starts with the end code, ll[256], so an empty
// span still costs one code; the block's three opening bits and its code header are not counted. A
// match of length 10 at distance 1 costs ll[264] + d[0], with no extra bits.
size_t NaiveSymbolBits(const unsigned* ll, const unsigned* d, const KolvexSymbolStore& s,
                       size_t lstart, size_t lend) {
  size_t bits = ll[256];
  for (size_t i = lstart; i < lend; ++i) {
    if (s.dists[i] == 0) {
      bits += ll[s.litlens[i]];
    } else {
      bits += ll[KolvexLengthCode(s.litlens[i])] +
              static_cast<size_t>(KolvexLengthExtraCount(s.litlens[i])) +
              d[KolvexDistCode(s.dists[i])] + static_cast<size_t>(KolvexDistExtraCount(s.dists[i]));
    }
  }
  return bits;
}

TEST(BlockCost, StoredBits) {
  struct Case {
    size_t last_pos;  // a match of 10 ends the span at last_pos + 10
    double bits;
  };
  // A stored block holds at most 65535 bytes and costs 5 more when byte-aligned. 65525 + 10 =
  // 65535 bytes fit in one: 65540 * 8 = 524320. One byte more needs a second: 65546 * 8 = 524368.
  // The gap between the literal and the match doesn't matter, as only the span's two ends count.
  const Case cases[] = {{65525, 524320}, {65526, 524368}, {1, 8 * (11 + 5)}};
  for (const Case& c : cases) {
    Store st;
    st.Add('a', 0, 0);
    st.Add(10, 1, c.last_pos);
    EXPECT_EQ(KolvexStoredBits(&st.s, 0, 2), c.bits);
  }
  Store st;
  st.Add('a', 0, 0);
  // No symbols means no cost at all, not the 5 bytes of an empty stored block.
  EXPECT_EQ(KolvexStoredBits(&st.s, 0, 0), 0);
  EXPECT_EQ(KolvexStoredBits(&st.s, 0, 1), 8 * 6);
}

TEST(BlockCost, EmptySpan) {
  Store st;
  unsigned ll[288], d[32];
  KolvexFixedCodeLengths(ll, d);
  EXPECT_EQ(KolvexSymbolBits(ll, d, &st.s, 0, 0), 7u);
  // Three block bits and the 7-bit end code.
  EXPECT_EQ(KolvexFixedBlockBits(&st.s, 0, 0), 10);
  EXPECT_EQ(KolvexBlockBits(&st.s, 0, KolvexBlockType::kFixed), 10);
}

TEST(BlockCost, SymbolBitsAgreeAcrossTheHistogramThreshold) {
  Bytes in = kolvex_test::TextLike(20000, 5);
  Bytes noise = kolvex_test::RandomBytes(1500, 6);
  in.insert(in.begin() + 5000, noise.begin(), noise.end());
  Store st(in.data());
  LocalParse(in, &st);
  // The farthest range below ends at symbol 500 + 1500 = 2000.
  ASSERT_GT(st.s.size, 2000u);
  unsigned ll[288], d[32];
  // Lengths come from the whole store, so the symbols of any range within it have a code.
  KolvexBlockCodeLengths(&st.s, 0, st.s.size, ll, d);
  for (size_t start : {size_t{0}, size_t{1}, size_t{287}, size_t{500}}) {
    for (size_t len : {size_t{863}, size_t{864}, size_t{865}, size_t{1500}}) {
      EXPECT_EQ(KolvexSymbolBits(ll, d, &st.s, start, start + len),
                NaiveSymbolBits(ll, d, st.s, start, start + len))
          << start << "+" << len;
    }
  }
  // Whole-store prices by type are the range prices of [0, n).
  for (size_t n : {size_t{700}, size_t{864}, size_t{1800}}) {
    EXPECT_EQ(KolvexBlockBits(&st.s, n, KolvexBlockType::kStored), KolvexStoredBits(&st.s, 0, n));
    EXPECT_EQ(KolvexBlockBits(&st.s, n, KolvexBlockType::kFixed),
              KolvexFixedBlockBits(&st.s, 0, n));
    EXPECT_EQ(KolvexBlockBits(&st.s, n, KolvexBlockType::kDynamic),
              KolvexDynamicBlockBits(&st.s, 0, n));
  }
}

// The splitter prices the two sides of every cut of a range through one
// cache: each estimate must be the one made without it, also for ranges
// beyond those its fixed-code sums cover and for stores too large for the
// fixed code to be priced.
TEST(BlockCost, CachedEstimatesAreTheUncachedOnes) {
  Bytes text = kolvex_test::TextLike(900, 7);
  Bytes noise = kolvex_test::RandomBytes(300, 8);
  text.insert(text.begin() + 400, noise.begin(), noise.end());
  const Bytes large = kolvex_test::TextLike(9000, 9);
  struct Case {
    const Bytes* in;
    size_t lstart, lend;  // of the scan, clipped to the store
  };
  const Case cases[] = {{&text, 0, 2000}, {&text, 40, 300}, {&large, 100, 1400}};
  for (const Case& c : cases) {
    Store st(c.in->data());
    LocalParse(*c.in, &st);
    // The first case's 2000 exceeds what 1200 bytes can yield, so its scan runs to the end of the
    // store.
    const size_t lend = std::min(c.lend, st.s.size);
    ASSERT_LT(c.lstart + 20, lend);
    KolvexPriceCache cache;
    // Prepared once for the range, then shared by both sides of each cut, so anything one estimate
    // wrongly left behind would show in a later one.
    KolvexPriceCacheFixed(&st.s, c.lstart, lend, &cache);
    for (size_t i = c.lstart + 1; i < lend; ++i) {
      EXPECT_EQ(KolvexAutoBlockBits(&st.s, c.lstart, i, &cache),
                KolvexAutoBlockBits(&st.s, c.lstart, i))
          << c.lstart << ".." << i;
      EXPECT_EQ(KolvexAutoBlockBits(&st.s, i, lend, &cache), KolvexAutoBlockBits(&st.s, i, lend))
          << i << ".." << lend;
    }
    // Starts before the prepared range where lstart is above 0, and ends up to three symbols after
    // it where the store goes on.
    const size_t wider = std::min(st.s.size, lend + 3);
    EXPECT_EQ(KolvexAutoBlockBits(&st.s, c.lstart / 2, wider, &cache),
              KolvexAutoBlockBits(&st.s, c.lstart / 2, wider));
  }
  // One store parsed again and again, as the optimal parse's iterations
  // make it, through one cache: alike parses and unlike ones.
  const Bytes* again[] = {&text, &text, &large, &text, &noise, &noise};
  KolvexPriceCache cache;
  Store st(text.data());
  for (size_t k = 0; k < std::size(again); ++k) {
    KolvexStoreReset(&st.s);
    // The store was opened on text, so its data pointer has to follow the input of this parse.
    st.s.data = again[k]->data();
    if (k % 2 == 0) {
      LocalParse(*again[k], &st);
    } else {
      GreedyParse(*again[k], &st);
    }
    EXPECT_EQ(KolvexBlockBits(&st.s, st.s.size, KolvexBlockType::kDynamic, &cache),
              KolvexBlockBits(&st.s, st.s.size, KolvexBlockType::kDynamic))
        << "parse " << k;
  }
}

TEST(BlockCodeLengths, NoMatchesGetTwoDistanceCodes) {
  Store st;
  st.Add(97, 0, 0);
  unsigned ll[288], d[32];
  KolvexBlockCodeLengths(&st.s, 0, 1, ll, d);
  EXPECT_EQ(ll[97], 1u);
  EXPECT_EQ(ll[256], 1u);
  EXPECT_EQ(d[0], 1u);
  EXPECT_EQ(d[1], 1u);
  KolvexRunCodes codes;
  EXPECT_EQ(KolvexBestDynamicHeader(ll, d, &codes), 96u);
  // The 96 header bits, three block bits, and one bit each for the literal and the end code. The
  // two distance codes are in the header but never used in the data.
  EXPECT_EQ(KolvexDynamicBlockBits(&st.s, 0, 1), 96 + 3 + 1 + 1);
}

struct Input {
  std::string name;
  Bytes data;
};

std::vector<Input> VariedInputs() {
  std::vector<Input> v;
  v.push_back({"empty", {}});
  v.push_back({"one literal", {'x'}});
  v.push_back({"short random, no matches", kolvex_test::RandomBytes(200, 1)});
  v.push_back({"random", kolvex_test::RandomBytes(5000, 2)});
  v.push_back({"text", kolvex_test::TextLike(20000, 3)});
  v.push_back({"one byte repeated", Bytes(3000, 0)});
  Bytes far = kolvex_test::RandomBytes(24000, 4);  // repeats at distance 24000
  // A separate copy, because a vector may not insert a range of its own elements.
  Bytes copy = far;
  far.insert(far.end(), copy.begin(), copy.begin() + 8000);
  v.push_back({"long distances", far});
  Bytes ramp;
  for (int i = 0; i < 6000; ++i) ramp.push_back(static_cast<unsigned char>((i * i / 7) % 251));
  v.push_back({"ramp", ramp});
  return v;
}

// Writes the parse of each input as one block of each type, and as a stream
// of several blocks of mixed types, and checks that zlib gets the input back
// and that every block took exactly the bits its estimate gave.
TEST(BlockOutput, RoundTripAndExactEstimates) {
  KolvexSettings settings = QuietSettings();
  for (const Input& input : VariedInputs()) {
    for (bool greedy : {false, true}) {
      SCOPED_TRACE(input.name + (greedy ? ", greedy parse" : ", local parse"));
      Store st(input.data.data());
      if (greedy) {
        GreedyParse(input.data, &st);
      } else {
        LocalParse(input.data, &st);
      }
      for (int btype : {1, 2}) {
        Output out;
        KolvexWriteLZ77Block(&settings, static_cast<KolvexBlockType>(btype), true, &st.s, 0,
                             st.s.size, &out);
        double estimate = btype == 1 ? KolvexFixedBlockBits(&st.s, 0, st.s.size)
                                     : KolvexDynamicBlockBits(&st.s, 0, st.s.size);
        // Bit counts are whole numbers that a double holds exactly, so plain equality is right.
        EXPECT_EQ(static_cast<double>(out.bits()), estimate) << "btype " << btype;
        Bytes inflated;
        std::string error;
        ASSERT_TRUE(kolvex_test::Inflate(out.bytes(), Container::kRaw, &inflated, &error))
            << "btype " << btype << ": " << error;
        EXPECT_EQ(inflated, input.data) << "btype " << btype;
      }

      // Several blocks in one stream, continuing mid-byte from block to block.
      Output out;
      size_t n = st.s.size;
      // Never decreasing, and empty blocks are meant to occur: one symbol gives 0, 0, 0, 1, 1, so
      // the final block is empty too. With longer parses the third block holds a single symbol.
      // Matches may reach back across a cut, so only the whole stream is inflated.
      std::vector<size_t> cuts = {0, n / 5, n / 2, std::min(n, n / 2 + 1), n};
      for (size_t b = 0; b + 1 < cuts.size(); ++b) {
        int btype = b % 2 ? 1 : 2;
        // Blocks share one stream, so a block's size is the growth in bits.
        size_t before = out.bits();
        KolvexWriteLZ77Block(&settings, static_cast<KolvexBlockType>(btype), b + 2 == cuts.size(),
                             &st.s, cuts[b], cuts[b + 1], &out);
        double estimate = btype == 1 ? KolvexFixedBlockBits(&st.s, cuts[b], cuts[b + 1])
                                     : KolvexDynamicBlockBits(&st.s, cuts[b], cuts[b + 1]);
        EXPECT_EQ(static_cast<double>(out.bits() - before), estimate) << "block " << b;
      }
      Bytes inflated;
      std::string error;
      ASSERT_TRUE(kolvex_test::Inflate(out.bytes(), Container::kRaw, &inflated, &error)) << error;
      EXPECT_EQ(inflated, input.data);
    }
  }
}

TEST(BlockOutput, VerboseLines) {
  Bytes in = kolvex_test::TextLike(30000, 9);
  Store st(in.data());
  LocalParse(in, &st);
  KolvexSettings settings = QuietSettings();
  settings.verbose = 1;
  unsigned ll[288], d[32];
  KolvexBlockCodeLengths(&st.s, 0, st.s.size, ll, d);
  KolvexRunCodes codes;
  size_t header = KolvexBestDynamicHeader(ll, d, &codes);
  size_t data_bits = KolvexSymbolBits(ll, d, &st.s, 0, st.s.size);

  // Starting at a byte boundary, the three block bits open the first byte.
  Output dyn;
  KolvexReportLines report;
  KolvexWriteLZ77Block(&settings, KolvexBlockType::kDynamic, true, &st.s, 0, st.s.size, &dyn,
                       &report);
  std::string err = report.text();
  // Bytes the stream grows by while the header is written, less the first byte, which the block
  // bits already opened. A header of 96 bits would give 106 / 8 - 1 = 12.
  size_t tree_bytes = (3 + header + 7) / 8 - 1;
  // Growth in bytes again, not data_bits rounded up: after a 96-bit header, 10 data bits end in
  // byte 14 instead of 13 and count as 1.
  size_t data_bytes = (3 + header + data_bits + 7) / 8 - (3 + header + 7) / 8;
  // Makes sure the figure in k is not zero, so the division is really tested.
  ASSERT_GE(data_bytes, 1024u);
  EXPECT_EQ(err, "treesize: " + std::to_string(tree_bytes) + "\ncompressed block size: " +
                     std::to_string(data_bytes) + " (" + std::to_string(data_bytes / 1024) +
                     "k) (unc: " + std::to_string(in.size()) + ")\n");

  Output fixed;
  KolvexReportLines fixed_report;
  KolvexWriteLZ77Block(&settings, KolvexBlockType::kFixed, true, &st.s, 0, 3, &fixed,
                       &fixed_report);
  err = fixed_report.text();
  size_t begin, end;
  KolvexStoreByteRange(&st.s, 0, 3, &begin, &end);
  size_t fixed_bits = static_cast<size_t>(KolvexFixedBlockBits(&st.s, 0, 3));
  // A fixed block sends no code lengths, so there is no treesize line. The uncompressed size is
  // that of the three symbols written, not of the whole input.
  EXPECT_EQ(err, "compressed block size: " + std::to_string((fixed_bits + 7) / 8 - 1) +
                     " (0k) (unc: " + std::to_string(end - begin) + ")\n");
}

TEST(BlockOutputDeathTest, RejectsStoredType) {
  Store st;
  st.Add('a', 0, 0);
  KolvexSettings settings = QuietSettings();
  Output out;
  // The call dies in a child process, whose error output is searched for the text; this process
  // goes on and frees the store normally.
  EXPECT_DEATH(KolvexWriteLZ77Block(&settings, KolvexBlockType::kStored, true, &st.s, 0, 1, &out),
               "type == KolvexBlockType::kDynamic");
}

}  // namespace
