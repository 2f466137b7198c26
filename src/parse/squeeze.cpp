// Optimal parsing: a shortest-path search over the positions of a block under
// a cost model, and the iterative refinement of a statistics-based model
// towards the parse it produces.
#include "parse/squeeze.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

// The vector steps follow what the target has: four lengths a step where
// SSE2 is there (x86, or WebAssembly's SIMD through its SSE2 header), eight
// where the processor turns out to have AVX2, chosen at run time, on x86-64
// compilers that take a function's target attribute. KOLVEX_FORCE_SCALAR
// keeps the one-length reference on every target.
#if defined(__SSE2__) && !defined(KOLVEX_FORCE_SCALAR)
#define KOLVEX_SSE2_STEPS 1
#include <emmintrin.h>
#endif
#if defined(KOLVEX_SSE2_STEPS) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOLVEX_AVX2_STEPS 1
#define KOLVEX_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#endif

#include "block/deflate.h"
#include "match/runs_table.h"
#include "match/symbols.h"
#include "block/tree.h"
#include "base/util.h"
#include "match/workspace.h"

namespace {

// Runs of one byte longer than this are filled 258 positions at a time
// without searching: inside them every position is best reached by a
// maximum-length match at distance 1.
constexpr unsigned kLongRun = 2 * KOLVEX_MAX_MATCH;

// Iterations that may not perturb the statistics yet: the first few parses
// usually still improve on their own.
constexpr int kNoRandomBefore = 5;

// The 30 base distances of the deflate distance codes.
constexpr unsigned kBaseDistances[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                         33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};

// The per-parse arrays end the run silently when memory runs out. (The cost
// array keeps the standard allocator: the search loop over it compiles
// tighter that way.)
template <typename V>
auto* ResizeOrExit(V* v, size_t n) {
  try {
    v->resize(n);
  } catch (const KolvexOutOfMemoryError&) {
    KolvexOutOfMemorySilently();
  } catch (const std::exception&) {
    KolvexOutOfMemorySilently();
  }
  return v->data();
}

inline double FixedCostInline(unsigned litlen, unsigned dist) {
  if (dist == 0) return litlen <= 143 ? 8 : 9;
  int dbits = KolvexDistExtraCount(static_cast<int>(dist));
  int lbits = KolvexLengthExtraCount(static_cast<int>(litlen));
  int lsym = KolvexLengthCode(static_cast<int>(litlen));
  int cost = lsym <= 279 ? 7 : 8;
  return cost + 5 + dbits + lbits;
}

inline double StatCostInline(unsigned litlen, unsigned dist, const KolvexParseStats* stats) {
  if (dist == 0) return stats->ll_costs[litlen];
  int lsym = KolvexLengthCode(static_cast<int>(litlen));
  int lbits = KolvexLengthExtraCount(static_cast<int>(litlen));
  int dsym = KolvexDistCode(static_cast<int>(dist));
  int dbits = KolvexDistExtraCount(static_cast<int>(dist));
  return lbits + dbits + stats->ll_costs[lsym] + stats->d_costs[dsym];
}

// Cost models as inlinable callables, so that the search's inner loop does not
// pay an indirect call per length for the two models the engine uses. Match()
// takes the distance's share from Dist(), computed once per run of lengths
// sharing a distance; every model sums in the same order as its plain cost
// function, so the results are bit-identical. A tabled model's match cost is
// Dist(dist)[k], so a step of lengths at one distance is priced by loads.
constexpr int kDistanceCodes = 30;
// Steps over several lengths read and write up to this many lengths past
// the longest match (those lanes are left as they were).
constexpr size_t kStepReach = 7;
// A row per distance code, by length; the lengths below the shortest and
// past the longest read 0.
constexpr int kCodeRow = KOLVEX_MAX_MATCH + 1 + kStepReach;

// Only the rows' ends are cleared (steps read them into lanes they leave
// out): the tables are made for every pass, and clearing them whole would
// cost a small input more than its parse.
void ClearRowEnds(double (*rows)[kCodeRow]) {
  for (int code = 0; code < kDistanceCodes; ++code) {
    std::fill(rows[code], rows[code] + KOLVEX_MIN_MATCH, 0.0);
    std::fill(rows[code] + KOLVEX_MAX_MATCH + 1, rows[code] + kCodeRow, 0.0);
  }
}

struct FixedModel {
  static constexpr bool kTabled = true;
  using DistPart = const double*;
  // The whole fixed cost is an integer, here tabled per distance code: the
  // same double the plain function converts.
  double by_code[kDistanceCodes][kCodeRow];
  FixedModel() {
    ClearRowEnds(by_code);
    for (int k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH; ++k) {
      const int lbits = KolvexLengthExtraCount(k);
      const int cost = KolvexLengthCode(k) <= 279 ? 7 : 8;
      for (int code = 0; code < kDistanceCodes; ++code) {
        by_code[code][k] = cost + 5 + KolvexDistCodeExtraCount(code) + lbits;
      }
    }
  }
  double operator()(unsigned litlen, unsigned dist) const { return FixedCostInline(litlen, dist); }
  DistPart Dist(unsigned dist) const { return by_code[KolvexDistCode(static_cast<int>(dist))]; }
  double Match(unsigned k, unsigned, DistPart dp) const { return dp[k]; }
};
struct StatModel {
  // A match costs (length extra bits + distance extra bits) + length symbol
  // cost, then + distance symbol cost, in that order; the extra bits follow
  // from the distance code, so the whole sum is tabled per code.
  static constexpr bool kTabled = true;
  using DistPart = const double*;
  const KolvexParseStats* stats;
  double by_code[kDistanceCodes][kCodeRow];
  explicit StatModel(const KolvexParseStats* st) : stats(st) {
    ClearRowEnds(by_code);
    for (int k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH; ++k) {
      const int lbits = KolvexLengthExtraCount(k);
      const double lcost = st->ll_costs[KolvexLengthCode(k)];
      for (int code = 0; code < kDistanceCodes; ++code) {
        const double first = lbits + KolvexDistCodeExtraCount(code) + lcost;
        by_code[code][k] = first + st->d_costs[code];
      }
    }
  }
  double operator()(unsigned litlen, unsigned dist) const {
    return StatCostInline(litlen, dist, stats);
  }
  DistPart Dist(unsigned dist) const { return by_code[KolvexDistCode(static_cast<int>(dist))]; }
  double Match(unsigned k, unsigned, DistPart dp) const { return dp[k]; }
};
struct GenericModel {
  static constexpr bool kTabled = false;
  struct DistPart {};
  KolvexCostModel* model;
  void* context;
  double operator()(unsigned litlen, unsigned dist) const { return model(litlen, dist, context); }
  DistPart Dist(unsigned) const { return {}; }
  double Match(unsigned k, unsigned dist, DistPart) const { return model(k, dist, context); }
};

// The matches of one position as runs of lengths sharing their nearest
// distance: run r covers the lengths after end[r - 1] (from 3) up to end[r].
struct MatchRuns {
  unsigned count = 0;
  uint16_t end[KOLVEX_MAX_MATCH + 1];
  uint16_t dist[KOLVEX_MAX_MATCH + 1];
};

void RunsFromTable(const uint16_t* sublen, size_t length, MatchRuns* runs) {
  unsigned n = 0;
  for (size_t k = KOLVEX_MIN_MATCH; k <= length; ++k) {
#ifdef KOLVEX_SSE2_STEPS
    // Long stretches share one distance: eight neighbours per compare.
    for (; k + 8 <= length; k += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sublen + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sublen + k + 1));
      const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(a, b))) & 0xffff;
      if (differ) {
        k += static_cast<size_t>(__builtin_ctz(differ)) / 2;
        break;
      }
    }
