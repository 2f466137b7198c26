// Block cost: the exact size in bits of a stored, fixed or dynamic block for
// a span of a symbol store, and the code lengths a dynamic block gets.
#include "block/block_cost.h"

#include <cstring>

#include "base/util.h"
#include "block/dynamic_header.h"
#include "block/tree.h"
#include "match/symbols.h"

namespace {

// Fixed-code blocks only win on small stores; above this size pricing them
// in every estimate is not worth its time.
constexpr size_t kFixedPricingMaxStore = 1000;

}  // namespace

// Writes 288 literal/length and 32 distance entries, which the caller's arrays must have room for.
// Symbols 286 and 287 never occur in data but are needed to make the code complete: 24/128 +
// 152/256 + 112/512 = 1.
void KolvexFixedCodeLengths(unsigned* ll_lengths, unsigned* d_lengths) {
  for (int i = 0; i < 144; ++i) ll_lengths[i] = 8;
  for (int i = 144; i < 256; ++i) ll_lengths[i] = 9;
  for (int i = 256; i < 280; ++i) ll_lengths[i] = 7;
  for (int i = 280; i < 288; ++i) ll_lengths[i] = 8;
  for (int i = 0; i < 32; ++i) d_lengths[i] = 5;
}

namespace {

// The counts the code lengths are made from: the span's, with one end of
// block, smoothed.
void SmoothedCounts(const size_t* ll_hist, const size_t* d_hist, size_t* ll_counts,
                    size_t* d_counts) {
  // Works on copies because smoothing changes the counts, while the symbol bits must be summed
  // from the real ones.
  std::memcpy(ll_counts, ll_hist, KOLVEX_LL_SYMBOLS * sizeof(size_t));
  std::memcpy(d_counts, d_hist, KOLVEX_D_SYMBOLS * sizeof(size_t));
  // A block has exactly one end of block, whatever the histogram holds here. It is set before
  // smoothing so that the smoothed counts take it into account.
  ll_counts[256] = 1;
  KolvexSmoothCountsForRuns(ll_counts, KOLVEX_LL_SYMBOLS);
  KolvexSmoothCountsForRuns(d_counts, KOLVEX_D_SYMBOLS);
}

// Code lengths from smoothed counts, one alphabet and the other.
void LiteralLengthsFromSmoothed(const size_t* ll_counts, unsigned* ll_lengths) {
  // 15 bits is the longest code deflate allows in either of these alphabets.
  KolvexCodeLengthsFromCounts(ll_counts, KOLVEX_LL_SYMBOLS, 15, ll_lengths);
}
void DistanceLengthsFromSmoothed(const size_t* d_counts, unsigned* d_lengths) {
  KolvexCodeLengthsFromCounts(d_counts, KOLVEX_D_SYMBOLS, 15, d_lengths);
  // Part of making the distance lengths, not an optional extra: the cached and uncached estimates
  // both come through here, and would differ if one of them skipped it.
  KolvexEnsureTwoDistanceCodes(d_lengths);
}
void LengthsFromSmoothed(const size_t* ll_counts, const size_t* d_counts, unsigned* ll_lengths,
                         unsigned* d_lengths) {
  LiteralLengthsFromSmoothed(ll_counts, ll_lengths);
  DistanceLengthsFromSmoothed(d_counts, d_lengths);
}

// Code lengths from the span's symbol counts (which are left as they are).
void CodeLengthsFromHistogram(const size_t* ll_hist, const size_t* d_hist, unsigned* ll_lengths,
                              unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  SmoothedCounts(ll_hist, d_hist, ll_counts, d_counts);
  LengthsFromSmoothed(ll_counts, d_counts, ll_lengths, d_lengths);
}

// Symbol bits of a span from its counts: the same integer sum as symbol by
// symbol.
size_t SymbolBitsFromHistogram(const unsigned* ll_lengths, const unsigned* d_lengths,
                               const size_t* ll_counts, const size_t* d_counts) {
  size_t result = 0;
  // Most literals of a span are missing, in runs: four at a time.
  for (int i = 0; i < 256; i += 4) {
    const size_t c0 = ll_counts[i], c1 = ll_counts[i + 1], c2 = ll_counts[i + 2],
                 c3 = ll_counts[i + 3];
    // The OR is 0 just when all four counts are, so one test skips the group.
    if ((c0 | c1 | c2 | c3) == 0) continue;
    result += ll_lengths[i] * c0 + ll_lengths[i + 1] * c1 + ll_lengths[i + 2] * c2 +
              ll_lengths[i + 3] * c3;
  }
  // Starts past 256, which is added once at the end, and stops at 285, the last length symbol that
  // data can use.
  for (int i = 257; i < 286; ++i) {
    // Extra bits are paid per occurrence like the code itself: symbol 265 has 1 extra bit, so with
    // a 7-bit code and a count of 3 it costs (7 + 1) * 3 = 24 bits.
    result += (ll_lengths[i] + static_cast<size_t>(KolvexLengthCodeExtraCount(i))) * ll_counts[i];
  }
  for (int i = 0; i < 30; ++i) {
    result += (d_lengths[i] + static_cast<size_t>(KolvexDistCodeExtraCount(i))) * d_counts[i];
  }
  // The end of block is charged once and ll_counts[256] is never read, so raw histograms and a
  // side's counts, which have 1 there, give the same sum.
  return result + ll_lengths[256];
}

}  // namespace

