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

void KolvexFixedCodeLengths(unsigned* ll_lengths, unsigned* d_lengths) {
  for (int i = 0; i < 144; ++i) ll_lengths[i] = 8;
  for (int i = 144; i < 256; ++i) ll_lengths[i] = 9;
  for (int i = 256; i < 280; ++i) ll_lengths[i] = 7;
  for (int i = 280; i < 288; ++i) ll_lengths[i] = 8;
  for (int i = 0; i < 32; ++i) d_lengths[i] = 5;
}

namespace {

// Code lengths from the span's symbol counts (which are left as they are).
void CodeLengthsFromHistogram(const size_t* ll_hist, const size_t* d_hist, unsigned* ll_lengths,
                              unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  std::memcpy(ll_counts, ll_hist, sizeof(ll_counts));
  std::memcpy(d_counts, d_hist, sizeof(d_counts));
  ll_counts[256] = 1;
  KolvexSmoothCountsForRuns(ll_counts, KOLVEX_LL_SYMBOLS);
  KolvexSmoothCountsForRuns(d_counts, KOLVEX_D_SYMBOLS);
  KolvexCodeLengthsFromCounts(ll_counts, KOLVEX_LL_SYMBOLS, 15, ll_lengths);
  KolvexCodeLengthsFromCounts(d_counts, KOLVEX_D_SYMBOLS, 15, d_lengths);
  KolvexEnsureTwoDistanceCodes(d_lengths);
}

// Symbol bits of a span from its counts: the same integer sum as symbol by
// symbol.
size_t SymbolBitsFromHistogram(const unsigned* ll_lengths, const unsigned* d_lengths,
                               const size_t* ll_counts, const size_t* d_counts) {
  size_t result = 0;
  for (int i = 0; i < 256; ++i) result += ll_lengths[i] * ll_counts[i];
  for (int i = 257; i < 286; ++i) {
    result += (ll_lengths[i] + static_cast<size_t>(KolvexLengthCodeExtraCount(i))) * ll_counts[i];
  }
  for (int i = 0; i < 30; ++i) {
    result += (d_lengths[i] + static_cast<size_t>(KolvexDistCodeExtraCount(i))) * d_counts[i];
  }
  return result + ll_lengths[256];
}

}  // namespace

void KolvexBlockCodeLengths(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                            unsigned* ll_lengths, unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  CodeLengthsFromHistogram(ll_counts, d_counts, ll_lengths, d_lengths);
}

size_t KolvexSymbolBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                        const KolvexSymbolStore* lz77, size_t lstart, size_t lend) {
  size_t result = 0;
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
  size_t blocks = (length + KOLVEX_STORED_BLOCK_MAX - 1) / KOLVEX_STORED_BLOCK_MAX;
  return static_cast<double>(8 * (length + 5 * blocks));
}

double KolvexFixedBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  KolvexFixedCodeLengths(ll_lengths, d_lengths);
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
  size_t header = KolvexBestDynamicHeader(ll_lengths, d_lengths, &codes);
  return static_cast<double>(
      header + SymbolBitsFromHistogram(ll_lengths, d_lengths, ll_counts, d_counts) + 3);
}

double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  double best = KolvexStoredBits(store, lstart, lend);
  if (store->size <= kFixedPricingMaxStore) {
    double fixed = KolvexFixedBlockBits(store, lstart, lend);
    if (fixed < best) best = fixed;
  }
  double dynamic = KolvexDynamicBlockBits(store, lstart, lend);
  if (dynamic < best) best = dynamic;
  return best;
}

// The histogram of [0, n) that the range functions take is the store's prefix
// histogram at n - 1 from KOLVEX_HISTOGRAM_DIRECT_LIMIT entries on, so the
// range functions serve here.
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