#endif
    if (k == length || sublen[k] != sublen[k + 1]) {
      runs->end[n] = static_cast<uint16_t>(k);
      runs->dist[n] = sublen[k];
      n++;
    }
  }
  runs->count = n;
}

/*
Answers the searches of one shortest-path or store pass over a block, in
ascending position order. Without a record it walks the hash chains; the
first shortest-path pass with a workspace and a cache records what the later
passes need, and those then answer from the cache and the record alone. A
position neither can answer (not searched in the recorded pass) brings the
chains up to it and walks from there on.
*/
class PassSearch {
 public:
  PassSearch(const KolvexBlockContext* s, const unsigned char* in, size_t instart, size_t inend,
             bool shortest)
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

  // The full search at i for the shortest path, as runs; gives the longest
  // length (below 3: no match, and no runs).
  unsigned Matches(size_t i, MatchRuns* runs) {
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
      RunsFromTable(sublen, length, runs);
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
  void CheckRuns(size_t i, const MatchRuns& runs, unsigned length) {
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

  void CheckReplay(size_t i, size_t limit, const uint16_t* sublen, uint16_t dist,
                   uint16_t length) {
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

// The table decoded ahead when the pass is over its whole block.
const KolvexRunsTable* TableFor(const KolvexBlockContext* s, size_t instart, size_t inend) {
  const KolvexRunsTable* t = s->runs;
  return t != nullptr && instart == t->block_begin && inend == t->block_end ? t : nullptr;
}

// The matches of one position as runs: packed as the runs table keeps them,
// each (end << 16) | distance (runs found by a search are packed here), or
// as a search gives them.
struct PackedRuns {
  const uint32_t* e = nullptr;
  unsigned n = 0;
  uint32_t own[KOLVEX_MAX_MATCH + 1];
  unsigned End(unsigned r) const { return e[r] >> 16; }
  unsigned Dist(unsigned r) const { return e[r] & 0xffff; }
  void Pack(const MatchRuns& runs) {
    for (unsigned r = 0; r < runs.count; ++r) {
      own[r] = (static_cast<uint32_t>(runs.end[r]) << 16) | runs.dist[r];
    }
    e = own;
    n = runs.count;
  }
};
struct SearchedRuns {
  const MatchRuns& m;
  const unsigned n = m.count;
  unsigned End(unsigned r) const { return m.end[r]; }
  unsigned Dist(unsigned r) const { return m.dist[r]; }
};

// The runs at i (block position j) from the table decoded ahead, or from the
// pass's own search where the table does not know them; gives the longest
// length (below 3: no match).
[[gnu::always_inline]] inline unsigned TableMatches(KolvexRunsReader* table, PassSearch* search,
                                                   size_t i, size_t j, MatchRuns* searched,
                                                   PackedRuns* runs) {
  runs->e = table->At(j, &runs->n);
  if (runs->n == 1 && runs->e[0] == KOLVEX_RUNS_UNKNOWN) [[unlikely]] {
    const unsigned length = search->Matches(i, searched);
    runs->Pack(*searched);
    return length;
  }
  const unsigned length = runs->n ? runs->e[runs->n - 1] >> 16 : 0;
#ifdef KOLVEX_INNER_CHECKS
  const unsigned slength = search->Matches(i, searched);
  KOLVEX_ASSERT(slength < KOLVEX_MIN_MATCH ? runs->n == 0 : slength == length);
  for (unsigned r = 0, sr = 0, k = KOLVEX_MIN_MATCH; k <= length; ++k) {
    while (searched->end[sr] < k) ++sr;
    while ((runs->e[r] >> 16) < k) ++r;
    KOLVEX_ASSERT(searched->dist[sr] == (runs->e[r] & 0xffff));
  }
#endif
  return length;
}

// Calls span(k, hi, distance, prices) for the lengths k to hi of each run in
// order, up to kmax.
template <typename Model, typename Runs, typename Span>
[[gnu::always_inline]] inline void ForEachRun(const Model& model, const Runs& runs, size_t kmax,
                                              Span&& span) {
  size_t k = KOLVEX_MIN_MATCH;  // at most kmax
  for (unsigned r = 0; r < runs.n; ++r) {
    const size_t end = runs.End(r);
    const size_t hi = end < kmax ? end : kmax;
    span(k, hi, runs.Dist(r), model.Dist(runs.Dist(r)));
    k = hi + 1;
    if (k > kmax) break;
  }
}

// Relaxes lengths 3 to kmax from a position of cost base, whose costs and
// lengths are at cj and lj, one by one: the way every other width must
// decide. A length is skipped when no match could improve its cost; the test
// is in single precision on purpose (see ShortestPathWith).
template <typename Model, typename Runs>
void RelaxEach(const Model& model, const Runs& runs, size_t kmax, float fmincost,
               float base, float* cj, uint16_t* lj) {
  ForEachRun(model, runs, kmax,
             [&](size_t k, size_t hi, unsigned dist, typename Model::DistPart dp) {
               for (; k <= hi; ++k) {
                 if (cj[k] - base <= fmincost) continue;
                 const double newCost = base + model.Match(static_cast<unsigned>(k), dist, dp);
                 KOLVEX_INNER_ASSERT(newCost >= 0);
                 if (newCost < cj[k]) {
                   cj[k] = static_cast<float>(newCost);
                   lj[k] = static_cast<uint16_t>(k);
                 }
               }
             });
}

/*
RelaxEach for a tabled model, several lengths per step: each lane makes the
same skip test, addition and comparison as one length alone, and the lanes
that improve are blended into the costs and lengths instead of branched on
(which way a lane goes is close to random). Every run is stepped through
from its first length; a step reaching past the run's end leaves those
lanes as they were, for the next run. Long matches mostly reach lengths
whose cost no match can improve, so sixteen lengths are tested at once
first. A step reads and writes cj and lj up to kmax + lanes - 1, and dp up
to that length (kStepReach bounds it).
*/
#ifdef KOLVEX_SSE2_STEPS
// Lanes of a group that lie within a run, by how many do.
alignas(16) constexpr int32_t kFourWithin[5][4] = {
    {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};

// Lengths k4 to k4 + 3 for the lanes in pass, old their costs.
inline void RelaxFour(float* cj, uint16_t* lj, size_t k4, __m128 pass, __m128 old,
                      __m128d vbase_d, const double* dp) {
  if (!_mm_movemask_ps(pass)) return;
  const __m128d lo = _mm_add_pd(vbase_d, _mm_loadu_pd(dp + k4));
  const __m128d hi = _mm_add_pd(vbase_d, _mm_loadu_pd(dp + k4 + 2));
  KOLVEX_INNER_ASSERT(_mm_movemask_pd(_mm_cmplt_pd(lo, _mm_setzero_pd())) == 0 &&
                      _mm_movemask_pd(_mm_cmplt_pd(hi, _mm_setzero_pd())) == 0);
  const __m128d blo = _mm_cmplt_pd(lo, _mm_cvtps_pd(old));
  const __m128d bhi = _mm_cmplt_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(old, old)));
  const __m128 better = _mm_and_ps(
      pass, _mm_shuffle_ps(_mm_castpd_ps(blo), _mm_castpd_ps(bhi), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128 narrowed = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  _mm_storeu_ps(cj + k4, _mm_or_ps(_mm_and_ps(better, narrowed), _mm_andnot_ps(better, old)));
  const __m128i b16 = _mm_packs_epi32(_mm_castps_si128(better), _mm_castps_si128(better));
  __m128i* l = reinterpret_cast<__m128i*>(lj + k4);
  const __m128i newl =
      _mm_add_epi16(_mm_set1_epi16(static_cast<short>(k4)), _mm_setr_epi16(0, 1, 2, 3, 0, 0, 0, 0));
  _mm_storel_epi64(l, _mm_or_si128(_mm_and_si128(b16, newl),
                                   _mm_andnot_si128(b16, _mm_loadl_epi64(l))));
}

template <bool kBound, typename Model, typename Runs>
void RelaxFoursWith(const Model& model, const Runs& runs, size_t kmax, float fmincost,
                    float base, float* cj, uint16_t* lj) {
  const __m128 vbase = _mm_set1_ps(base);
  const __m128d vbase_d = _mm_set1_pd(static_cast<double>(base));
  const __m128 vmin = _mm_set1_ps(kBound ? KolvexSkipBound(base, fmincost) : fmincost);
  auto pass = [&](__m128 old) {
    return kBound ? _mm_cmpgt_ps(old, vmin) : _mm_cmpgt_ps(_mm_sub_ps(old, vbase), vmin);
  };
  ForEachRun(model, runs, kmax, [&](size_t k, size_t hi, unsigned, const double* dp) {
    for (; k + 15 <= hi; k += 16) {
      const __m128 o0 = _mm_loadu_ps(cj + k);
      const __m128 o1 = _mm_loadu_ps(cj + k + 4);
      const __m128 o2 = _mm_loadu_ps(cj + k + 8);
      const __m128 o3 = _mm_loadu_ps(cj + k + 12);
      const __m128 p0 = pass(o0);
      const __m128 p1 = pass(o1);
      const __m128 p2 = pass(o2);
      const __m128 p3 = pass(o3);
      if (!_mm_movemask_ps(_mm_or_ps(_mm_or_ps(p0, p1), _mm_or_ps(p2, p3)))) continue;
      RelaxFour(cj, lj, k, p0, o0, vbase_d, dp);
      RelaxFour(cj, lj, k + 4, p1, o1, vbase_d, dp);
      RelaxFour(cj, lj, k + 8, p2, o2, vbase_d, dp);
      RelaxFour(cj, lj, k + 12, p3, o3, vbase_d, dp);
    }
    for (; k <= hi; k += 4) {
      const __m128 old = _mm_loadu_ps(cj + k);
      const __m128 lanes = _mm_load_ps(
          reinterpret_cast<const float*>(kFourWithin[std::min<size_t>(hi + 1 - k, 4)]));
      RelaxFour(cj, lj, k, _mm_and_ps(pass(old), lanes), old, vbase_d, dp);
    }
  });
}
#endif

#ifdef KOLVEX_AVX2_STEPS

alignas(32) constexpr int32_t kEightWithin[9][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},       {-1, 0, 0, 0, 0, 0, 0, 0},
    {-1, -1, 0, 0, 0, 0, 0, 0},     {-1, -1, -1, 0, 0, 0, 0, 0},
    {-1, -1, -1, -1, 0, 0, 0, 0},   {-1, -1, -1, -1, -1, 0, 0, 0},
    {-1, -1, -1, -1, -1, -1, 0, 0}, {-1, -1, -1, -1, -1, -1, -1, 0},
    {-1, -1, -1, -1, -1, -1, -1, -1}};

// The low 32 bits of each 64-bit lane of m.
KOLVEX_AVX2 inline __m128 LowHalves(__m256d m) {
  return _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(m)),
                        _mm_castpd_ps(_mm256_extractf128_pd(m, 1)), _MM_SHUFFLE(2, 0, 2, 0));
}

// RelaxFour for lengths k8 to k8 + 7, on processors with AVX2.
KOLVEX_AVX2 inline void RelaxEight(float* cj, uint16_t* lj, size_t k8, __m256 pass, __m256 old,
                                   __m256d vbase_d, const double* dp) {
  if (!_mm256_movemask_ps(pass)) return;
  const __m256d lo = _mm256_add_pd(vbase_d, _mm256_loadu_pd(dp + k8));
  const __m256d hi = _mm256_add_pd(vbase_d, _mm256_loadu_pd(dp + k8 + 4));
  KOLVEX_INNER_ASSERT(
      _mm256_movemask_pd(_mm256_cmp_pd(lo, _mm256_setzero_pd(), _CMP_LT_OQ)) == 0 &&
      _mm256_movemask_pd(_mm256_cmp_pd(hi, _mm256_setzero_pd(), _CMP_LT_OQ)) == 0);
  const __m256d blo = _mm256_cmp_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(old)), _CMP_LT_OQ);
  const __m256d bhi = _mm256_cmp_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(old, 1)), _CMP_LT_OQ);
  const __m256 better = _mm256_and_ps(pass, _mm256_set_m128(LowHalves(bhi), LowHalves(blo)));
  const __m256 narrowed = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
  _mm256_storeu_ps(cj + k8, _mm256_blendv_ps(old, narrowed, better));
  const __m128i b16 = _mm_packs_epi32(_mm_castps_si128(_mm256_castps256_ps128(better)),
                                      _mm_castps_si128(_mm256_extractf128_ps(better, 1)));
  __m128i* l = reinterpret_cast<__m128i*>(lj + k8);
  const __m128i newl = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(k8)),
                                     _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  _mm_storeu_si128(l, _mm_blendv_epi8(_mm_loadu_si128(l), newl, b16));
}