void KolvexBlockCodeLengths(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                            unsigned* ll_lengths, unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  // The same derivation that the dynamic estimate uses, so a block written with these lengths has
  // the symbol cost that was estimated for it.
  CodeLengthsFromHistogram(ll_counts, d_counts, ll_lengths, d_lengths);
}

size_t KolvexSymbolBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                        const KolvexSymbolStore* lz77, size_t lstart, size_t lend) {
  size_t result = 0;
  // A short span is walked symbol by symbol; from the limit on, the histogram is used instead.
  // Both ways give the same sum, and an empty span costs just its end of block.
  if (lstart + KOLVEX_HISTOGRAM_DIRECT_LIMIT > lend) {
    for (size_t i = lstart; i < lend; ++i) {
      KOLVEX_ASSERT(i < lz77->size);
      KOLVEX_ASSERT(lz77->litlens[i] < 259);
      if (lz77->dists[i] == 0) {
        result += ll_lengths[lz77->litlens[i]];
      } else {
        int ll_symbol = KolvexLengthCode(lz77->litlens[i]);
        int d_symbol = KolvexDistCode(lz77->dists[i]);
        result += ll_lengths[ll_symbol];
        result += static_cast<size_t>(KolvexLengthCodeExtraCount(ll_symbol));
        result += d_lengths[d_symbol];
        result += static_cast<size_t>(KolvexDistCodeExtraCount(d_symbol));
      }
    }
  } else {
    size_t ll_counts[KOLVEX_LL_SYMBOLS];
    size_t d_counts[KOLVEX_D_SYMBOLS];
    KolvexStoreHistogram(lz77, lstart, lend, ll_counts, d_counts);
    return SymbolBitsFromHistogram(ll_lengths, d_lengths, ll_counts, d_counts);
  }
  result += ll_lengths[256];
  return result;
}

double KolvexStoredBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  if (lstart == lend) return 0;
  size_t begin, end;
  KolvexStoreByteRange(store, lstart, lend, &begin, &end);
  size_t length = end - begin;
  // Rounds up to whole stored blocks. Each is charged 5 bytes: one for the block bits with their
  // padding, and four for LEN and its complement. 65536 bytes need 2 blocks, so they cost 8 *
  // (65536 + 10) = 524368 bits.
  size_t blocks = (length + KOLVEX_STORED_BLOCK_MAX - 1) / KOLVEX_STORED_BLOCK_MAX;
  return static_cast<double>(8 * (length + 5 * blocks));
}

double KolvexFixedBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  KolvexFixedCodeLengths(ll_lengths, d_lengths);
  // The 3 is the final-block bit and the two type bits.
  return static_cast<double>(3 + KolvexSymbolBits(ll_lengths, d_lengths, store, lstart, lend));
}

double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  // One histogram serves the code lengths and the symbol bits.
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  CodeLengthsFromHistogram(ll_counts, d_counts, ll_lengths, d_lengths);
  KolvexRunCodes codes;
  // The run codes chosen are dropped, as an estimate needs just the header's size. That size
  // leaves out the three block bits, which are added below.
  size_t header = KolvexBestDynamicHeader(ll_lengths, d_lengths, &codes);
  return static_cast<double>(
      header + SymbolBitsFromHistogram(ll_lengths, d_lengths, ll_counts, d_counts) + 3);
}

