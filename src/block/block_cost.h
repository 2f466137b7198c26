// Block cost: the exact size in bits of a block for a span of a symbol
// store, as stored, fixed or dynamic, and the code lengths a dynamic block
// gets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/dynamic_header.h"
#include "match/lz77.h"

// A block's BTYPE.
enum class KolvexBlockType { kStored = 0, kFixed = 1, kDynamic = 2 };

// 65535, not 65536: LEN is a 16-bit field.
constexpr size_t KOLVEX_STORED_BLOCK_MAX = 65535;

void KolvexFixedCodeLengths(unsigned* ll_lengths, unsigned* d_lengths);
void KolvexBlockCodeLengths(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                            unsigned* ll_lengths, unsigned* d_lengths);

size_t KolvexSymbolBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                        const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexStoredBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexFixedBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);

/*
What pricing many ranges of one store can keep: the code lengths and header
size of the last two dynamic estimates made through it, the last range
priced from each of two ends with its counts, their smoothing and its
symbol bits, and the fixed code's symbol bits summed from a store index on.
Neighbouring ranges, as the splitter prices them, often have counts that
smooth to the same values, and those are all the lengths and the header
depend on; and a range one symbol longer or shorter than one already priced
changes the counts of one or two symbols only. Belongs to one worker, and
the symbols of a store it priced ranges of must stay as they are while it
is used (KolvexBlockBits through it uses only what depends on the counts);
the estimates are the same with it as without.
*/
struct KolvexPriceCache {
  struct Entry {
    bool valid = false;
    uint64_t generation = 0;
    size_t ll_counts[KOLVEX_LL_SYMBOLS];  // smoothed, the key
    size_t d_counts[KOLVEX_D_SYMBOLS];
    unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
    unsigned d_lengths[KOLVEX_D_SYMBOLS];
    size_t header_bits;
  };
  // A range moved by at most this many symbols at one end is priced from
  // the counts of the range before.
  static constexpr size_t kMostStep = 16;
  struct Side {
    const KolvexSymbolStore* store = nullptr;  // null: not set
    size_t lstart = 0;
    size_t lend = 0;
    KolvexSmoothedCounts ll;  // counts with one end of block
    KolvexSmoothedCounts d;
    int entry = -1;  // the entry keyed by the smoothed counts, when it is
    uint64_t generation = 0;  // still of this generation
    bool bits_known = false;  // symbol_bits: of the counts before the changes
    size_t symbol_bits = 0;   // with the entry's lengths
    struct Change {
      uint16_t symbol;
      bool distance;
      bool up;
    };
    Change changes[2 * kMostStep];
    size_t nchanges = 0;
  };
  Entry entries[2];
  int newest = 0;
  uint64_t generations = 0;
  Side sides[2];
  int newest_side = 0;
  // fixed_sums[k]: the fixed code's bits of store indexes [fixed_begin,
  // fixed_begin + k), for k up to fixed_size; set by KolvexPriceCacheFixed.
  static constexpr size_t kFixedSums = 1001;
  const KolvexSymbolStore* fixed_store = nullptr;
  size_t fixed_begin = 0;
  size_t fixed_size = 0;
  uint32_t fixed_sums[kFixedSums];
};
// Prepares cache to price the fixed code of ranges within [lstart, lend) of
// store, when estimates of that store price the fixed code at all.
void KolvexPriceCacheFixed(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                           KolvexPriceCache* cache);
// The same estimates through cache (which may be null).
double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              KolvexPriceCache* cache);
double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                           KolvexPriceCache* cache);
// Sum of block_bits(store, lstart, lend) over the blocks of store cut at the
// ascending store indexes points.
template <typename BlockBits>
double KolvexCutStoreBits(const KolvexSymbolStore* store, const KolvexVector<size_t>& points,
                          BlockBits block_bits) {
  double total = 0;
  for (size_t k = 0; k <= points.size(); ++k) {
    size_t lstart = k == 0 ? 0 : points[k - 1];
    size_t lend = k == points.size() ? store->size : points[k];
    total += block_bits(store, lstart, lend);
  }
  return total;
}
// The cost of the whole of store's first n symbols as one block of type.
double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, KolvexBlockType type);
// The same through cache's code lengths and headers only, which depend on
// the counts alone: for a store whose symbols change from one estimate to
// the next (the cache's ranges of a store must not change under it).
double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, KolvexBlockType type,
                       KolvexPriceCache* cache);
