// The block context, the match finder and greedy parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "match/cache.h"
#include "match/hash.h"
#include "base/settings.h"
#include "match/store.h"
#include "base/util.h"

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

struct KolvexRunsTable;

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
  KolvexReportLines* report = nullptr;  // where report lines go (null: dropped)
  // Borrowed: the block's matches found ahead. When set, ws->record, if it
  // matches the cache, was made for this very context and is kept.
  const KolvexLongestMatches* found = nullptr;
  // ws->record, if it matches the cache, was made for this very context and
  // is kept: a re-parse of a block with the cache of its earlier parse.
  bool own_record = false;
  // Borrowed: every position's runs decoded ahead, for the shortest-path
  // passes and the distances they chose.
  const KolvexRunsTable* runs = nullptr;
  // Borrowed, for a block without runs: where its optimal parse decodes the
  // answers its first pass recorded, for the later passes.
  KolvexRunsTable* decode_after_first = nullptr;
};

// A block context's longest-match cache: none, a cleared one, or one whose
// positions its users clear before their first use (see KolvexCacheInit).
enum class KolvexCacheUse { kNone, kCleared, kUncleared };
void KolvexBlockContextInit(const KolvexSettings* settings, size_t block_begin, size_t block_end,
                            KolvexCacheUse cache, KolvexBlockContext* s);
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

// One symbol of a greedy parse kept apart from a store.
struct KolvexGreedySymbol {
  size_t pos;
  uint16_t litlen;
  uint16_t dist;
};

// The greedy parse from from (no match held there) with chains h, appended
// to out, up to the first later position where no match is held and
// stop(position) is true; gives that position, inend when none.
size_t KolvexGreedyRun(const KolvexBlockContext* s, const unsigned char* in, size_t from,
                       size_t inend, KolvexHashChains* h, KolvexVector<KolvexGreedySymbol>* out,
                       const std::function<bool(size_t)>& stop);

// One slice [begin, end) of a greedy parse made apart from the others: the
// parse from begin on up to reached, the first position at or after end
// where it holds no match, and where within the slice it held none.
struct KolvexGreedySlice {
  size_t begin = 0;
  size_t end = 0;
  size_t reached = 0;
  KolvexVector<KolvexGreedySymbol> symbols;
  KolvexVector<uint8_t> fresh;
};
// Parses the slice with chains h of its own; slices may be parsed at once.
void KolvexGreedySliceParse(const KolvexBlockContext* s, const unsigned char* in, size_t inend,
                            KolvexHashChains* h, KolvexGreedySlice* p);
// Joins slices parsed apart, in position order and covering [begin of the
// first, inend), into the store KolvexGreedyParse gives, parsing on with
// chains h where they do not meet.
void KolvexGreedyJoin(const KolvexBlockContext* s, const unsigned char* in, size_t inend,
                      KolvexVector<KolvexGreedySlice>* slices, KolvexHashChains* h,
                      KolvexSymbolStore* store);