namespace {

// The side to price [lstart, lend) from: one sharing an end with it and
// within a step of it, moved there, or the other one set afresh.
KolvexPriceCache::Side* MoveSide(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                                 KolvexPriceCache* cache) {
  constexpr size_t kFar = SIZE_MAX;
  // How many symbols would have to be added or removed to turn the side's range into the wanted
  // one. From [100, 200) to [100, 210) it is 10; with another store or no common end it is kFar,
  // which is never picked.
  auto distance = [&](const KolvexPriceCache::Side& side) {
    if (side.store != store) return kFar;
    if (side.lstart == lstart) return side.lend > lend ? side.lend - lend : lend - side.lend;
    if (side.lend == lend) return side.lstart > lstart ? side.lstart - lstart : lstart - side.lstart;
    return kFar;
  };
  int pick = -1;
  // One past the limit with a strict comparison below, so 16 steps are accepted and 17 are not.
  // This also bounds the change list: a symbol records at most two changes, and the array holds 2
  // * kMostStep.
  size_t nearest = KolvexPriceCache::kMostStep + 1;
  for (int k = 0; k < 2; ++k) {
    // The newest side is tried first, and the other has to be strictly nearer to replace it.
    const int i = cache->newest_side ^ k;
    const size_t d = distance(cache->sides[i]);
    if (d < nearest) {
      nearest = d;
      pick = i;
    }
  }
  if (pick < 0) {
    // Neither side is close enough, so the one not used last is overwritten and becomes the
    // newest.
    cache->newest_side ^= 1;
    KolvexPriceCache::Side* side = &cache->sides[cache->newest_side];
    size_t ll_hist[KOLVEX_LL_SYMBOLS];
    size_t d_hist[KOLVEX_D_SYMBOLS];
    KolvexStoreHistogram(store, lstart, lend, ll_hist, d_hist);
    // Set once here: later moves add and remove literal, length and distance symbols, and leave
    // this count at 1.
    ll_hist[256] = 1;
    KolvexSmoothedSet(ll_hist, KOLVEX_LL_SYMBOLS, &side->ll);
    KolvexSmoothedSet(d_hist, KOLVEX_D_SYMBOLS, &side->d);
    side->store = store;
    side->lstart = lstart;
    side->lend = lend;
    // With no entry to compare against, EntryFor does a full lookup, and unknown bits make
    // SideSymbolBits sum from the counts.
    side->entry = -1;
    side->bits_known = false;
    side->nchanges = 0;
    return side;
  }
  cache->newest_side = pick;
  KolvexPriceCache::Side* side = &cache->sides[pick];
  // Adds or removes one store symbol in the side's counts and notes it, so that SideSymbolBits can
  // correct its last sum by the same step. A match touches both alphabets, a literal one.
  auto change = [&](size_t i, bool up) {
    const uint16_t ll_symbol = store->ll_syms[i];
    KolvexSmoothedChange(ll_symbol, up, &side->ll);
    side->changes[side->nchanges++] = {ll_symbol, false, up};
    if (store->dists[i] != 0) {
      const uint16_t d_symbol = store->d_syms[i];
      KolvexSmoothedChange(d_symbol, up, &side->d);
      side->changes[side->nchanges++] = {d_symbol, true, up};
    }
  };
  // The ranges share an end, so at most one of these four loops runs. Going from [100, 200) to
  // [100, 203) adds symbols 200 to 202 in the second; going to [98, 200) adds 98 and 99 in the
  // third. The side's old bounds must stay in place until the loops are done.
  for (size_t i = lend; i < side->lend; ++i) change(i, false);
  for (size_t i = side->lend; i < lend; ++i) change(i, true);
  for (size_t i = lstart; i < side->lstart; ++i) change(i, true);
  for (size_t i = side->lstart; i < lstart; ++i) change(i, false);
  side->lstart = lstart;
  side->lend = lend;
  return side;
}

bool SameIn(const size_t* a, const size_t* b, size_t lo, size_t hi) {
  // An empty window, as when smoothing moved nothing, counts as equal.
  return lo >= hi || std::memcmp(a + lo, b + lo, (hi - lo) * sizeof(size_t)) == 0;
}

// Symbol bits of a side's counts with an entry's lengths: from the side's
// last ones when those had the same lengths.
size_t SideSymbolBits(const KolvexPriceCache::Entry& entry, bool same_entry,
                      KolvexPriceCache::Side* side) {
  size_t bits;
  // The old sum can be corrected just when it was made with the same lengths, since one changed
  // length would alter the price of symbols that did not move.
  if (same_entry && side->bits_known) {
    bits = side->symbol_bits;
    for (size_t k = 0; k < side->nchanges; ++k) {
      const KolvexPriceCache::Side::Change& c = side->changes[k];
      size_t b;
      if (c.distance) {
        b = entry.d_lengths[c.symbol] + static_cast<size_t>(KolvexDistCodeExtraCount(c.symbol));
      } else if (c.symbol < 256) {
        b = entry.ll_lengths[c.symbol];
      } else {
        b = entry.ll_lengths[c.symbol] + static_cast<size_t>(KolvexLengthCodeExtraCount(c.symbol));
      }
      // If the last sum was 1000 and a match came in with a 7-bit length code, 1 extra bit and a
      // 5-bit distance code without extra bits, the new sum is 1000 + 8 + 5 = 1013.
      bits = c.up ? bits + b : bits - b;
    }
  } else {
    bits = SymbolBitsFromHistogram(entry.ll_lengths, entry.d_lengths, side->ll.counts,
                                   side->d.counts);
  }
  // The new sum becomes the base for the next move. Its changes must be cleared with it, or they
  // would be applied twice and the list would outgrow its array.
  side->symbol_bits = bits;
  side->bits_known = true;
  side->nchanges = 0;
  return bits;
}

}  // namespace

