// The longest-match cache: its memory, the packing of sublength tables, and
// the lookups and fills the match finder makes.
#include "match/cache.h"

#include <cstdlib>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "base/util.h"
#include "match/table_runs.h"

constexpr size_t kPackedBytes = KOLVEX_CACHE_PACKED_BYTES;

namespace {

// Tables are given back in units of whole pages that hold whole positions:
// three pages of 4096 bytes hold 512 positions. A large cache's tables start
// on a page; a small one's are not worth it.
constexpr size_t kPage = 4096;
constexpr size_t kUnitPositions = 512;
static_assert(kUnitPositions * kPackedBytes % kPage == 0);
constexpr size_t kAlignedFrom = 65536;  // positions

}  // namespace

void KolvexCacheInit(size_t blocksize, KolvexMatchCache* lmc, bool clear) {
  lmc->length = static_cast<uint16_t*>(KolvexCheckedMalloc(sizeof(uint16_t) * blocksize));
  lmc->dist = static_cast<uint16_t*>(KolvexCheckedMalloc(sizeof(uint16_t) * blocksize));
  if (blocksize >= kAlignedFrom) {
    const size_t bytes = (kPackedBytes * blocksize + kPage - 1) / kPage * kPage;
    lmc->sublen = static_cast<uint8_t*>(std::aligned_alloc(kPage, bytes));
    if (!lmc->sublen) KolvexOutOfMemory(bytes);
  } else {
    lmc->sublen = static_cast<uint8_t*>(KolvexCheckedMalloc(kPackedBytes * blocksize));
  }
  if (clear) KolvexCacheClear(lmc, 0, blocksize);
}

void KolvexCacheClear(KolvexMatchCache* lmc, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    lmc->length[i] = 1;
    lmc->dist[i] = 0;
  }
  std::memset(lmc->sublen + kPackedBytes * from, 0, kPackedBytes * (to - from));
}

void KolvexCacheFree(KolvexMatchCache* lmc) {
  if (!lmc->borrowed) {
    std::free(lmc->length);
    std::free(lmc->dist);
    std::free(lmc->sublen);
  }
  lmc->length = nullptr;
  lmc->dist = nullptr;
  lmc->sublen = nullptr;
}

void KolvexCacheView(const KolvexMatchCache* whole, size_t from, KolvexMatchCache* view) {
  view->length = whole->length + from;
  view->dist = whole->dist + from;
  view->sublen = whole->sublen + kPackedBytes * from;
  view->borrowed = true;
}

/*
The pages go back to the system, which gives zeros when they are read again
(and memory again only when one is written): the positions there read as
never packed. Positions of partial units keep their tables.
*/
void KolvexCacheDropTables(KolvexMatchCache* lmc, size_t from, size_t to) {
  KOLVEX_ASSERT(!lmc->borrowed && from <= to);
#ifdef __linux__
  if (reinterpret_cast<uintptr_t>(lmc->sublen) % kPage != 0) return;
  const size_t first = (from + kUnitPositions - 1) / kUnitPositions * kUnitPositions;
  const size_t last = to / kUnitPositions * kUnitPositions;
  if (first >= last) return;
  // Advice only: where it is not taken the tables stay, as valid as before.
  (void)madvise(lmc->sublen + kPackedBytes * first, kPackedBytes * (last - first), MADV_DONTNEED);
#else
  (void)lmc;
  (void)from;
  (void)to;
#endif
}

// Keeps only the lengths at which the nearest distance changes, up to eight
// of them; byte 21 records the longest length the entries reproduce.
void KolvexCachePack(const uint16_t* sublen, size_t pos, size_t length, KolvexMatchCache* lmc) {
  if (length < 3) return;
  uint8_t* cache = &lmc->sublen[kPackedBytes * pos];
  uint16_t end[KOLVEX_CACHE_ENTRIES];
  uint16_t dist[KOLVEX_CACHE_ENTRIES];
  const unsigned j = KolvexTableRuns(sublen, length, KOLVEX_CACHE_ENTRIES, end, dist);
  for (unsigned r = 0; r < j; r++) {
    cache[r * 3] = static_cast<uint8_t>(end[r] - 3);
    cache[r * 3 + 1] = static_cast<uint8_t>(dist[r] & 255);
    cache[r * 3 + 2] = static_cast<uint8_t>(dist[r] >> 8);
  }
  const size_t bestlength = end[j - 1];
  if (j < KOLVEX_CACHE_ENTRIES) {
    KOLVEX_ASSERT(bestlength == length);
    cache[(KOLVEX_CACHE_ENTRIES - 1) * 3] = static_cast<uint8_t>(bestlength - 3);
  } else {
    KOLVEX_ASSERT(bestlength <= length);
  }
  KOLVEX_ASSERT(bestlength == KolvexMaxCachedSublen(lmc, pos, length));
}

