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
void KolvexSearchAhead(const KolvexBlockContext* s, const unsigned char* in, size_t from, size_t to,
                       KolvexHashChains* h, KolvexLongestMatches* found, KolvexSearchRecord* record,
                       KolvexSearchRecord* range);
// Joins the ranges (in position order) into record, which is then ready for
// the parse unless they exceed its budget; the ranges are emptied.
void KolvexAheadFinish(KolvexSearchRecord* record, KolvexVector<KolvexSearchRecord>* ranges);