namespace {

// Where a side's last smoothing may have moved its counts: the rest is as
// the side's entry has them.
struct Moved {
  int entry = -1;
  // Tells whether the slot still holds what it held when the side last used it, as entries are
  // overwritten in place.
  uint64_t generation = 0;
  // Half-open windows of symbols, one for each alphabet; outside them the smoothed counts equal
  // the entry's.
  size_t ll_lo = 0, ll_hi = 0, d_lo = 0, d_hi = 0;
};

// The entry keyed by the smoothed counts, made when there is none; *same
// tells whether its lengths are those the entry moved names had then.
int EntryFor(const size_t* ll_counts, const size_t* d_counts, const Moved& moved,
             KolvexPriceCache* cache, bool* same) {
  int hit = -1;
  *same = false;
  // The cheap test comes first: while the generation matches, counts outside the windows are known
  // to be equal, so comparing the windows settles the whole key. After the slot is reused that no
  // longer holds, and the search below compares everything.
  if (moved.entry >= 0) {
    const KolvexPriceCache::Entry& e = cache->entries[moved.entry];
    if (e.valid && e.generation == moved.generation &&
        SameIn(e.ll_counts, ll_counts, moved.ll_lo, moved.ll_hi) &&
        SameIn(e.d_counts, d_counts, moved.d_lo, moved.d_hi)) {
      hit = moved.entry;
      *same = true;
    }
  }
  // An entry with the same counts of one alphabet has its lengths.
  const KolvexPriceCache::Entry* same_ll = nullptr;
  const KolvexPriceCache::Entry* same_d = nullptr;
  // Full comparison, newest entry first. Entries that match in one alphabet are remembered on the
  // way, for use if neither matches in both.
  for (int k = 0; k < 2 && hit < 0; ++k) {
    const int i = cache->newest ^ k;
    const KolvexPriceCache::Entry& e = cache->entries[i];
    if (!e.valid) continue;
    const bool ll = SameIn(e.ll_counts, ll_counts, 0, KOLVEX_LL_SYMBOLS);
    const bool d = SameIn(e.d_counts, d_counts, 0, KOLVEX_D_SYMBOLS);
    if (ll && d) hit = i;
    if (ll && !same_ll) same_ll = &e;
    if (d && !same_d) same_d = &e;
  }
  if (hit < 0) {
    unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
    unsigned d_lengths[KOLVEX_D_SYMBOLS];
    // The literal/length lengths depend on their own counts alone, so they can be taken over even
    // when the distance counts differ, and the other way round.
    if (same_ll) {
      std::memcpy(ll_lengths, same_ll->ll_lengths, sizeof(ll_lengths));
    } else {
      LiteralLengthsFromSmoothed(ll_counts, ll_lengths);
    }
    if (same_d) {
      std::memcpy(d_lengths, same_d->d_lengths, sizeof(d_lengths));
    } else {
      DistanceLengthsFromSmoothed(d_counts, d_lengths);
    }
    // New counts often give the lengths of an entry, and so its header;
    // when that entry is the side's, the side's symbol bits hold too.
    const KolvexPriceCache::Entry* same_lengths = nullptr;
    // Looks at the side's entry first, then the newest, then the other. The first has priority
    // because a match there also lets the side keep its symbol bits; a slot seen twice does no
    // harm.
    for (int k = 0; k < 3 && !same_lengths; ++k) {
      const int i = k == 0 ? moved.entry : cache->newest ^ (k - 1);
      if (i < 0) continue;
      const KolvexPriceCache::Entry& e = cache->entries[i];
      if (e.valid && std::memcmp(e.ll_lengths, ll_lengths, sizeof(ll_lengths)) == 0 &&
          std::memcmp(e.d_lengths, d_lengths, sizeof(d_lengths)) == 0) {
        same_lengths = &e;
        *same = k == 0 && e.generation == moved.generation;
      }
    }
    size_t header_bits;
    if (same_lengths) {
      // The header depends on the lengths alone, so equal lengths make the search for the best
      // header unnecessary.
      header_bits = same_lengths->header_bits;
    } else {
      KolvexRunCodes codes;
      header_bits = KolvexBestDynamicHeader(ll_lengths, d_lengths, &codes);
    }
    // Replaces the entry not used last. same_ll, same_d and same_lengths may point into this very
    // slot, which is why the lengths and header size were copied to locals before anything is
    // overwritten.
    hit = cache->newest ^ 1;
    KolvexPriceCache::Entry* entry = &cache->entries[hit];
    std::memcpy(entry->ll_counts, ll_counts, sizeof(entry->ll_counts));
    std::memcpy(entry->d_counts, d_counts, sizeof(entry->d_counts));
    std::memcpy(entry->ll_lengths, ll_lengths, sizeof(ll_lengths));
    std::memcpy(entry->d_lengths, d_lengths, sizeof(d_lengths));
    entry->header_bits = header_bits;
    // A fresh number makes sides that still refer to the slot's former contents fail their
    // generation check.
    entry->generation = ++cache->generations;
    entry->valid = true;
  }
  // Set on a hit too, so the slot replaced next is the least recently used one.
  cache->newest = hit;
  return hit;
}

}  // namespace

