// Match searches made ahead of a parse, one range of positions at a time.
// The answer at a position depends only on the input, the position, the
// block's end and the window before it, never on which positions were
// searched before, so ranges can be searched apart and in any order.
#pragma once

#include <cstddef>

#include "match/hash.h"
#include "match/lz77.h"
#include "base/util.h"
#include "match/workspace.h"

// Sizes found for the block of s; with a cache, also starts record (a
// workspace's, for the first optimal-parse pass over the block).
void KolvexAheadBegin(const KolvexBlockContext* s, const unsigned char* in,
                      KolvexLongestMatches* found, KolvexSearchRecord* record);
// Searches positions [from, to) of the block of s with chains h, which it
// brings up from the window before from, as the block's first passes would:
// their longest matches go to found and, with a cache, their tables to the
// cache (whose entries there it clears first), their runs to record and what
// the cache cannot reproduce to range.
// Ranges of one block may be searched at the same time by different callers,
// each with chains of its own.
// use: how the bring-up keeps the match tree (a short range mostly walks).
void KolvexSearchAhead(const KolvexBlockContext* s, const unsigned char* in, size_t from, size_t to,
                       KolvexHashChains* h, KolvexLongestMatches* found, KolvexSearchRecord* record,
                       KolvexSearchRecord* range, KolvexTreeUse use = KolvexTreeUse::kAlways);
// The first block position whose answers with the block's end may differ
// from those with the end of a wider search, inend, over the same input:
// positions a longest match away from the block's end, and those in the
// run of equal bytes that goes on past it (their run table differs).
size_t KolvexAheadTail(const unsigned char* in, size_t block_begin, size_t block_end, size_t inend);
// Takes positions [from, to) of the block of s, before its tail (see
// KolvexAheadTail), from the search ahead of a wider range of the same
// input that started at wide_begin: its longest matches (wide_found), run
// table (wide_record) and side entries (wide_side, which must be ready); the
// cache of s must be a view of that search's cache (see KolvexCacheView),
// which holds the tables already. Fills found, record and range as
// KolvexSearchAhead would.
void KolvexAheadTake(const KolvexBlockContext* s, size_t wide_begin,
                     const KolvexLongestMatches& wide_found, const KolvexSearchRecord& wide_record,
                     const KolvexSearchRecord& wide_side, size_t from, size_t to,
                     KolvexLongestMatches* found, KolvexSearchRecord* record,
                     KolvexSearchRecord* range);
// Joins the ranges (in position order) into record, which is then ready for
// the parse unless they exceed its budget; the ranges and their memory go.
void KolvexAheadFinish(KolvexSearchRecord* record, KolvexVector<KolvexSearchRecord>* ranges);
