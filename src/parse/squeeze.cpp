// Optimal parsing: a shortest-path search over the positions of a block under
// a cost model, and the iterative refinement of a statistics-based model
// towards the parse it produces.
#include "parse/squeeze.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/simd.h"
#include "parse/pass_search.h"
#include "parse/relax.h"
#ifdef KOLVEX_SSE2
#include "parse/relax_sse2.h"
#endif
#ifdef KOLVEX_AVX2_AT_RUN_TIME
#include "parse/relax_avx2.h"
#endif
#include "block/block_cost.h"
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
  KolvexQuietOutOfMemory([&] { v->resize(n); });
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
// A row per distance code: the costs by length (the lengths below the
// shortest and past the longest read 0), then their floors (see relax.h).
constexpr int kCodeRow = KOLVEX_WIDE_FLOORS + KOLVEX_MAX_MATCH + 1;

// Blocks shorter than this have no floors: over their few positions making
// the floors costs more than they save.
constexpr size_t kFloorsFrom = 8192;

// Only the rows' ends are cleared (steps read them into lanes they leave
// out): the tables are made for every pass, and clearing them whole would
// cost a small input more than its parse.
void ClearRowEnds(double (*rows)[kCodeRow]) {
  for (int code = 0; code < kDistanceCodes; ++code) {
    std::fill(rows[code], rows[code] + KOLVEX_MIN_MATCH, 0.0);
    std::fill(rows[code] + KOLVEX_MAX_MATCH + 1, rows[code] + KOLVEX_FLOORS, 0.0);
  }
}

// w[k] = the least of w[k] to w[k + kSpan], for the lengths (w is padded
// with infinities past the longest).
template <size_t kSpan>
void LeastAhead(double* w) {
  for (size_t k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH; ++k) w[k] = std::min(w[k], w[k + kSpan]);
}

void FillFloors(double (*rows)[kCodeRow]) {
  static_assert(KOLVEX_FLOOR_SPAN == 16);
  for (int code = 0; code < kDistanceCodes; ++code) {
    double w[KOLVEX_MAX_MATCH + 1 + KOLVEX_FLOOR_SPAN];
    std::copy(rows[code] + KOLVEX_MIN_MATCH, rows[code] + KOLVEX_MAX_MATCH + 1,
              w + KOLVEX_MIN_MATCH);
    std::fill(w + KOLVEX_MAX_MATCH + 1, w + std::size(w), HUGE_VAL);
    LeastAhead<1>(w);
    LeastAhead<2>(w);
    LeastAhead<4>(w);
    LeastAhead<8>(w);
    std::copy(w + KOLVEX_MIN_MATCH, w + KOLVEX_MAX_MATCH + 1,
              rows[code] + KOLVEX_FLOORS + KOLVEX_MIN_MATCH);
    LeastAhead<16>(w);
    std::copy(w + KOLVEX_MIN_MATCH, w + KOLVEX_MAX_MATCH + 1,
              rows[code] + KOLVEX_WIDE_FLOORS + KOLVEX_MIN_MATCH);
  }
}

