// Longest-match cache: per block position the longest match and eight packed
// (length, distance) pairs of its sublength table, 28 bytes per position.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int KOLVEX_CACHE_ENTRIES = 8;
// Bytes of packed sublength entries per position: 8 entries of
// (length - 3, distance low byte, distance high byte).
constexpr size_t KOLVEX_CACHE_PACKED_BYTES = 3 * KOLVEX_CACHE_ENTRIES;

struct KolvexMatchCache {
  uint16_t* length = nullptr;  // 1 = not searched, 0 = no match, else longest
  uint16_t* dist = nullptr;
  uint8_t* sublen = nullptr;   // 24 bytes per position
  bool borrowed = false;       // the arrays belong to a wider cache (see KolvexCacheView)
};

// Without clear the entries are left unset: each position must be cleared
// (KolvexCacheClear) before its first use, as ranges searched side by side
// do for their own positions.
void KolvexCacheInit(size_t blocksize, KolvexMatchCache* lmc, bool clear = true);
// Marks positions [from, to) as not searched.
void KolvexCacheClear(KolvexMatchCache* lmc, size_t from, size_t to);
void KolvexCacheFree(KolvexMatchCache* lmc);
// The positions from `from` on of cache whole as a cache of their own, on
// whole's memory (which must outlive it; freeing it leaves that memory).
void KolvexCacheView(const KolvexMatchCache* whole, size_t from, KolvexMatchCache* view);
// Gives back the memory of the packed tables of positions [from, to), whose
// answers are kept elsewhere, where the system allows: whole pages, so that
// every position keeps its table or reads as one without (all zero). The
// longest matches stay; a position without its table answers as one whose
// table the entries could not hold, so every search still gets the same
// answer. Ranges side by side may give up theirs at once.
void KolvexCacheDropTables(KolvexMatchCache* lmc, size_t from, size_t to);
void KolvexCachePack(const uint16_t* sublen, size_t lmcpos, size_t length, KolvexMatchCache* lmc);
void KolvexCacheUnpack(const KolvexMatchCache* lmc, size_t lmcpos, size_t length,
                       uint16_t* sublen);

inline unsigned KolvexMaxCachedSublen(const KolvexMatchCache* lmc, size_t lmcpos,
                                      size_t /*length*/) {
  const uint8_t* cache = &lmc->sublen[KOLVEX_CACHE_PACKED_BYTES * lmcpos];
  if (cache[1] == 0 && cache[2] == 0) return 0;  // nothing packed
  return cache[(KOLVEX_CACHE_ENTRIES - 1) * 3] + 3u;
}

// The packed entries of a position as runs of lengths sharing one distance:
// the lengths after end[r - 1] (from 3 for the first run) up to end[r] have
// distance dist[r]. Gives the number of runs; the last one ends at
// KolvexMaxCachedSublen.
inline unsigned KolvexCacheRuns(const KolvexMatchCache* lmc, size_t lmcpos, uint16_t* end,
                                uint16_t* dist) {
  const uint8_t* cache = &lmc->sublen[KOLVEX_CACHE_PACKED_BYTES * lmcpos];
  const unsigned maxlength = KolvexMaxCachedSublen(lmc, lmcpos, 0);
  if (maxlength == 0) return 0;
  unsigned r = 0;
  while (r < KOLVEX_CACHE_ENTRIES) {
    end[r] = static_cast<uint16_t>(cache[r * 3] + 3u);
    dist[r] = static_cast<uint16_t>(cache[r * 3 + 1] | cache[r * 3 + 2] << 8);
    if (end[r++] == maxlength) break;
  }
  return r;
}

// Whether the whole table of a position is known: searched, and not beyond
// what the eight entries reproduce.
inline bool KolvexCacheHoldsTable(const KolvexMatchCache* lmc, size_t lmcpos) {
  const uint16_t cl = lmc->length[lmcpos];
  if (cl != 0 && lmc->dist[lmcpos] == 0) return false;
  return cl <= KolvexMaxCachedSublen(lmc, lmcpos, cl);
}

// Cache queries made by the match finder.
int KolvexCacheLookup(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t* limit,
                      uint16_t* sublen, uint16_t* distance, uint16_t* length);
void KolvexCacheFill(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t limit,
                     const uint16_t* sublen, uint16_t distance, uint16_t length);
// The same for a full search given as runs (as KolvexCacheRuns gives them)
// with its longest length.
void KolvexCacheFillRuns(KolvexMatchCache* lmc, size_t block_begin, size_t pos,
                         const uint16_t* end, const uint16_t* dist, unsigned count,
                         uint16_t length);