template <bool kBound, typename Model, typename Runs>
KOLVEX_AVX2 void RelaxEightsWith(const Model& model, const Runs& runs, size_t kmax,
                                 float fmincost, float base, float* cj, uint16_t* lj) {
  const __m256 vbase = _mm256_set1_ps(base);
  const __m256d vbase_d = _mm256_set1_pd(static_cast<double>(base));
  const __m256 vmin = _mm256_set1_ps(kBound ? KolvexSkipBound(base, fmincost) : fmincost);
#define KOLVEX_PASS(old)                                   \
  (kBound ? _mm256_cmp_ps((old), vmin, _CMP_GT_OQ)         \
          : _mm256_cmp_ps(_mm256_sub_ps((old), vbase), vmin, _CMP_GT_OQ))
  ForEachRun(model, runs, kmax, [&](size_t k, size_t hi, unsigned, const double* dp) KOLVEX_AVX2 {
    for (; k + 15 <= hi; k += 16) {
      const __m256 o0 = _mm256_loadu_ps(cj + k);
      const __m256 o1 = _mm256_loadu_ps(cj + k + 8);
      const __m256 p0 = KOLVEX_PASS(o0);
      const __m256 p1 = KOLVEX_PASS(o1);
      if (!_mm256_movemask_ps(_mm256_or_ps(p0, p1))) continue;
      RelaxEight(cj, lj, k, p0, o0, vbase_d, dp);
      RelaxEight(cj, lj, k + 8, p1, o1, vbase_d, dp);
    }
    for (; k <= hi; k += 8) {
      const __m256 old = _mm256_loadu_ps(cj + k);
      const __m256 lanes = _mm256_castsi256_ps(_mm256_load_si256(
          reinterpret_cast<const __m256i*>(kEightWithin[std::min<size_t>(hi + 1 - k, 8)])));
      RelaxEight(cj, lj, k, _mm256_and_ps(KOLVEX_PASS(old), lanes), old, vbase_d, dp);
    }
  });
}
#undef KOLVEX_PASS
#endif

