// Working memory of one worker. Every block and iteration it parses reuses
// these tables instead of allocating its own; a worker thread owns exactly one
// workspace, nothing in it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "match/cache.h"
#include "match/hash.h"
#include "match/matchtree.h"
#include "match/store.h"

// What the first optimal-parse pass over a block learns that later passes
// would recompute identically: the run table, and the complete answers at the
// positions the cache cannot reproduce (tables beyond its eight entries, and
// searches it does not keep, such as those cut short by the block end). With
// it and the filled cache the later passes need no hash chains at all.
struct KolvexSearchRecord {
  const unsigned char* in = nullptr;
  size_t instart = 0;
  size_t inend = 0;
  const KolvexMatchCache* lmc = nullptr;
  bool ready = false;  // a whole pass was recorded within the budget
  KolvexVector<uint16_t> runs;         // per block position
  KolvexVector<uint32_t> side_pos;     // block positions answered below, ascending
  KolvexVector<uint16_t> side_length;  // longest length found there
  KolvexVector<uint32_t> side_begin;   // first entry of each, plus a final end
  KolvexVector<uint32_t> side;         // (length << 16) | distance where the distance changes
};

struct KolvexWorkspace {
  KolvexWorkspace() { chains.tree = &tree; }
  KolvexWorkspace(const KolvexWorkspace&) = delete;
  KolvexWorkspace& operator=(const KolvexWorkspace&) = delete;

  KolvexHashChains chains;  // searched through the tree where it is exact
  KolvexMatchTree tree;
  std::vector<float> costs;
  KolvexVector<uint16_t> lengths;
  KolvexVector<uint16_t> path;
  KolvexSymbolStore current;
  KolvexSearchRecord record;
};

// Gives back the memory of the per-block arrays (costs, lengths, path, the
// current parse and the record) once they hold more than a small block's
// worth: kept, each thread's would grow to the largest block it ever met,
// and the peak memory with the length of the input.
void KolvexWorkspaceTrim(KolvexWorkspace* ws);

// Forgets the record; its arrays keep their memory.
void KolvexRecordClear(KolvexSearchRecord* r);
// Starts recording a pass over [instart, inend) answered through lmc.
void KolvexRecordBegin(KolvexSearchRecord* r, const unsigned char* in, size_t instart,
                       size_t inend, const KolvexMatchCache* lmc);
// Starts a range of such a record: side entries only, for positions of the
// same range, appended to the record afterwards in position order.
void KolvexRecordBeginRange(KolvexSearchRecord* range, const unsigned char* in, size_t instart,
                            size_t inend, const KolvexMatchCache* lmc);
// Whether the side entries of a range of this many positions keep to its
// share of a record's budget: ranges that all do fit the record together.
bool KolvexRecordWithinShare(const KolvexSearchRecord& range, size_t positions);
// Appends the side entries of range, all after r's own; false once r would
// exceed its budget.
bool KolvexRecordAppend(KolvexSearchRecord* r, const KolvexSearchRecord& range);
bool KolvexRecordMatches(const KolvexSearchRecord* r, const unsigned char* in, size_t instart,
                         size_t inend, const KolvexMatchCache* lmc);
// Keeps length and sublen[3..length] of a search at pos; false once the side
// store would exceed its budget (the record is then no longer usable).
bool KolvexRecordSide(KolvexSearchRecord* r, size_t pos, const uint16_t* sublen, size_t length);
// The same with the table given as runs (see KolvexCacheRuns).
bool KolvexRecordSideRuns(KolvexSearchRecord* r, size_t pos, const uint16_t* end,
                          const uint16_t* dist, unsigned count, size_t length);
// Index of the side entry at pos at or after *cursor, or -1; positions must
// be asked in ascending order for the cursor to stay valid.
long KolvexRecordFind(const KolvexSearchRecord* r, size_t pos, size_t* cursor);
// Longest length of side entry k, its table from 3 up to upto, and the
// nearest distance for one length (3 up to the longest).
size_t KolvexRecordLength(const KolvexSearchRecord* r, long k);
void KolvexRecordUnpack(const KolvexSearchRecord* r, long k, size_t upto, uint16_t* sublen);
uint16_t KolvexRecordDistance(const KolvexSearchRecord* r, long k, size_t length);
// The table of side entry k as runs of lengths sharing one distance (see
// KolvexCacheRuns); gives the number of runs.
unsigned KolvexRecordRuns(const KolvexSearchRecord* r, long k, uint16_t* end, uint16_t* dist);