void KolvexCacheUnpack(const KolvexMatchCache* lmc, size_t lmcpos, size_t length,
                       uint16_t* sublen) {
  if (length < 3) return;
  const uint8_t* cache = &lmc->sublen[kPackedBytes * lmcpos];
  unsigned maxlength = KolvexMaxCachedSublen(lmc, lmcpos, length);
  unsigned prevlength = 0;
  for (int j = 0; j < KOLVEX_CACHE_ENTRIES; j++) {
    unsigned len = cache[j * 3] + 3u;
    uint16_t dist = static_cast<uint16_t>(cache[j * 3 + 1] + 256 * cache[j * 3 + 2]);
    KolvexFillDistance(sublen, prevlength, len, dist);
    if (len == maxlength) break;
    prevlength = len + 1;
  }
}

// Answers from the cache when it holds enough. With a table but too few
// packed entries, the known longest length becomes the search's limit so the
// walk can stop as soon as it is reached.
int KolvexCacheLookup(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t* limit,
                      uint16_t* sublen, uint16_t* distance, uint16_t* length) {
  if (!lmc) return 0;
  size_t lmcpos = pos - block_begin;
  uint16_t cached_length = lmc->length[lmcpos];
  uint16_t cached_dist = lmc->dist[lmcpos];
  if (cached_length != 0 && cached_dist == 0) return 0;  // not searched yet

  if (!sublen) {
    if (*limit == KOLVEX_MAX_MATCH || cached_length <= *limit) {
      *length = cached_length;
      *distance = cached_dist;
      return 1;
    }
    return 0;
  }

  unsigned maxsublen = KolvexMaxCachedSublen(lmc, lmcpos, cached_length);
  if (cached_length > maxsublen) {
    *limit = cached_length;
    return 0;
  }
  *length = cached_length;
  if (*limit < cached_length) *length = static_cast<uint16_t>(*limit);
  *distance = cached_dist;
  if (*length >= KOLVEX_MIN_MATCH) {
    KolvexCacheUnpack(lmc, lmcpos, *length, sublen);
    *distance = sublen[*length];
    if (*limit == KOLVEX_MAX_MATCH) {
      KOLVEX_ASSERT(sublen[*length] == lmc->dist[lmcpos]);
    }
  }
  return 1;
}

// Records a full search (maximum limit, with a table) at a position that has
// not been searched before.
void KolvexCacheFill(KolvexMatchCache* lmc, size_t block_begin, size_t pos, size_t limit,
                     const uint16_t* sublen, uint16_t distance, uint16_t length) {
  if (!lmc) return;
  size_t lmcpos = pos - block_begin;
  if (lmc->length[lmcpos] == 0 || lmc->dist[lmcpos] != 0) return;  // already filled
  if (limit != KOLVEX_MAX_MATCH || !sublen) return;
  KOLVEX_ASSERT(lmc->length[lmcpos] == 1 && lmc->dist[lmcpos] == 0);
  if (length < KOLVEX_MIN_MATCH) {
    lmc->length[lmcpos] = 0;
    lmc->dist[lmcpos] = 0;
  } else {
    lmc->length[lmcpos] = length;
    lmc->dist[lmcpos] = distance;
    KolvexCachePack(sublen, lmcpos, length, lmc);
  }
}

void KolvexCacheFillRuns(KolvexMatchCache* lmc, size_t block_begin, size_t pos,
                         const uint16_t* end, const uint16_t* dist, unsigned count,
                         uint16_t length) {
  if (!lmc) return;
  size_t lmcpos = pos - block_begin;
  if (lmc->length[lmcpos] == 0 || lmc->dist[lmcpos] != 0) return;  // already filled
  if (length < KOLVEX_MIN_MATCH) {
    lmc->length[lmcpos] = 0;
    return;
  }
  KOLVEX_ASSERT(count > 0 && end[count - 1] == length);
  lmc->length[lmcpos] = length;
  lmc->dist[lmcpos] = dist[count - 1];
  uint8_t* cache = &lmc->sublen[KOLVEX_CACHE_PACKED_BYTES * lmcpos];
  const unsigned n = count < KOLVEX_CACHE_ENTRIES ? count : KOLVEX_CACHE_ENTRIES;
  for (unsigned j = 0; j < n; j++) {
    cache[j * 3] = static_cast<uint8_t>(end[j] - 3);
    cache[j * 3 + 1] = static_cast<uint8_t>(dist[j] & 255);
    cache[j * 3 + 2] = static_cast<uint8_t>(dist[j] >> 8);
  }
  if (n < KOLVEX_CACHE_ENTRIES) {
    cache[(KOLVEX_CACHE_ENTRIES - 1) * 3] = static_cast<uint8_t>(length - 3);
  }
}