// RelaxEach with `lanes` lengths per step (1, 4 or 8) where the model and
// the rest of the block allow; a target without vector steps has only one.
template <typename Model, typename Runs>
[[gnu::always_inline]] inline void Relax(const Model& model, [[maybe_unused]] unsigned lanes,
                                         [[maybe_unused]] bool room, const Runs& runs,
                                         size_t kmax, float fmincost, float base, float* cj,
                                         uint16_t* lj) {
  if constexpr (Model::kTabled) {
    // The bound pays for itself over a few steps.
    [[maybe_unused]] const bool bound = fmincost > 0 && kmax >= 64;
#ifdef KOLVEX_AVX2_STEPS
    if (lanes == 8 && room) {
      if (bound) return RelaxEightsWith<true>(model, runs, kmax, fmincost, base, cj, lj);
      return RelaxEightsWith<false>(model, runs, kmax, fmincost, base, cj, lj);
    }
#endif
#ifdef KOLVEX_SSE2_STEPS
    if (lanes >= 4 && room) {
      if (bound) return RelaxFoursWith<true>(model, runs, kmax, fmincost, base, cj, lj);
      return RelaxFoursWith<false>(model, runs, kmax, fmincost, base, cj, lj);
    }
#endif
  }
  RelaxEach(model, runs, kmax, fmincost, base, cj, lj);
}

