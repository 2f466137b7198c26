// Longest-match cache: per block position the longest match and eight packed
// (length, distance) pairs of its sublength table, 28 bytes per position.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int KOLVEX_CACHE_ENTRIES = 8;

struct KolvexMatchCache {
  uint16_t* length = nullptr;  // 1 = not searched, 0 = no match, else longest
  uint16_t* dist = nullptr;
  uint8_t* sublen = nullptr;   // 24 bytes per position
};

void KolvexCacheInit(size_t blocksize, KolvexMatchCache* lmc);
void KolvexCacheFree(KolvexMatchCache* lmc);
void KolvexCachePack(const uint16_t* sublen, size_t lmcpos, size_t length, KolvexMatchCache* lmc);
void KolvexCacheUnpack(const KolvexMatchCache* lmc, size_t lmcpos, size_t length,
                       uint16_t* sublen);
unsigned KolvexMaxCachedSublen(const KolvexMatchCache* lmc, size_t lmcpos, size_t length);

// Cache queries made by the match finder.
int KolvexCacheLookup(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t* limit,
                      uint16_t* sublen, uint16_t* distance, uint16_t* length);
void KolvexCacheFill(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t limit,
                     const uint16_t* sublen, uint16_t distance, uint16_t length);