double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              KolvexPriceCache* cache) {
  if (!cache) return KolvexDynamicBlockBits(store, lstart, lend);
  KolvexPriceCache::Side* side = MoveSide(store, lstart, lend, cache);
  Moved moved;
  // Taken before the side is given its new entry below: the windows that the smoothing reports are
  // relative to this old one.
  moved.entry = side->entry;
  moved.generation = side->generation;
  KolvexSmoothedUpdate(&side->ll, &moved.ll_lo, &moved.ll_hi);
  KolvexSmoothedUpdate(&side->d, &moved.d_lo, &moved.d_hi);
  bool same_entry;
  const int hit = EntryFor(side->ll.smoothed, side->d.smoothed, moved, cache, &same_entry);
  const KolvexPriceCache::Entry& entry = cache->entries[hit];
  // The entry's key now equals the side's smoothed counts, which is what the windows of the next
  // move will be measured against. This holds for a reused entry as well as a new one.
  side->entry = hit;
  side->generation = entry.generation;
  return static_cast<double>(entry.header_bits + SideSymbolBits(entry, same_entry, side) + 3);
}

void KolvexPriceCacheFixed(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                           KolvexPriceCache* cache) {
  // Cleared first, so an early return leaves no sums that an estimate could take for current ones.
  cache->fixed_store = nullptr;
  if (store->size > kFixedPricingMaxStore) return;
  // The sums need one element more than there are symbols, for the empty prefix at index 0.
  static_assert(kFixedPricingMaxStore < KolvexPriceCache::kFixedSums);
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  KolvexFixedCodeLengths(ll_lengths, d_lengths);
  // 32 bits are ample: a match costs at most 8 + 5 + 5 + 13 = 31 bits, so 1000 symbols stay within
  // 31000.
  uint32_t sum = 0;
  cache->fixed_sums[0] = 0;
  for (size_t i = lstart; i < lend; ++i) {
    if (store->dists[i] == 0) {
      sum += ll_lengths[store->litlens[i]];
    } else {
      const int ll_symbol = store->ll_syms[i];
      const int d_symbol = store->d_syms[i];
      sum += ll_lengths[ll_symbol] + static_cast<uint32_t>(KolvexLengthCodeExtraCount(ll_symbol)) +
             d_lengths[d_symbol] + static_cast<uint32_t>(KolvexDistCodeExtraCount(d_symbol));
    }
    // Entry k covers the first k symbols: literals of 8 and 9 bits give 0, 8, 17.
    cache->fixed_sums[i - lstart + 1] = sum;
  }
  cache->fixed_store = store;
  cache->fixed_begin = lstart;
  cache->fixed_size = lend - lstart;
}