/*
Forward relaxation over the block: costs[j] is the cheapest known cost of the
first j bytes. Costs are kept as floats (half the memory traffic of doubles)
while every sum and comparison is made in double precision; the mix decides
between near-equal parses and must stay exactly so. Every length k from a
position reads and writes only costs[j + k], so the lengths may be relaxed
in any order and in groups; each keeps its own arithmetic. With kDecoded
the matches come from the block's runs table (see TableFor), which the pass
is over.
*/
template <typename Model, bool kDecoded>
[[gnu::always_inline]] inline double ShortestPathBody(const KolvexBlockContext* s,
                                                      const unsigned char* in, size_t instart,
                                                      size_t inend, const Model& model,
                                                      double mincost, uint16_t* length_array,
                                                      unsigned lanes) {
  const size_t blocksize = inend - instart;
  if (instart == inend) return 0;

  std::vector<float> localcosts;
  std::vector<float>* costvec = s->ws ? &s->ws->costs : &localcosts;
  float* costs = ResizeOrExit(costvec, blocksize + 1);

  PassSearch search(s, in, instart, inend, true);

  const float unreachable = static_cast<float>(KOLVEX_LARGE_FLOAT);
  costs[0] = 0;
  for (size_t j = 1; j <= blocksize; ++j) costs[j] = unreachable;
  length_array[0] = 0;

  // The largest float not above mincost: comparing a float with it decides
  // exactly as comparing with mincost in double, without a conversion.
  float fmincost = static_cast<float>(mincost);
  if (static_cast<double>(fmincost) > mincost) fmincost = std::nextafter(fmincost, -HUGE_VALF);

  std::optional<KolvexRunsReader> table;
  if constexpr (kDecoded) table.emplace(TableFor(s, instart, inend));
  MatchRuns searched;
  PackedRuns packed;
  for (size_t i = instart; i < inend; ++i) {
    size_t j = i - instart;
    search.Enter(i);

    if (search.Run(i) > kLongRun && i > instart + KOLVEX_MAX_MATCH + 1 &&
        i + kLongRun + 1 < inend && search.Run(i - KOLVEX_MAX_MATCH) > KOLVEX_MAX_MATCH)
        [[unlikely]] {
      double symbolcost = model(KOLVEX_MAX_MATCH, 1);
      for (int k = 0; k < KOLVEX_MAX_MATCH; ++k) {
        costs[j + KOLVEX_MAX_MATCH] = static_cast<float>(costs[j] + symbolcost);
        length_array[j + KOLVEX_MAX_MATCH] = KOLVEX_MAX_MATCH;
        ++i;
        ++j;
        search.Enter(i);
      }
    }

    const unsigned leng = kDecoded ? TableMatches(&*table, &search, i, j, &searched, &packed)
                                   : search.Matches(i, &searched);

    {
      double newCost = costs[j] + model(in[i], 0);
      KOLVEX_ASSERT(newCost >= 0);
      if (newCost < costs[j + 1]) {
        costs[j + 1] = static_cast<float>(newCost);
        length_array[j + 1] = 1;
      }
    }

    const size_t kmax = std::min<size_t>(leng, inend - i);
    if (kmax < KOLVEX_MIN_MATCH) continue;
    const bool room = i + KOLVEX_MAX_MATCH + kStepReach <= inend;
    if constexpr (kDecoded) {
      Relax(model, lanes, room, packed, kmax, fmincost, costs[j], costs + j, length_array + j);
    } else {
      Relax(model, lanes, room, SearchedRuns{searched}, kmax, fmincost, costs[j], costs + j,
            length_array + j);
    }
  }

  KOLVEX_ASSERT(costs[blocksize] >= 0);
  double result = costs[blocksize];
  search.Finish();
  return result;
}

