// Block cost: the exact size in bits of a block for a span of a symbol
// store, as stored, fixed or dynamic, and the code lengths a dynamic block
// gets.
#pragma once

#include <cstddef>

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