struct FixedModel {
  static constexpr bool kTabled = true;
  using DistPart = const double*;
  // The whole fixed cost is an integer, here tabled per distance code: the
  // same double the plain function converts.
  double by_code[kDistanceCodes][kCodeRow];
  bool floors;
  explicit FixedModel(bool with_floors) : floors(with_floors) {
    ClearRowEnds(by_code);
    for (int k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH; ++k) {
      const int lbits = KolvexLengthExtraCount(k);
      const int cost = KolvexLengthCode(k) <= 279 ? 7 : 8;
      for (int code = 0; code < kDistanceCodes; ++code) {
        by_code[code][k] = cost + 5 + KolvexDistCodeExtraCount(code) + lbits;
      }
    }
    if (floors) FillFloors(by_code);
  }
  double operator()(unsigned litlen, unsigned dist) const { return FixedCostInline(litlen, dist); }
  DistPart Dist(unsigned dist) const { return by_code[KolvexDistCode(static_cast<int>(dist))]; }
  DistPart Row(unsigned code) const { return by_code[code]; }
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
  bool floors;
  StatModel(const KolvexParseStats* st, bool with_floors) : stats(st), floors(with_floors) {
    ClearRowEnds(by_code);
    for (int k = KOLVEX_MIN_MATCH; k <= KOLVEX_MAX_MATCH; ++k) {
      const int lbits = KolvexLengthExtraCount(k);
      const double lcost = st->ll_costs[KolvexLengthCode(k)];
      for (int code = 0; code < kDistanceCodes; ++code) {
        const double first = lbits + KolvexDistCodeExtraCount(code) + lcost;
        by_code[code][k] = first + st->d_costs[code];
      }
    }
    if (floors) FillFloors(by_code);
  }
  double operator()(unsigned litlen, unsigned dist) const {
    return StatCostInline(litlen, dist, stats);
  }
  DistPart Dist(unsigned dist) const { return by_code[KolvexDistCode(static_cast<int>(dist))]; }
  DistPart Row(unsigned code) const { return by_code[code]; }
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

// The table decoded ahead (or after the first pass) when the pass is over
// its whole block.
const KolvexRunsTable* TableFor(const KolvexBlockContext* s, size_t instart, size_t inend) {
  const KolvexRunsTable* t = s->runs ? s->runs : s->decode_after_first;
  return t != nullptr && instart == t->block_begin && inend == t->block_end ? t : nullptr;
}

// After the first pass over a block without runs has recorded its answers:
// decoded once, they serve the later passes as runs found ahead do.
void DecodeAfterFirst(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                      size_t inend) {
  KolvexRunsTable* t = s->decode_after_first;
  if (!t || s->runs || !s->ws || !s->lmc || instart != s->block_begin || inend != s->block_end) {
    return;
  }
  const KolvexSearchRecord* record = &s->ws->record;
  if (!record->ready || !KolvexRecordMatches(record, in, instart, inend, s->lmc)) return;
  KolvexQuietOutOfMemory([&] {
    t->ranges.resize(1);
    KolvexRunsDecode(s, record, 0, inend - instart, &t->ranges[0]);
  });
  t->block_begin = instart;
  t->block_end = inend;
}

// The matches of one position as runs: packed as the runs table keeps them,
// with their distance codes (runs found by a search are packed here), or
// as a search gives them.
struct PackedRuns {
  const uint32_t* e = nullptr;
  unsigned n = 0;
  uint32_t own[KOLVEX_MAX_MATCH + 1];
  unsigned End(unsigned r) const { return KolvexRunEnd(e[r]); }
  unsigned Dist(unsigned r) const { return KolvexRunDist(e[r]); }
  unsigned Code(unsigned r) const { return KolvexRunCode(e[r]); }
  void Pack(const KolvexMatchRuns& runs) {
    for (unsigned r = 0; r < runs.count; ++r) {
      own[r] = static_cast<uint32_t>(KolvexDistCode(runs.dist[r])) << 25 |
               static_cast<uint32_t>(runs.end[r]) << 16 | runs.dist[r];
    }
    e = own;
    n = runs.count;
  }
};
struct SearchedRuns {
  const KolvexMatchRuns& m;
  const unsigned n = m.count;
  unsigned End(unsigned r) const { return m.end[r]; }
  unsigned Dist(unsigned r) const { return m.dist[r]; }
};

// The runs of one position in a table decoded ahead, as KolvexRunsRange
// packs them, relaxed up to their last end.
struct TableRuns {
  static constexpr bool kWhole = true;
  const uint32_t* e;
  unsigned n;
  unsigned End(unsigned r) const { return KolvexRunEnd(e[r]); }
  unsigned Dist(unsigned r) const { return KolvexRunDist(e[r]); }
  unsigned Code(unsigned r) const { return KolvexRunCode(e[r]); }
};

// The runs at i (block position j) from the table decoded ahead, or from the
// pass's own search where the table does not know them; gives the longest
// length (below 3: no match).
[[gnu::always_inline]] inline unsigned TableMatches(KolvexRunsReader* table,
                                                    KolvexPassSearch* search, size_t i, size_t j,
                                                    KolvexMatchRuns* searched, PackedRuns* runs) {
  runs->e = table->At(j, &runs->n);
  if (runs->n == 1 && runs->e[0] == KOLVEX_RUNS_UNKNOWN) [[unlikely]] {
    const unsigned length = search->Matches(i, searched);
    runs->Pack(*searched);
    return length;
  }
  const unsigned length = runs->n ? KolvexRunEnd(runs->e[runs->n - 1]) : 0;
#ifdef KOLVEX_INNER_CHECKS
  const unsigned slength = search->Matches(i, searched);
  KOLVEX_ASSERT(slength < KOLVEX_MIN_MATCH ? runs->n == 0 : slength == length);
  for (unsigned r = 0, sr = 0, k = KOLVEX_MIN_MATCH; k <= length; ++k) {
    while (searched->end[sr] < k) ++sr;
    while (KolvexRunEnd(runs->e[r]) < k) ++r;
    KOLVEX_ASSERT(searched->dist[sr] == KolvexRunDist(runs->e[r]));
  }
#endif
  return length;
}

// KolvexRelaxEach with `lanes` lengths per step (1, 4 or 8) where the model
// and the rest of the block allow; a target without vector steps has only
// one. The eight-length steps inline only into a loop compiled for them
// (kEights).
template <bool kFloors, bool kEights, typename Model, typename Runs>
[[gnu::always_inline]] inline void Relax(const Model& model, [[maybe_unused]] unsigned lanes,
                                         [[maybe_unused]] bool room, const Runs& runs, size_t kmax,
                                         float fmincost, float base, float* cj, uint16_t* lj) {
  if constexpr (Model::kTabled) {
    // The bound pays for itself over a few steps.
    [[maybe_unused]] const bool bound = fmincost > 0 && kmax >= 64;
#ifdef KOLVEX_AVX2_AT_RUN_TIME
    if constexpr (kEights) {
      if (lanes == 8 && room) {
        if (bound) {
          return KolvexRelaxEights<true, kFloors>(model, runs, kmax, fmincost, base, cj, lj);
        }
        return KolvexRelaxAcross(model, runs, kmax, fmincost, base, cj, lj);
      }
    }
#endif
#ifdef KOLVEX_SSE2
    if (lanes >= 4 && room) {
      if (bound) return KolvexRelaxFours<true, kFloors>(model, runs, kmax, fmincost, base, cj, lj);
      return KolvexRelaxFours<false, kFloors>(model, runs, kmax, fmincost, base, cj, lj);
    }
#endif
  }
  KolvexRelaxEach(model, runs, kmax, fmincost, base, cj, lj);
}

/*
The positions of ShortestPathBody from the block's start on that have room
for every step, while the pass only replays (recruns, its recorded runs)
and the table knows them: then nothing but the table, the costs and the
lengths is touched, and all of it stays in registers. Gives the block
position to go on from with the whole loop, which makes the same decisions
at every position.
*/
template <typename Model, bool kFloors, bool kEights>
[[gnu::always_inline]] inline size_t DecodedRoomLoop(const KolvexRunsTable* t,
                                                     const uint16_t* recruns,
                                                     const unsigned char* in, size_t instart,
                                                     size_t inend, const Model& model,
                                                     float fmincost, unsigned lanes, float* costs,
                                                     uint16_t* length_array) {
  const size_t blocksize = inend - instart;
  if (blocksize < KOLVEX_MAX_MATCH + KOLVEX_STEP_REACH) return 0;
  const size_t jend = blocksize - (KOLVEX_MAX_MATCH + KOLVEX_STEP_REACH) + 1;
  const unsigned char* data = in + instart;
  size_t j = 0;
  for (const KolvexRunsRange& range : t->ranges) {
    if (j >= jend) break;
    const uint32_t* first = range.first.data() - range.from;
    const uint32_t* runs = range.runs.data();
    // Up to the first position the table does not know (j enters a range
    // at its start).
    KOLVEX_ASSERT(j == range.from);
    const size_t stop =
        std::min<size_t>(std::min(range.to, jend), range.unknown.empty() ? SIZE_MAX : range.unknown[0]);
    // The literal costs, out of the model once.
    [[maybe_unused]] const double* literals = nullptr;
    if constexpr (std::is_same_v<Model, StatModel>) literals = model.stats->ll_costs;
    for (; j < stop; ++j) {
      if (recruns[j] > kLongRun && j > KOLVEX_MAX_MATCH + 1 && j + kLongRun + 1 < blocksize &&
          recruns[j - KOLVEX_MAX_MATCH] > KOLVEX_MAX_MATCH) [[unlikely]] {
        if (j + KOLVEX_MAX_MATCH >= stop) return j;
        const double symbolcost = model(KOLVEX_MAX_MATCH, 1);
        for (int k = 0; k < KOLVEX_MAX_MATCH; ++k) {
          costs[j + KOLVEX_MAX_MATCH] = static_cast<float>(costs[j] + symbolcost);
          length_array[j + KOLVEX_MAX_MATCH] = KOLVEX_MAX_MATCH;
          ++j;
        }
      }
      const uint32_t f0 = first[j];
      const unsigned n = first[j + 1] - f0;
      KOLVEX_INNER_ASSERT(!(n == 1 && runs[f0] == KOLVEX_RUNS_UNKNOWN));
      {
        double newCost;
        if constexpr (std::is_same_v<Model, StatModel>) {
          newCost = costs[j] + literals[data[j]];
        } else {
          newCost = costs[j] + model(data[j], 0);
        }
        KOLVEX_INNER_ASSERT(newCost >= 0);
        if (newCost < costs[j + 1]) {
          costs[j + 1] = static_cast<float>(newCost);
          length_array[j + 1] = 1;
        }
      }
      if (n == 0) continue;
      const TableRuns here{runs + f0, n};
      const size_t kmax = here.End(n - 1);
      KOLVEX_INNER_ASSERT(kmax >= KOLVEX_MIN_MATCH);
      Relax<kFloors, kEights>(model, lanes, true, here, kmax, fmincost, costs[j], costs + j,
                     length_array + j);
    }
    if (j < range.to) return j;  // at an unknown position or the room's end
  }
  return j;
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
template <typename Model, bool kDecoded, bool kFloors, bool kEights = false>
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

  KolvexPassSearch search(s, in, instart, inend, true);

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
  KolvexMatchRuns searched;
  PackedRuns packed;
  size_t from = instart;
  if constexpr (kDecoded) {
    if (const uint16_t* recruns = search.ReplayRuns()) {
      from += DecodedRoomLoop<Model, kFloors, kEights>(TableFor(s, instart, inend), recruns, in, instart, inend, model,
                              fmincost, lanes, costs, length_array);
    }
  }
  for (size_t i = from; i < inend; ++i) {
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
    const bool room = i + KOLVEX_MAX_MATCH + KOLVEX_STEP_REACH <= inend;
    if constexpr (kDecoded) {
      Relax<kFloors, kEights>(model, lanes, room, packed, kmax, fmincost, costs[j], costs + j,
                     length_array + j);
    } else {
      Relax<kFloors, kEights>(model, lanes, room, SearchedRuns{searched}, kmax, fmincost, costs[j],
                     costs + j,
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
#ifdef KOLVEX_AVX2_AT_RUN_TIME
template <typename Model, bool kDecoded, bool kFloors>
[[gnu::flatten]] KOLVEX_AVX2 double ShortestPathEights(const KolvexBlockContext* s, const unsigned char* in,
                                      size_t instart, size_t inend, const Model& model,
                                      double mincost, uint16_t* length_array) {
  return ShortestPathBody<Model, kDecoded, kFloors, true>(s, in, instart, inend, model, mincost,
                                                          length_array, 8);
}
#endif

template <typename Model, bool kDecoded, bool kFloors>
double ShortestPathWith(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                        size_t inend, const Model& model, double mincost,
                        uint16_t* length_array, unsigned lanes) {
#ifdef KOLVEX_AVX2_AT_RUN_TIME
  if (lanes == 8) {
    return ShortestPathEights<Model, kDecoded, kFloors>(s, in, instart, inend, model, mincost,
                                               length_array);
  }
#endif
  return ShortestPathBody<Model, kDecoded, kFloors>(s, in, instart, inend, model, mincost,
                                                    length_array, lanes);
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
  // Floors only where the table is: the searching passes' loop compiles
  // tighter without them.
  const bool floors = decoded && inend - instart >= kFloorsFrom;
  auto with = [&]<typename Model>(const Model& m) {
    const double mincost = MinCostWith(m);
    if constexpr (Model::kTabled) {
      if (m.floors) {
        return ShortestPathWith<Model, true, true>(s, in, instart, inend, m, mincost,
                                                   length_array, lanes);
      }
    }
    return decoded ? ShortestPathWith<Model, true, false>(s, in, instart, inend, m, mincost,
                                                          length_array, lanes)
                   : ShortestPathWith<Model, false, false>(s, in, instart, inend, m, mincost,
                                                           length_array, lanes);
  };
  if (costmodel == &KolvexStatCost) {
    return with(StatModel(static_cast<const KolvexParseStats*>(costcontext), floors));
  }
  if (costmodel == &KolvexFixedCost) return with(FixedModel(floors));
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
#ifdef KOLVEX_AVX2_AT_RUN_TIME
  if (__builtin_cpu_supports("avx2")) return 8;
#endif
#ifdef KOLVEX_SSE2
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
  KolvexPassSearch search(s, in, instart, inend, false);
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

  // Iterations often parse to counts that smooth alike, and so to the same
  // code lengths and header.
  std::unique_ptr<KolvexPriceCache> prices(new KolvexPriceCache);

  // The caller's progress moves by the block's bytes over its iterations.
  KolvexProgressWatch* watch = s->settings->watch;
  const uint64_t bytes = inend - instart;
  for (int i = 0; i < numiterations; ++i) {
    KolvexCheckProgress(watch);
    if (watch != nullptr) {
      watch->AddParsed(bytes * static_cast<uint64_t>(i + 1) / static_cast<uint64_t>(numiterations) -
                       bytes * static_cast<uint64_t>(i) / static_cast<uint64_t>(numiterations));
    }
    KolvexStoreReset(&currentstore);
    KolvexRunModel(s, in, instart, inend, &KolvexStatCost, &stats, length_array, arrays.path,
                   &currentstore);
    if (i == 0) DecodeAfterFirst(s, in, instart, inend);
    double cost =
        KolvexBlockBits(&currentstore, currentstore.size, KolvexBlockType::kDynamic, prices.get());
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
  }

  KolvexStoreReset(&currentstore);
  return bestcost;
}