// The shortest path compiled twice: with AVX2, the eight-length steps
// inline into its loop.
#ifdef KOLVEX_AVX2_STEPS
template <typename Model, bool kDecoded>
KOLVEX_AVX2 double ShortestPathEights(const KolvexBlockContext* s, const unsigned char* in,
                                      size_t instart, size_t inend, const Model& model,
                                      double mincost, uint16_t* length_array) {
  return ShortestPathBody<Model, kDecoded>(s, in, instart, inend, model, mincost, length_array,
                                           8);
}
#endif

template <typename Model, bool kDecoded>
double ShortestPathWith(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                        size_t inend, const Model& model, double mincost,
                        uint16_t* length_array, unsigned lanes) {
#ifdef KOLVEX_AVX2_STEPS
  if (lanes == 8) {
    return ShortestPathEights<Model, kDecoded>(s, in, instart, inend, model, mincost,
                                               length_array);
  }
#endif
  return ShortestPathBody<Model, kDecoded>(s, in, instart, inend, model, mincost, length_array,
                                           lanes);
}

template <typename Model>
double MinCostWith(const Model& model) {
  unsigned bestlength = 0;
  double mincost = KOLVEX_LARGE_FLOAT;
  for (unsigned i = 3; i < 259; ++i) {
    double c = model(i, 1);
    if (c < mincost) {
      bestlength = i;
      mincost = c;
    }
  }
  unsigned bestdist = 0;
  mincost = KOLVEX_LARGE_FLOAT;
  for (unsigned dist : kBaseDistances) {
    double c = model(3, dist);
    if (c < mincost) {
      bestdist = dist;
      mincost = c;
    }
  }
  return model(bestlength, bestdist);
}

double ShortestPathDispatch(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                            size_t inend, KolvexCostModel* costmodel, void* costcontext,
                            uint16_t* length_array, unsigned lanes) {
  if (instart == inend) return 0;
  // The table's reader stays out of the passes without one.
  const bool decoded = TableFor(s, instart, inend) != nullptr;
  auto with = [&]<typename Model>(const Model& m) {
    const double mincost = MinCostWith(m);
    return decoded ? ShortestPathWith<Model, true>(s, in, instart, inend, m, mincost,
                                                   length_array, lanes)
                   : ShortestPathWith<Model, false>(s, in, instart, inend, m, mincost,
                                                    length_array, lanes);
  };
  if (costmodel == &KolvexStatCost) {
    return with(StatModel(static_cast<const KolvexParseStats*>(costcontext)));
  }
  if (costmodel == &KolvexFixedCost) return with(FixedModel());
  return with(GenericModel{costmodel, costcontext});
}

// The length array and path of one parse, taken from the workspace when
// there is one. A new parse also forgets the workspace's record: its cache
// is not the one the record was made with, even at the same address (unless
// the record was made ahead for this very context).
struct ParseArrays {
  KolvexVector<uint16_t> local_lengths;
  KolvexVector<uint16_t> local_path;
  uint16_t* lengths;
  KolvexVector<uint16_t>* path;
  ParseArrays(const KolvexBlockContext* s, size_t blocksize) {
    KolvexVector<uint16_t>* l = s->ws ? &s->ws->lengths : &local_lengths;
    path = s->ws ? &s->ws->path : &local_path;
    lengths = ResizeOrExit(l, blocksize + 1);
    if (s->ws && !s->found && !s->own_record) KolvexRecordClear(&s->ws->record);
  }
};

void ClearFreqs(KolvexParseStats* stats) {
  std::memset(stats->ll_freqs, 0, sizeof(stats->ll_freqs));
  std::memset(stats->d_freqs, 0, sizeof(stats->d_freqs));
}

void RandomizeFreqs(KolvexRng* rng, size_t* freqs, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if ((KolvexRngNext(rng) >> 4) % 3 == 0) freqs[i] = freqs[KolvexRngNext(rng) % n];
  }
}

}  // namespace

// The rounded difference never decreases as t grows, so the bound is found by
// stepping from base + fmincost to the neighbouring floats.
float KolvexSkipBound(float base, float fmincost) {
  auto step = [](float x, int by) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    bits = static_cast<uint32_t>(static_cast<int32_t>(bits) + by);  // x > 0: the neighbour
    std::memcpy(&x, &bits, sizeof(bits));
    return x;
  };
  float t = base + fmincost;
  if (t - base <= fmincost) {
    while (step(t, 1) - base <= fmincost) t = step(t, 1);
  } else {
    do t = step(t, -1);
    while (t - base > fmincost);
  }
  return t;
}

