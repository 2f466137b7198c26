// Every position's match runs, decoded once from a block's cache and record
// for all the shortest-path passes over the block, and for the distances
// those passes chose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "match/lz77.h"
#include "base/util.h"
#include "match/workspace.h"

/*
Runs of lengths sharing their nearest distance, as the cache gives them: the
entries of block position j are runs[first[j - from]] up to
runs[first[j - from + 1]], each (code << 25) | (end << 16) | distance, code
the distance's symbol, covering the lengths after the previous end (from 3)
up to end; the last end is the longest match. A position with no entries has no match; one entry of 0 marks a
position the block's searches did not answer (the passes search it
themselves).
*/
struct KolvexRunsRange {
  size_t from = 0;  // block positions
  size_t to = 0;
  KolvexVector<uint32_t> first;
  KolvexVector<uint32_t> runs;
  KolvexVector<uint32_t> unknown;  // the block positions marked so, ascending
};

// The ranges of one block in position order, decoded side by side.
struct KolvexRunsTable {
  size_t block_begin = 0;
  size_t block_end = 0;
  KolvexVector<KolvexRunsRange> ranges;
};

constexpr uint32_t KOLVEX_RUNS_UNKNOWN = 0;

// The parts of one entry.
inline unsigned KolvexRunEnd(uint32_t e) { return (e >> 16) & 0x1ff; }
inline unsigned KolvexRunDist(uint32_t e) { return e & 0xffff; }
inline unsigned KolvexRunCode(uint32_t e) { return e >> 25; }

// Decodes block positions [from, to) of s, searched ahead into its cache and
// into record (the side entries of those positions), into range. Reads s and
// record only.
void KolvexRunsDecode(const KolvexBlockContext* s, const KolvexSearchRecord* record, size_t from,
                      size_t to, KolvexRunsRange* range);

// Reads a table's positions in ascending order.
class KolvexRunsReader {
 public:
  explicit KolvexRunsReader(const KolvexRunsTable* t) : range_(t->ranges.data()) {}
  // The n entries of block position j, at least the position asked before.
  const uint32_t* At(size_t j, unsigned* n) {
    while (j >= range_->to) ++range_;
    const uint32_t* f = range_->first.data() + (j - range_->from);
    *n = f[1] - f[0];
    return range_->runs.data() + f[0];
  }
  // The distance the runs at block position j give length (3 or more, at
  // most the longest there); 0 when the position is not known.
  uint16_t Distance(size_t j, size_t length) {
    unsigned n = 0;
    const uint32_t* e = At(j, &n);
    if (n == 0 || *e == KOLVEX_RUNS_UNKNOWN) return 0;
    while (KolvexRunEnd(*e) < length) ++e;
    return static_cast<uint16_t>(KolvexRunDist(*e));
  }

 private:
  const KolvexRunsRange* range_;
};
