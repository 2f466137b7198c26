// The match searches of one pass over a block, answered in position order:
// by the hash chains, or replayed from what the block's cache and the
// workspace's record kept of an earlier pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/util.h"
#include "match/cache.h"
#include "match/hash.h"
#include "match/lz77.h"
#include "match/table_runs.h"
#include "match/workspace.h"

// Part of the shortest path's unit: squeeze.cpp alone includes this, and
// its internal linkage lets the compiler inline it into the path's loop as
// it did when both were one file.
namespace {

// The matches of one position as runs of lengths sharing their nearest
// distance: run r covers the lengths after end[r - 1] (from 3) up to end[r].
struct KolvexMatchRuns {
  unsigned count = 0;
  uint16_t end[KOLVEX_MAX_MATCH + 1];
  uint16_t dist[KOLVEX_MAX_MATCH + 1];
};

/*
Answers the searches of one shortest-path or store pass over a block, in
ascending position order. Without a record it walks the hash chains; the
first shortest-path pass with a workspace and a cache records what the later
passes need, and those then answer from the cache and the record alone. A
position neither can answer (not searched in the recorded pass) brings the
chains up to it and walks from there on.
*/
class KolvexPassSearch {
 public:
  KolvexPassSearch(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                   size_t inend, bool shortest)
      : s_(s), in_(in), instart_(instart), inend_(inend) {
    KolvexWorkspace* ws = s->ws;
    h_ = ws ? &ws->chains : &local_;
    if (ws && s->lmc) {
      rec_ = &ws->record;
      if (KolvexRecordMatches(rec_, in, instart, inend, s->lmc)) {
        replay_ = true;
      } else if (shortest) {
        KolvexRecordBegin(rec_, in, instart, inend, s->lmc);
        recording_ = true;
      }
    }
#ifdef KOLVEX_INNER_CHECKS
    StartChains();  // replayed answers are compared with walks
#else
    if (!replay_) StartChains();
#endif
  }

  // Ends a pass; a record is usable once a whole pass fitted its budget.
  void Finish() {
    if (recording_) rec_->ready = true;
  }

  void Enter(size_t i) {
    if (walking_) {
      KolvexChainsUpdate(in_, i, inend_, h_);
      entered_ = i + 1;
    }
    if (recording_) rec_->runs[i - instart_] = h_->runs[i & KOLVEX_POS_MASK];
  }

  // Whether Enter() has anything to do: chains to keep up or runs to record.
  bool Entering() const { return walking_ || recording_; }

  size_t Run(size_t i) const {
    return replay_ ? rec_->runs[i - instart_] : h_->runs[i & KOLVEX_POS_MASK];
  }

  // The recorded runs by block position while the pass only replays (it
  // then has nothing to enter), else null.
  const uint16_t* ReplayRuns() const {
    return replay_ && !walking_ && !recording_ ? rec_->runs.data() : nullptr;
  }

  // The full search at i for the shortest path, as runs; gives the longest
  // length (below 3: no match, and no runs).
  unsigned Matches(size_t i, KolvexMatchRuns* runs) {
    if (replay_) {
      const KolvexMatchCache* lmc = s_->lmc;
      const size_t lmcpos = i - s_->block_begin;
      const uint16_t cl = lmc->length[lmcpos];
      unsigned length = 0;
      bool known = true;
      if (cl == 0) {
        runs->count = 0;
      } else if (lmc->dist[lmcpos] != 0 && cl <= KolvexMaxCachedSublen(lmc, lmcpos, cl)) {
        runs->count = KolvexCacheRuns(lmc, lmcpos, runs->end, runs->dist);
        length = cl;
      } else [[unlikely]] {
        long k = KolvexRecordFind(rec_, i, &cursor_);
        known = k >= 0;  // else not searched in the recorded pass
        if (known) {
          length = static_cast<unsigned>(KolvexRecordLength(rec_, k));
          runs->count = KolvexRecordRuns(rec_, k, runs->end, runs->dist);
        }
      }
      if (known) [[likely]] {
#ifdef KOLVEX_INNER_CHECKS
        CheckRuns(i, *runs, length);
#endif
        return length;
      }
      replay_ = false;  // from here on the chains answer
      if (!walking_) StartChains();
      while (entered_ <= i) Enter(entered_);
    }
    uint16_t length = 0;
    if (!KolvexSearchMatchRuns(s_, h_, in_, i, inend_, runs->end, runs->dist, &runs->count,
                               &length)) {
      uint16_t sublen[KOLVEX_MAX_MATCH + 1];
      uint16_t dist = 0;
      KolvexSearchMatch(s_, h_, in_, i, inend_, KOLVEX_MAX_MATCH, sublen, &dist, &length);
      runs->count = KolvexTableRuns(sublen, length, KOLVEX_MAX_MATCH + 1, runs->end, runs->dist);
    }
    if (recording_ && !CacheKnows(i) &&
        !KolvexRecordSideRuns(rec_, i, runs->end, runs->dist, runs->count, length)) {
      recording_ = false;
      KolvexRecordClear(rec_);
    }
    return length;
  }

