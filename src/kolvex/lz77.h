// LZ77 symbol store with cumulative histograms, block context, match finder
// and greedy parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache.h"
#include "hash.h"
#include "settings.h"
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

struct KolvexWorkspace;

struct KolvexBlockContext {
  const KolvexSettings* settings = nullptr;
  KolvexMatchCache* lmc = nullptr;  // owned; positions count from block_begin
  size_t block_begin = 0;
  size_t block_end = 0;
  KolvexWorkspace* ws = nullptr;  // borrowed; without one every pass allocates its own
  std::string* report = nullptr;  // where report lines go (null: standard error)
};

void KolvexBlockContextInit(const KolvexSettings* settings, size_t block_begin, size_t block_end,
                            int with_cache, KolvexBlockContext* s);
void KolvexBlockContextFree(KolvexBlockContext* s);

// Longest match at pos of at most limit bytes; sublen (259 entries) may be null.
void KolvexSearchMatch(const KolvexBlockContext* s, const KolvexHashChains* h,
                       const unsigned char* array, size_t pos, size_t size, size_t limit,
                       uint16_t* sublen, uint16_t* distance, uint16_t* length);
void KolvexCheckMatch(const unsigned char* data, size_t datasize, size_t pos, uint16_t dist,
                      uint16_t length);
int KolvexMatchScore(int length, int distance);
void KolvexGreedyParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                       size_t inend, KolvexSymbolStore* store);
