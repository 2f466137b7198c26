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
