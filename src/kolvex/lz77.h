// The block context, the match finder and greedy parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache.h"
#include "hash.h"
#include "settings.h"
#include "store.h"
#include "util.h"

struct KolvexWorkspace;

// The longest match of every position of a block, found ahead of its greedy
// parse (a range of positions at a time, see search_ahead.h), which then
// walks no chains. Searches of the block are bounded by its end.
struct KolvexLongestMatches {
  const unsigned char* in = nullptr;
  size_t instart = 0;
  size_t inend = 0;
  KolvexVector<uint16_t> length;  // per block position, as the search returned it
  KolvexVector<uint16_t> dist;
};

// Frees its cache when it goes, also when running out of memory unwinds it.
struct KolvexBlockContext {
  KolvexBlockContext() = default;
  KolvexBlockContext(const KolvexBlockContext&) = delete;
  KolvexBlockContext& operator=(const KolvexBlockContext&) = delete;
  ~KolvexBlockContext();
  const KolvexSettings* settings = nullptr;
  KolvexMatchCache* lmc = nullptr;  // owned; positions count from block_begin
  size_t block_begin = 0;
  size_t block_end = 0;
  KolvexWorkspace* ws = nullptr;  // borrowed; without one every pass allocates its own
  std::string* report = nullptr;  // where report lines go (null: standard error)
  // Borrowed: the block's matches found ahead. When set, ws->record, if it
  // matches the cache, was made for this very context and is kept.
  const KolvexLongestMatches* found = nullptr;
  // ws->record, if it matches the cache, was made for this very context and
  // is kept: a re-parse of a block with the cache of its earlier parse.
  bool own_record = false;
};

// with_cache: 0 none, 1 a cleared one, KOLVEX_CACHE_UNCLEARED one whose
// positions its users clear before their first use (see KolvexCacheInit).
constexpr int KOLVEX_CACHE_UNCLEARED = 2;
void KolvexBlockContextInit(const KolvexSettings* settings, size_t block_begin, size_t block_end,
                            int with_cache, KolvexBlockContext* s);
void KolvexBlockContextFree(KolvexBlockContext* s);

// Longest match at pos of at most limit bytes; sublen (259 entries) may be null.
void KolvexSearchMatch(const KolvexBlockContext* s, KolvexHashChains* h,
                       const unsigned char* array, size_t pos, size_t size, size_t limit,
                       uint16_t* sublen, uint16_t* distance, uint16_t* length);
// The full search at pos (limit 258, table wanted) as runs of lengths sharing
// their nearest distance (see KolvexCacheRuns), when the cache or the match
// tree answers it without a table; fills the cache as KolvexSearchMatch does.
// False (and nothing done) when the search needs a walk.
bool KolvexSearchMatchRuns(const KolvexBlockContext* s, const KolvexHashChains* h,
                           const unsigned char* array, size_t pos, size_t size, uint16_t* end,
                           uint16_t* dist, unsigned* count, uint16_t* length);
void KolvexCheckMatch(const unsigned char* data, size_t datasize, size_t pos, uint16_t dist,
                      uint16_t length);
int KolvexMatchScore(int length, int distance);
void KolvexGreedyParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                       size_t inend, KolvexSymbolStore* store);