double KolvexFixedCost(unsigned litlen, unsigned dist, void* unused) {
  (void)unused;
  return FixedCostInline(litlen, dist);
}

double KolvexMinCost(KolvexCostModel* costmodel, void* costcontext) {
  return MinCostWith(GenericModel{costmodel, costcontext});
}

double KolvexShortestPath(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                          size_t inend, KolvexCostModel* costmodel, void* costcontext,
                          uint16_t* length_array) {
  return ShortestPathDispatch(s, in, instart, inend, costmodel, costcontext, length_array,
                              KolvexWidestLanes());
}

double KolvexShortestPathLanes(const KolvexBlockContext* s, const unsigned char* in,
                               size_t instart, size_t inend, KolvexCostModel* costmodel,
                               void* costcontext, uint16_t* length_array, unsigned lanes) {
  return ShortestPathDispatch(s, in, instart, inend, costmodel, costcontext, length_array,
                              std::min(lanes, KolvexWidestLanes()));
}

unsigned KolvexWidestLanes() {
#ifdef KOLVEX_AVX2_STEPS
  if (__builtin_cpu_supports("avx2")) return 8;
#endif
#ifdef KOLVEX_SSE2_STEPS
  return 4;
#else
  return 1;
#endif
}

void KolvexTracePath(size_t blocksize, const uint16_t* length_array,
                     KolvexVector<uint16_t>* path) {
  if (blocksize == 0) return;
  // Counted first, then written from the back: no growth and no reversal.
  size_t count = 0;
  for (size_t index = blocksize; index != 0; index -= length_array[index]) {
    const size_t length = length_array[index];
    KOLVEX_ASSERT(length != 0 && length <= index && length <= KOLVEX_MAX_MATCH);
    count++;
  }
  path->resize(count);
  uint16_t* out = path->data() + count;
  for (size_t index = blocksize; index != 0; index -= length_array[index]) *--out = length_array[index];
}

namespace {

// With kDecoded the distances come from the block's runs table, which the
// pass is over; the search answers only where the table does not know.
template <bool kDecoded>
void StorePathWith(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                   size_t inend, const KolvexVector<uint16_t>& path, KolvexSymbolStore* store) {
  PassSearch search(s, in, instart, inend, false);
  std::optional<KolvexRunsReader> table;
  if constexpr (kDecoded) table.emplace(TableFor(s, instart, inend));
  KolvexStoreWriter writer(store, path.size());
  size_t pos = instart;
  for (uint16_t entry : path) {
    size_t length = entry;
    KOLVEX_ASSERT(pos < inend);
    search.Enter(pos);
    if (length >= KOLVEX_MIN_MATCH) {
      uint16_t dist = 0;
      if constexpr (kDecoded) dist = table->Distance(pos - instart, length);
#ifndef KOLVEX_INNER_CHECKS
      if (dist == 0)
#endif
      {
        uint16_t searched = 0;
        uint16_t dummy_length = 0;
        search.Search(pos, length, nullptr, &searched, &dummy_length);
        KOLVEX_ASSERT(!(dummy_length != length && length > 2 && dummy_length > 2));
        KOLVEX_ASSERT(dist == 0 || dist == searched);
        dist = searched;
      }
      KolvexCheckMatch(in, inend, pos, dist, static_cast<uint16_t>(length));
      writer.Add(static_cast<uint16_t>(length), dist, pos);
    } else {
      length = 1;
      writer.Add(in[pos], 0, pos);
    }
    KOLVEX_ASSERT(pos + length <= inend);
    if (search.Entering()) {
      for (size_t k = 1; k < length; ++k) search.Enter(pos + k);
    }
    pos += length;
  }
  writer.Finish();
}

}  // namespace

// Re-finds the distance of every match on the path: a search limited to the
// chosen length stops at the nearest candidate reaching it, which is the
// distance the cost search priced.
void KolvexStorePath(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                     size_t inend, const KolvexVector<uint16_t>& path, KolvexSymbolStore* store) {
  if (instart == inend) return;
  if (TableFor(s, instart, inend)) {
    StorePathWith<true>(s, in, instart, inend, path, store);
  } else {
    StorePathWith<false>(s, in, instart, inend, path, store);
  }
}

double KolvexRunModel(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                      size_t inend, KolvexCostModel* costmodel, void* costcontext,
                      uint16_t* length_array, KolvexVector<uint16_t>* path,
                      KolvexSymbolStore* store) {
  size_t blocksize = inend - instart;
  double cost = KolvexShortestPath(s, in, instart, inend, costmodel, costcontext, length_array);
  KolvexTracePath(blocksize, length_array, path);
  KolvexStorePath(s, in, instart, inend, *path, store);
  if (blocksize > 0) KOLVEX_ASSERT(cost < KOLVEX_LARGE_FLOAT);
  return cost;
}

void KolvexFixedCostParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                          size_t inend, KolvexSymbolStore* store) {
  ParseArrays arrays(s, inend - instart);
  KolvexRunModel(s, in, instart, inend, &KolvexFixedCost, nullptr, arrays.lengths, arrays.path,
                 store);
}

double KolvexStatCost(unsigned litlen, unsigned dist, void* context) {
  return StatCostInline(litlen, dist, static_cast<const KolvexParseStats*>(context));
}

