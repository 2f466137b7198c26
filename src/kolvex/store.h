// The symbol store: one parse as parallel per-symbol arrays, with cumulative
// histograms that give the counts of any span in a few steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util.h"

// One parse of an input range as parallel per-symbol arrays.
struct KolvexSymbolStore {
  std::vector<uint16_t> litlens;  // literal byte, or match length 3..258
  std::vector<uint16_t> dists;    // 0 for a literal, else distance 1..32768
  size_t size = 0;
  const unsigned char* data = nullptr;  // borrowed input buffer
  std::vector<size_t> pos;              // input position of each symbol
  std::vector<uint16_t> ll_syms;        // literal/length symbol
  std::vector<uint16_t> d_syms;         // distance symbol (0 for literals)
  std::vector<size_t> ll_hist;          // cumulative, one chunk per 288 symbols
  std::vector<size_t> d_hist;           // cumulative, one chunk per 32 symbols
};

void KolvexStoreInit(const unsigned char* data, KolvexSymbolStore* store);
void KolvexStoreFree(KolvexSymbolStore* store);
// Empties the store for a new parse of the same data, keeping its memory.
void KolvexStoreReset(KolvexSymbolStore* store);
void KolvexStoreCopy(const KolvexSymbolStore* source, KolvexSymbolStore* dest);
void KolvexStoreAppendAll(const KolvexSymbolStore* source, KolvexSymbolStore* target);
void KolvexStoreAdd(uint16_t length, uint16_t dist, size_t pos, KolvexSymbolStore* store);
// Input bytes [*begin, *end) covered by symbols lstart..lend-1 (0, 0 when empty).
void KolvexStoreByteRange(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          size_t* begin, size_t* end);
// Spans shorter than this many symbols (three literal/length chunks) are
// counted entry by entry, which is cheaper there; longer ones use the
// cumulative chunks (two lookups and two short corrections).
constexpr size_t KOLVEX_HISTOGRAM_DIRECT_LIMIT = 3 * KOLVEX_LL_SYMBOLS;
void KolvexStoreHistogramAt(const KolvexSymbolStore* store, size_t lpos, size_t* ll_hist,
                            size_t* d_hist);
void KolvexStoreHistogram(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          size_t* ll_hist, size_t* d_hist);
