// Match searches of one range of a block, filling the block's cache, run
// table, side record and longest matches for the parse that follows.

#include "driver/search_ahead.h"

#include <algorithm>

#include "match/cache.h"
#include "base/util.h"

// Runs a block's match searches before its parse, so that the parse can start from stored answers.
// The results arrays are first sized for the block, then filled range by range, either by
// searching or by copying from a wider search over the same input, and finally the per-range side
// records are joined in position order. Arrays are indexed from the block's start, so ranges that
// don't overlap write separate slots. Side entries go to a record per range, because their number
// isn't known beforehand.
void KolvexAheadBegin(const KolvexBlockContext* s, const unsigned char* in,
                      KolvexLongestMatches* found, KolvexSearchRecord* record) {
  const size_t n = s->block_end - s->block_begin;
  found->in = in;
  found->instart = s->block_begin;
  found->inend = s->block_end;
  found->length.resize(n);
  found->dist.resize(n);
  if (s->lmc) KolvexRecordBegin(record, in, s->block_begin, s->block_end, s->lmc);
}

void KolvexSearchAhead(const KolvexBlockContext* s, const unsigned char* in, size_t from, size_t to,
                       KolvexHashChains* h, KolvexLongestMatches* found, KolvexSearchRecord* record,
                       KolvexSearchRecord* range, KolvexTreeUse use) {
  const size_t instart = s->block_begin;
  const size_t inend = s->block_end;
  KOLVEX_ASSERT(instart <= from && from <= to && to <= inend);
  if (s->lmc) {
    // Only this range's entries are cleared, since other ranges of the block may be filling theirs
    // at the same time.
    KolvexCacheClear(s->lmc, from - instart, to - instart);
    KolvexRecordBeginRange(range, in, instart, inend, s->lmc);
  }
  bool recording = s->lmc != nullptr;
  if (from < to) KolvexChainsBringUp(in, from, inend, h, use);
  uint16_t sublen[KOLVEX_MAX_MATCH + 1];
  uint16_t ends[KOLVEX_MAX_MATCH + 1];
  uint16_t dists[KOLVEX_MAX_MATCH + 1];
  for (size_t i = from; i < to; i++) {
    KolvexChainsUpdate(in, i, inend, h);
    uint16_t dist = 0;
    uint16_t length = 0;
    unsigned count = 0;
    const bool as_runs = KolvexSearchMatchRuns(s, h, in, i, inend, ends, dists, &count, &length);
    if (as_runs) {
      // The last run carries the distance of the longest match; with no runs the distance stays 0.
      dist = count > 0 ? dists[count - 1] : 0;
    } else {
      KolvexSearchMatch(s, h, in, i, inend, KOLVEX_MAX_MATCH, sublen, &dist, &length);
    }
    found->length[i - instart] = length;
    found->dist[i - instart] = dist;
    if (!s->lmc) continue;
    // The chains keep runs in a ring indexed by the masked position, so the value is copied out
    // while i is current.
    record->runs[i - instart] = h->runs[i & KOLVEX_POS_MASK];
    if (recording && !KolvexCacheHoldsTable(s->lmc, i - instart) &&
        !(as_runs ? KolvexRecordSideRuns(range, i, ends, dists, count, length)
                  : KolvexRecordSide(range, i, sublen, length))) {
      // Only side recording stops here; the loop goes on, as the longest matches, cache and runs
      // are still needed for the remaining positions.
      recording = false;
      range->ready = false;
    }
  }
  if (recording) range->ready = true;
}

// With a longest match of 258, a block [0, 1000) inside a wider input gets tail 484. If bytes 300
// to 1000 are all equal, the run crosses the block's end and the tail moves back to 300.
size_t KolvexAheadTail(const unsigned char* in, size_t block_begin, size_t block_end,
                       size_t inend) {
  if (block_end == inend) return block_end;
  // Two longest matches: the searches' limits and the tree's caps are far.
  size_t tail = block_end - block_begin > 2 * KOLVEX_MAX_MATCH ? block_end - 2 * KOLVEX_MAX_MATCH
                                                               : block_begin;
  if (in[block_end - 1] == in[block_end]) {
    size_t run = block_end - 1;
    while (run > block_begin && in[run - 1] == in[block_end]) --run;
    if (run < tail) tail = run;
  }
  return tail;
}

void KolvexAheadTake(const KolvexBlockContext* s, size_t wide_begin,
                     const KolvexLongestMatches& wide_found, const KolvexSearchRecord& wide_record,
                     const KolvexSearchRecord& wide_side, size_t from, size_t to,
                     KolvexLongestMatches* found, KolvexSearchRecord* record,
                     KolvexSearchRecord* range) {
  const size_t instart = s->block_begin;
  KOLVEX_ASSERT(instart <= from && from <= to && to <= s->block_end && wide_begin <= from);
  KOLVEX_ASSERT(wide_side.ready && s->lmc != nullptr && s->lmc->borrowed);
  const size_t n = to - from;
  // The same position has two offsets: with wide_begin 1000, block start 1400 and from 1500, w is
  // 500 and b is 100.
  const size_t w = from - wide_begin;
  const size_t b = from - instart;
  std::copy_n(wide_found.length.begin() + w, n, found->length.begin() + b);
  std::copy_n(wide_found.dist.begin() + w, n, found->dist.begin() + b);
  std::copy_n(wide_record.runs.begin() + w, n, record->runs.begin() + b);
  KolvexRecordBeginRange(range, wide_side.in, instart, s->block_end, s->lmc);
  uint16_t ends[KOLVEX_MAX_MATCH + 1];
  uint16_t dists[KOLVEX_MAX_MATCH + 1];
  // Side positions are ascending offsets from wide_begin, so the binary search finds the first
  // entry at or after from.
  const auto first = std::lower_bound(wide_side.side_pos.begin(), wide_side.side_pos.end(),
                                      static_cast<uint32_t>(w));
  for (long k = first - wide_side.side_pos.begin();
       k < static_cast<long>(wide_side.side_pos.size()) && wide_side.side_pos[k] < w + n; ++k) {
    const unsigned count = KolvexRecordRuns(&wide_side, k, ends, dists);
    if (!KolvexRecordSideRuns(range, wide_begin + wide_side.side_pos[k], ends, dists, count,
                              KolvexRecordLength(&wide_side, k))) {
      range->ready = false;
      return;
    }
  }
  range->ready = true;
}

void KolvexAheadFinish(KolvexSearchRecord* record, KolvexVector<KolvexSearchRecord>* ranges) {
  bool whole = true;
  for (KolvexSearchRecord& range : *ranges) {
    // Once one range isn't ready or doesn't fit, the short circuit skips appending all later ones.
    whole = whole && range.ready && KolvexRecordAppend(record, range);
  }
  // Their entries are in the record now, or of no use: held, they would
  // stay for the whole parse of the block.
  KolvexReleaseVector(ranges);
  if (whole) {
    record->ready = true;
  } else {
    KolvexRecordClear(record);  // the first pass records on its own
  }
}