void KolvexStatsFromStore(const KolvexSymbolStore* store, KolvexParseStats* stats) {
  if (store->size > 0) {
    // The last cumulative chunks count the whole store.
    const size_t* ll = store->ll_hist.data() + store->ll_hist.size() - KOLVEX_LL_SYMBOLS;
    const size_t* d = store->d_hist.data() + store->d_hist.size() - KOLVEX_D_SYMBOLS;
    for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) stats->ll_freqs[i] += ll[i];
    for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) stats->d_freqs[i] += d[i];
  }
  KolvexStatsToCosts(stats);
}

void KolvexStatsToCosts(KolvexParseStats* stats) {
  stats->ll_freqs[256] = 1;  // the end-of-block symbol always occurs once
  KolvexEntropyCosts(stats->ll_freqs, KOLVEX_LL_SYMBOLS, stats->ll_costs);
  KolvexEntropyCosts(stats->d_freqs, KOLVEX_D_SYMBOLS, stats->d_costs);
}

void KolvexBlendStats(KolvexParseStats* current, const KolvexParseStats* previous) {
  for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) {
    current->ll_freqs[i] = static_cast<size_t>(static_cast<double>(previous->ll_freqs[i]) * 0.5 +
                                               static_cast<double>(current->ll_freqs[i]));
  }
  for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) {
    current->d_freqs[i] = static_cast<size_t>(static_cast<double>(previous->d_freqs[i]) * 0.5 +
                                              static_cast<double>(current->d_freqs[i]));
  }
}

// Multiply-with-carry: cheap, and fully reproducible across platforms.
uint32_t KolvexRngNext(KolvexRng* rng) {
  rng->rng_z = 36969u * (rng->rng_z & 65535u) + (rng->rng_z >> 16);
  rng->rng_w = 18000u * (rng->rng_w & 65535u) + (rng->rng_w >> 16);
  return (rng->rng_z << 16) + rng->rng_w;
}

void KolvexRandomizeStats(KolvexRng* rng, KolvexParseStats* stats) {
  RandomizeFreqs(rng, stats->ll_freqs, KOLVEX_LL_SYMBOLS);
  RandomizeFreqs(rng, stats->d_freqs, KOLVEX_D_SYMBOLS);
  stats->ll_freqs[256] = 1;
}

/*
Each iteration parses with costs taken from the previous parse's statistics
and keeps the parse that is smallest as one dynamic block. Once the size
stops changing, the best statistics seen are perturbed to leave the local
optimum; from then on each new model also remembers half the previous one.
*/
void KolvexOptimalParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                        size_t inend, int numiterations, KolvexSymbolStore* store) {
  KolvexParseStats stats;
  std::memset(&stats, 0, sizeof(stats));
  {
    KolvexSymbolStore localstore;
    KolvexSymbolStore& greedy = s->ws ? s->ws->current : localstore;
    KolvexStoreReset(&greedy);
    greedy.data = in;
    KolvexGreedyParse(s, in, instart, inend, &greedy);
    KolvexStatsFromStore(&greedy, &stats);
  }
  KolvexOptimalParseFrom(s, in, instart, inend, numiterations, stats, KolvexRng{1, 2}, store);
}

double KolvexOptimalParseFrom(const KolvexBlockContext* s, const unsigned char* in,
                              size_t instart, size_t inend, int numiterations,
                              KolvexParseStats stats, KolvexRng rng, KolvexSymbolStore* store) {
  ParseArrays arrays(s, inend - instart);
  uint16_t* length_array = arrays.lengths;
  KolvexSymbolStore localstore;
  KolvexSymbolStore& currentstore = s->ws ? s->ws->current : localstore;
  KolvexStoreReset(&currentstore);
  currentstore.data = in;

  KolvexParseStats beststats;
  KolvexParseStats laststats;
  double bestcost = KOLVEX_LARGE_FLOAT;
  double lastcost = 0;
  int lastrandomstep = -1;
  // An empty range parses to the same cost every time, so only the first
  // iteration can find or report anything, unless every one is reported.
  if (instart == inend && !s->settings->verbose_iterations && numiterations > 1) numiterations = 1;

  for (int i = 0; i < numiterations; ++i) {
    KolvexStoreReset(&currentstore);
    KolvexRunModel(s, in, instart, inend, &KolvexStatCost, &stats, length_array, arrays.path,
                   &currentstore);
    double cost = KolvexBlockBits(&currentstore, currentstore.size, KolvexBlockType::kDynamic);
    if (s->settings->verbose_iterations || (s->settings->verbose && cost < bestcost)) {
      KolvexReport(s->report, "Iteration %d: %d bit\n", i, static_cast<int>(cost));
    }
    if (cost < bestcost) {
      KolvexStoreCopy(&currentstore, store);  // exits with -1 when out of memory
      beststats = stats;
      bestcost = cost;
    }
    laststats = stats;
    ClearFreqs(&stats);
    KolvexStatsFromStore(&currentstore, &stats);
    if (lastrandomstep != -1) {
      KolvexBlendStats(&stats, &laststats);
      KolvexStatsToCosts(&stats);
    }
    if (i > kNoRandomBefore && cost == lastcost) {
      stats = beststats;
      KolvexRandomizeStats(&rng, &stats);
      KolvexStatsToCosts(&stats);
      lastrandomstep = i;
    }
    lastcost = cost;
    if (s->pause) s->pause(s->pause_context);
  }

  KolvexStoreReset(&currentstore);
  return bestcost;
}