double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                           KolvexPriceCache* cache) {
  double best = KolvexStoredBits(store, lstart, lend);
  if (store->size <= kFixedPricingMaxStore) {
    double fixed;
    // The sums serve a range that lies wholly inside the prepared one. Testing lstart first keeps
    // the subtraction from wrapping. With fixed_begin at 10, the range [12, 15) costs
    // fixed_sums[5] - fixed_sums[2].
    if (cache && cache->fixed_store == store && lstart >= cache->fixed_begin &&
        lend - cache->fixed_begin <= cache->fixed_size) {
      // The same integer sum as KolvexFixedBlockBits, ending with the end
      // of block's 7 bits.
      const size_t from = lstart - cache->fixed_begin;
      const size_t to = lend - cache->fixed_begin;
      fixed = static_cast<double>(3 + size_t{cache->fixed_sums[to] - cache->fixed_sums[from]} + 7);
    } else {
      fixed = KolvexFixedBlockBits(store, lstart, lend);
    }
    if (fixed < best) best = fixed;
  }
  // A null cache is passed on and selects the plain estimate.
  double dynamic = KolvexDynamicBlockBits(store, lstart, lend, cache);
  if (dynamic < best) best = dynamic;
  return best;
}

double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  return KolvexAutoBlockBits(store, lstart, lend, nullptr);
}

// The histogram of [0, n) that the range functions take is the store's prefix
// histogram at n - 1 from KOLVEX_HISTOGRAM_DIRECT_LIMIT entries on, so the
// range functions serve here.
double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, KolvexBlockType type,
                       KolvexPriceCache* cache) {
  // The fixed and stored prices have nothing to gain from cached lengths or headers, so just the
  // dynamic one goes on.
  if (type != KolvexBlockType::kDynamic || !cache) return KolvexBlockBits(store, n, type);
  size_t ll_hist[KOLVEX_LL_SYMBOLS];
  size_t d_hist[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, 0, n, ll_hist, d_hist);
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  SmoothedCounts(ll_hist, d_hist, ll_counts, d_counts);
  bool same;
  // An empty Moved skips the side's shortcut and forces a comparison of the full key. The sides
  // are left alone, because their counts would go stale when the store's symbols change.
  const int hit = EntryFor(ll_counts, d_counts, Moved(), cache, &same);
  const KolvexPriceCache::Entry& entry = cache->entries[hit];
  // The symbol bits are summed afresh from the unsmoothed histogram; the smoothed counts served to
  // find the lengths.
  return static_cast<double>(
      entry.header_bits +
      SymbolBitsFromHistogram(entry.ll_lengths, entry.d_lengths, ll_hist, d_hist) + 3);
}

double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, KolvexBlockType type) {
  switch (type) {
    case KolvexBlockType::kStored:
      return KolvexStoredBits(store, 0, n);
    case KolvexBlockType::kFixed:
      return KolvexFixedBlockBits(store, 0, n);
    case KolvexBlockType::kDynamic:
      break;
  }
  return KolvexDynamicBlockBits(store, 0, n);
}
