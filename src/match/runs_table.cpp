// Decoding a block's cache and record into ranges of a table of match runs.
#include "match/runs_table.h"

#include <algorithm>

#include "match/cache.h"
#include "match/symbols.h"

/*
Mirrors the answers a replaying pass takes: the cache where it holds the
whole table, else the record's side entries; the runs are cut at the
longest length, which is all a pass relaxes.
*/
void KolvexRunsDecode(const KolvexBlockContext* s, const KolvexSearchRecord* record, size_t from,
                      size_t to, KolvexRunsRange* range) {
  const KolvexMatchCache* lmc = s->lmc;
  const size_t n = to - from;
  range->from = from;
  range->to = to;
  range->first.resize(n + 1);
  range->runs.clear();
  range->runs.reserve(2 * n);
  range->unknown.clear();
  size_t cursor = static_cast<size_t>(
      std::lower_bound(record->side_pos.begin(), record->side_pos.end(),
                       static_cast<uint32_t>(from)) -
      record->side_pos.begin());
  uint16_t end[KOLVEX_MAX_MATCH + 1];
  uint16_t dist[KOLVEX_MAX_MATCH + 1];
  for (size_t j = from; j < to; ++j) {
    range->first[j - from] = static_cast<uint32_t>(range->runs.size());
    const uint16_t cl = lmc->length[j];
    if (cl == 0) continue;
    unsigned count = 0;
    unsigned length = cl;
    if (lmc->dist[j] != 0 && cl <= KolvexMaxCachedSublen(lmc, j, cl)) {
      count = KolvexCacheRuns(lmc, j, end, dist);
    } else {
      const long k = KolvexRecordFind(record, s->block_begin + j, &cursor);
      if (k < 0) {
        range->runs.push_back(KOLVEX_RUNS_UNKNOWN);
        range->unknown.push_back(static_cast<uint32_t>(j));
        continue;
      }
      length = static_cast<unsigned>(KolvexRecordLength(record, k));
      count = KolvexRecordRuns(record, k, end, dist);
    }
    if (length < KOLVEX_MIN_MATCH) continue;
    for (unsigned r = 0; r < count; ++r) {
      const unsigned e = std::min<unsigned>(end[r], length);
      range->runs.push_back(static_cast<uint32_t>(KolvexDistCode(dist[r])) << 25 |
                            static_cast<uint32_t>(e) << 16 | dist[r]);
      if (e == length) break;
    }
  }
  range->first[n] = static_cast<uint32_t>(range->runs.size());
}
