// The symbol store: one parse as parallel per-symbol arrays, with cumulative
// histograms that give the counts of any span in a few steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "match/symbols.h"
#include "base/util.h"

// Growing leaves new elements unset: every array is written right after it
// is sized, and zeroing it first would cost about as much as the writing.
template <typename T>
struct KolvexUnsetAllocator : KolvexAllocator<T> {
  template <typename U>
  struct rebind {
    using other = KolvexUnsetAllocator<U>;
  };
  KolvexUnsetAllocator() = default;
  template <typename U>
  KolvexUnsetAllocator(const KolvexUnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using KolvexStoreArray = std::vector<T, KolvexUnsetAllocator<T>>;

// One parse of an input range as parallel per-symbol arrays.
struct KolvexSymbolStore {
  KolvexStoreArray<uint16_t> litlens;  // literal byte, or match length 3..258
  KolvexStoreArray<uint16_t> dists;    // 0 for a literal, else distance 1..32768
  size_t size = 0;
  const unsigned char* data = nullptr;  // borrowed input buffer
  KolvexStoreArray<size_t> pos;         // input position of each symbol
  KolvexStoreArray<uint16_t> ll_syms;   // literal/length symbol
  KolvexStoreArray<uint16_t> d_syms;    // distance symbol (0 for literals)
  KolvexStoreArray<size_t> ll_hist;     // cumulative, one chunk per 288 symbols
  KolvexStoreArray<size_t> d_hist;      // cumulative, one chunk per 32 symbols
};

void KolvexStoreInit(const unsigned char* data, KolvexSymbolStore* store);
void KolvexStoreFree(KolvexSymbolStore* store);
// Empties the store for a new parse of the same data, keeping its memory.
void KolvexStoreReset(KolvexSymbolStore* store);
void KolvexStoreCopy(const KolvexSymbolStore* source, KolvexSymbolStore* dest);
void KolvexStoreAppendAll(const KolvexSymbolStore* source, KolvexSymbolStore* target);
void KolvexStoreAdd(uint16_t length, uint16_t dist, size_t pos, KolvexSymbolStore* store);

// Appends up to a known number of symbols with the arrays sized once, so that
// a symbol costs a few stores; the same contents as KolvexStoreAdd one by
// one. The store takes its final size in Finish().
class KolvexStoreWriter {
 public:
  KolvexStoreWriter(KolvexSymbolStore* store, size_t count);
  ~KolvexStoreWriter();
  KolvexStoreWriter(const KolvexStoreWriter&) = delete;
  KolvexStoreWriter& operator=(const KolvexStoreWriter&) = delete;
  void Add(uint16_t length, uint16_t dist, size_t pos) {
    KOLVEX_ASSERT(n_ < end_ && length < 259);
    if (d_left_ == 0) OpenChunks();
    d_left_--;
    litlens_[n_] = length;
    dists_[n_] = dist;
    pos_[n_] = pos;
    uint16_t llsym = length;
    uint16_t dsym = 0;
    if (dist != 0) {
      llsym = static_cast<uint16_t>(KolvexLengthCode(length));
      dsym = static_cast<uint16_t>(KolvexDistCode(dist));
      d_chunk_[dsym]++;
    }
    ll_syms_[n_] = llsym;
    d_syms_[n_] = dsym;
    ll_chunk_[llsym]++;
    n_++;
  }
  void Finish();

 private:
  void OpenChunks();

  KolvexSymbolStore* store_;
  size_t n_;
  size_t end_;
  uint16_t* litlens_;
  uint16_t* dists_;
  size_t* pos_;
  uint16_t* ll_syms_;
  uint16_t* d_syms_;
  size_t* ll_base_;
  size_t* d_base_;
  size_t* ll_chunk_;  // the open cumulative chunks
  size_t* d_chunk_;
  size_t d_left_;  // symbols until the next distance chunk opens
};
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