  void Search(size_t i, size_t limit, uint16_t* sublen, uint16_t* dist, uint16_t* length) {
    if (replay_) {
      if (Replay(i, limit, sublen, dist, length)) {
#ifdef KOLVEX_INNER_CHECKS
        CheckReplay(i, limit, sublen, *dist, *length);
#endif
        return;
      }
      replay_ = false;  // from here on the chains answer
      if (!walking_) StartChains();
      while (entered_ <= i) Enter(entered_);
    }
    KolvexSearchMatch(s_, h_, in_, i, inend_, limit, sublen, dist, length);
    if (recording_ && sublen && !CacheKnows(i) && !KolvexRecordSide(rec_, i, sublen, *length)) {
      recording_ = false;
      KolvexRecordClear(rec_);
    }
  }

 private:
  void StartChains() {
    KolvexChainsBringUp(in_, instart_, inend_, h_);
    walking_ = true;
    entered_ = instart_;
  }

  bool CacheKnows(size_t i) const { return KolvexCacheHoldsTable(s_->lmc, i - s_->block_begin); }

  // The answer the chain walk gives at i, when the cache or the record knows
  // it. A walk limited below the longest length stops at the first candidate
  // reaching the limit: the nearest distance for that length.
  bool Replay(size_t i, size_t limit, uint16_t* sublen, uint16_t* dist, uint16_t* length) {
    KolvexMatchCache* lmc = s_->lmc;
    if (CacheKnows(i)) {
      size_t lmcpos = i - s_->block_begin;
      uint16_t cl = lmc->length[lmcpos];
      if (sublen || limit == KOLVEX_MAX_MATCH || cl <= limit) {
        return KolvexCacheLookup(lmc, s_->block_begin, i, &limit, sublen, dist, length) != 0;
      }
      uint16_t table[KOLVEX_MAX_MATCH + 1];
      KolvexCacheUnpack(lmc, lmcpos, cl, table);
      *dist = table[limit];
      *length = static_cast<uint16_t>(limit);
      return true;
    }
    // Inside a run the previous byte matches as far as the run goes, and the
    // walk meets it first: the long-run skip leaves such positions unsearched.
    if (!sublen && i > 0 && in_[i - 1] == in_[i] && Run(i) + 1 >= limit) {
      *dist = 1;
      *length = static_cast<uint16_t>(limit);
      return true;
    }
    long k = KolvexRecordFind(rec_, i, &cursor_);
    if (k < 0) return false;  // not searched in the recorded pass
    size_t len = KolvexRecordLength(rec_, k);
    if (sublen) {
      KOLVEX_ASSERT(limit == KOLVEX_MAX_MATCH);
      KolvexRecordUnpack(rec_, k, len, sublen);
    }
    if (len > limit) len = limit;
    *length = static_cast<uint16_t>(len);
    *dist = len >= KOLVEX_MIN_MATCH ? KolvexRecordDistance(rec_, k, len) : 0;
    return true;
  }

#ifdef KOLVEX_INNER_CHECKS
  void CheckRuns(size_t i, const KolvexMatchRuns& runs, unsigned length) {
    uint16_t table[KOLVEX_MAX_MATCH + 1];
    size_t from = KOLVEX_MIN_MATCH;
    for (unsigned r = 0; r < runs.count; ++r) {
      KOLVEX_ASSERT(runs.end[r] >= from && (r == 0 || runs.dist[r] != runs.dist[r - 1]));
      for (; from <= runs.end[r]; ++from) table[from] = runs.dist[r];
    }
    KOLVEX_ASSERT(length < KOLVEX_MIN_MATCH ? runs.count == 0 : from == length + 1);
    CheckReplay(i, KOLVEX_MAX_MATCH, table, length >= KOLVEX_MIN_MATCH ? table[length] : 0,
                static_cast<uint16_t>(length));
  }

  void CheckReplay(size_t i, size_t limit, const uint16_t* sublen, uint16_t dist, uint16_t length) {
    while (entered_ <= i) {
      KolvexChainsUpdate(in_, entered_, inend_, h_);
      entered_++;
    }
    uint16_t walked[KOLVEX_MAX_MATCH + 1];
    uint16_t wdist = 0;
    uint16_t wlength = 0;
    KolvexBlockContext plain;  // a walk that neither reads nor fills the cache
    plain.settings = s_->settings;
    plain.block_begin = s_->block_begin;
    plain.block_end = s_->block_end;
    plain.ws = s_->ws;
    plain.report = s_->report;
    KolvexSearchMatch(&plain, h_, in_, i, inend_, limit, sublen ? walked : nullptr, &wdist,
                      &wlength);
    // Below three bytes the cache keeps no match, the walk a short one.
    if (length < KOLVEX_MIN_MATCH && wlength < KOLVEX_MIN_MATCH) return;
    KOLVEX_ASSERT(wlength == length && wdist == dist);
    if (sublen) {
      for (size_t k = KOLVEX_MIN_MATCH; k <= length; k++) KOLVEX_ASSERT(walked[k] == sublen[k]);
    }
  }
#endif

  const KolvexBlockContext* s_;
  const unsigned char* in_;
  size_t instart_;
  size_t inend_;
  KolvexHashChains local_;
  KolvexHashChains* h_ = nullptr;
  KolvexSearchRecord* rec_ = nullptr;
  bool replay_ = false;
  bool recording_ = false;
  bool walking_ = false;
  size_t entered_ = 0;
  size_t cursor_ = 0;
};

}  // namespace
