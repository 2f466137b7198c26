// The --best part driver. Besides the default encoding it refines one of its
// own: blocks are split without a count limit, re-split on their optimal
// parse and re-parsed from the statistics of the previous parse until the
// estimate stops falling, and every block picks the cheapest of several code
// length choices. The two encodings are compared in exact bits.
#include "driver/best.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "parse/blocksplitter.h"
#include "block/deflate.h"
#include "driver/best_code.h"
#include "driver/best_starts.h"
#include "driver/part_driver.h"
#include "driver/search_ahead.h"
#include "match/cache.h"
#include "match/runs_table.h"
#include "parse/squeeze.h"
#include "match/symbols.h"
#include "block/tree.h"
#include "sys/task_pool.h"
#include "base/util.h"
#include "match/workspace.h"

namespace {

// Rounds of re-splitting and re-parsing at most; most parts settle in two.
constexpr int kMaxRounds = 4;
// A part of this size or more stops its rounds after one that saved less
// than this share of its estimate: the next costs as much as the first and
// finds no more (1 MB of random digits saved 1 bit in its second round and
// nothing in its third, a tenth of its time). On the machine's binaries a
// share of 1/4000 already cost up to 23 bytes.
constexpr size_t kLargePart = size_t{1} << 16;
constexpr double kLeastRoundGain = 1.0 / 100000;
// Re-parses of a block with its own code's bit costs, at most.
constexpr int kCodeCostRounds = 3;
// Price of a symbol the block's code lacks, in the code-cost re-parse.
constexpr double kMissingSymbolBits = 15;

// A block context working in ws. A record an earlier context left there must
// not answer for this one, even if its cache got the same address.
void ContextInit(const KolvexSettings* settings, size_t begin, size_t end, KolvexWorkspace* ws,
                 KolvexBlockContext* s) {
  KolvexBlockContextInit(settings, begin, end, KolvexCacheUse::kCleared, s);
  s->ws = ws;
  KolvexRecordClear(&ws->record);
}

/*
The same with the first pass's searches made ahead, in ranges side by side
on pool's threads, as the default driver makes them for its large blocks:
the answers are those the pass would find itself, so every parse of the
context gives the same symbols, but the block's first pass no longer holds
up the part alone. ahead holds what the context borrows. A small block, or
one thread, gets ContextInit's.
*/
struct SearchedAhead {
  KolvexLongestMatches found;
  KolvexRunsTable runs;
  KolvexMatchCache cache;  // a copy of the part's, when taken from it (see PartSearch)
  SearchedAhead() = default;
  SearchedAhead(const SearchedAhead&) = delete;
  SearchedAhead& operator=(const SearchedAhead&) = delete;
  ~SearchedAhead() { KolvexCacheFree(&cache); }
};

// Searches [begin, end) ahead in ranges side by side, each with chains of
// its own, into s's uncleared cache, found and record (then ready unless
// the ranges exceed its budget); decodes their runs into runs when given.
void SearchInRanges(const unsigned char* in, size_t begin, size_t end, size_t ranges,
                    KolvexTaskPool* pool, KolvexBlockContext* s, KolvexLongestMatches* found,
                    KolvexSearchRecord* record, KolvexRunsTable* runs) {
  KolvexAheadBegin(s, in, found, record);
  KolvexVector<KolvexSearchRecord> parts(ranges);
  if (runs != nullptr) {
    runs->block_begin = begin;
    runs->block_end = end;
    runs->ranges.resize(ranges);
  }
  {
    KolvexTaskGroup group(pool);
    group.Run(ranges, [&](size_t k) {
      const size_t from = begin + (end - begin) * k / ranges;
      const size_t to = begin + (end - begin) * (k + 1) / ranges;
      KolvexWorkspace chains;  // of the range's own
      KolvexSearchAhead(s, in, from, to, &chains.chains, found, record, &parts[k]);
      if (runs != nullptr) {
        KolvexRunsDecode(s, &parts[k], from - begin, to - begin, &runs->ranges[k]);
      }
    });
    group.WaitOwn();
  }
  KolvexAheadFinish(record, &parts);
}

void ContextAhead(const KolvexSettings* settings, const unsigned char* in, size_t begin,
                  size_t end, KolvexTaskPool* pool, KolvexWorkspace* ws, SearchedAhead* ahead,
                  KolvexBlockContext* s) {
  const size_t ranges = KolvexAheadRanges(pool, end - begin);
  if (ranges == 0) {
    ContextInit(settings, begin, end, ws, s);
    return;
  }
  // Ranges searched ahead clear their own positions of the cache.
  KolvexBlockContextInit(settings, begin, end, KolvexCacheUse::kUncleared, s);
  s->ws = ws;
  KolvexSearchRecord record;
  SearchInRanges(in, begin, end, ranges, pool, s, &ahead->found, &record, &ahead->runs);
  s->found = &ahead->found;
  if (record.ready) s->runs = &ahead->runs;
  std::swap(ws->record, record);
}

/*
A refined encoding parses its blocks many times over, cut anew each round,
and each parse's first pass would search the block again, the window before
it included (on a part cut into a hundred blocks, five times the part's
bytes each round). So the part is searched once, with the part's end, and
every block takes those answers up to its tail (see KolvexAheadTail), where
its own end may change them, searching only the tail: the answers are those
the block's own search would give, so the symbols are the same. The part's
search is only read once made; each block works on a copy of its positions
of the part's cache, which its tail search and passes may change.
*/
struct Searched {
  KolvexBlockContext s;  // owns the cache
  KolvexLongestMatches found;
  KolvexSearchRecord record;  // the run table and side entries
  bool ready = false;         // whole, within the record's budget
};

/*
A tail's answers depend on the block's end alone (the tail reaches back to
a fixed distance or to the start of a run, clipped at the block's start),
and the rounds cut the part at many of the same places again: each end's
tail, from where it would start in a block reaching back to the part's
start, is searched once (its bring-up of the window before it costs more
than the tail itself) and taken by every block that ends there. They are
searched between the steps that read them, all of a step's at once.
*/
struct PartSearch : Searched {
  std::map<size_t, std::unique_ptr<Searched>> tails;  // by block end
};

void SearchPart(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                size_t inend, KolvexTaskPool* pool, PartSearch* part) {
  if (inend <= instart) return;
  KolvexBlockContextInit(settings, instart, inend, KolvexCacheUse::kUncleared, &part->s);
  const size_t ranges = std::max<size_t>(1, KolvexAheadRanges(pool, inend - instart));
  SearchInRanges(in, instart, inend, ranges, pool, &part->s, &part->found, &part->record,
                 nullptr);
  part->ready = part->record.ready;
}

// Searches the tails of the blocks ending at ends that are not searched yet,
// side by side. The part's own end has none and is never looked up, so a
// step parsing the whole part may run beside this.
void SearchTails(const KolvexSettings* settings, const unsigned char* in, PartSearch* part,
                 const KolvexVector<size_t>& ends, KolvexTaskPool* pool) {
  if (!part->ready) return;
  const size_t instart = part->s.block_begin;
  const size_t inend = part->s.block_end;
  KolvexVector<Searched*> fresh;
  for (size_t end : ends) {
    if (end <= instart || end >= inend) continue;
    std::unique_ptr<Searched>& tail = part->tails[end];
    if (tail) continue;
    tail = std::make_unique<Searched>();
    const size_t from = KolvexAheadTail(in, instart, end, inend);
    KolvexBlockContextInit(settings, from, end, KolvexCacheUse::kUncleared, &tail->s);
    fresh.push_back(tail.get());
  }
  if (fresh.empty()) return;
  // A few tasks, each with one workspace for its share of the tails: a
  // workspace of their own each would cost more in memory made and cleared
  // than their searches.
  const size_t tasks = std::min(fresh.size(), pool == nullptr ? size_t{1} : size_t{pool->size()});
  KolvexTaskGroup group(pool);
  group.Run(tasks, [&](size_t task) {
    KolvexWorkspace ws;
    for (size_t k = fresh.size() * task / tasks; k < fresh.size() * (task + 1) / tasks; ++k) {
      Searched* t = fresh[k];
      KolvexAheadBegin(&t->s, in, &t->found, &t->record);
      KolvexVector<KolvexSearchRecord> range(1);
      // A tail mostly walks: the tree pays only where the walks are long.
      KolvexSearchAhead(&t->s, in, t->s.block_begin, t->s.block_end, &ws.chains, &t->found,
                        &t->record, &range[0], KolvexTreeUse::kWhenWalksCost);
      KolvexAheadFinish(&t->record, &range);
      t->ready = t->record.ready;
    }
  });
  group.WaitOwn();
}

// The byte ends of the blocks of store starting at store_points.
KolvexVector<size_t> StoreEnds(const KolvexSymbolStore* store,
                               const KolvexVector<size_t>& store_points) {
  KolvexVector<size_t> ends;
  for (size_t k = 0; k < store_points.size(); ++k) {
    size_t begin = 0;
    size_t end = 0;
    const size_t lstart = k == 0 ? 0 : store_points[k - 1];
    if (lstart == store_points[k]) continue;
    KolvexStoreByteRange(store, lstart, store_points[k], &begin, &end);
    ends.push_back(end);
  }
  return ends;
}

// Copies n positions of cache from from on into copy from to on.
void CopyCache(const KolvexMatchCache* cache, size_t from, size_t n, KolvexMatchCache* copy,
               size_t to) {
  std::memcpy(copy->length + to, cache->length + from, n * sizeof(uint16_t));
  std::memcpy(copy->dist + to, cache->dist + from, n * sizeof(uint16_t));
  std::memcpy(copy->sublen + KOLVEX_CACHE_PACKED_BYTES * to,
              cache->sublen + KOLVEX_CACHE_PACKED_BYTES * from, n * KOLVEX_CACHE_PACKED_BYTES);
}

// A context for [begin, end) within the part: from the part's search when it
// is whole, else as ContextAhead makes it.
void BlockContext(const KolvexSettings* settings, const unsigned char* in, size_t begin,
                  size_t end, const PartSearch* part, KolvexTaskPool* pool, KolvexWorkspace* ws,
                  SearchedAhead* ahead, KolvexBlockContext* s) {
  if (part == nullptr || !part->ready || begin >= end) {
    ContextAhead(settings, in, begin, end, pool, ws, ahead, s);
    return;
  }
  const size_t wide_begin = part->s.block_begin;
  const size_t n = end - begin;
  const size_t tail = KolvexAheadTail(in, begin, end, part->s.block_end);
  const Searched* searched_tail = nullptr;
  if (tail < end) {
    auto found_tail = part->tails.find(end);
    if (found_tail != part->tails.end() && found_tail->second->ready) {
      searched_tail = found_tail->second.get();
    }
  }
  KolvexCacheInit(n, &ahead->cache, false);
  CopyCache(part->s.lmc, begin - wide_begin, (searched_tail ? tail : end) - begin, &ahead->cache,
            0);
  if (searched_tail) {
    CopyCache(searched_tail->s.lmc, tail - searched_tail->s.block_begin, end - tail,
              &ahead->cache, tail - begin);
  }
  KolvexBlockContextInit(settings, begin, end, KolvexCacheUse::kNone, s);
  s->lmc = new (std::nothrow) KolvexMatchCache;
  if (!s->lmc) KolvexOutOfMemory(sizeof(KolvexMatchCache));
  KolvexCacheView(&ahead->cache, 0, s->lmc);
  s->ws = ws;
  KolvexSearchRecord record;
  KolvexAheadBegin(s, in, &ahead->found, &record);
  KolvexVector<KolvexSearchRecord> ranges(2);
  ahead->runs.block_begin = begin;
  ahead->runs.block_end = end;
  ahead->runs.ranges.resize(2);
  KolvexAheadTake(s, wide_begin, part->found, part->record, part->record, begin, tail,
                  &ahead->found, &record, &ranges[0]);
  if (searched_tail) {
    KolvexAheadTake(s, searched_tail->s.block_begin, searched_tail->found, searched_tail->record,
                    searched_tail->record, tail, end, &ahead->found, &record, &ranges[1]);
  } else {
    KolvexSearchAhead(s, in, tail, end, &ws->chains, &ahead->found, &record, &ranges[1],
                      KolvexTreeUse::kWhenWalksCost);
  }
  KolvexRunsDecode(s, &ranges[0], 0, tail - begin, &ahead->runs.ranges[0]);
  KolvexRunsDecode(s, &ranges[1], tail - begin, n, &ahead->runs.ranges[1]);
  KolvexAheadFinish(&record, &ranges);
  s->found = &ahead->found;
  if (record.ready) s->runs = &ahead->runs;
  std::swap(ws->record, record);
}

// Dynamic code lengths for a block: with and without the run smoothing of
// either alphabet, under several length limits, whichever gives the
// smallest header plus data. The default choice comes first and wins ties.
struct DynamicCode {
  unsigned ll[KOLVEX_LL_SYMBOLS];
  unsigned d[KOLVEX_D_SYMBOLS];
  size_t bits;  // header, data and the three block header bits
};

// Length limits tried for the literal/length code, the usual 15 first: a
// lower limit costs data bits but can save more in the header of a small
// block, whose code-length alphabet then needs fewer and shorter codes. 9
// bits still leave room for all 288 symbols.
constexpr int kLengthLimits[] = {15, 12, 11, 10, 9};

void ChooseDynamicCode(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                       DynamicCode* code) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  ll_counts[256] = 1;
  bool first = true;
  for (int variant = 0; variant < 4; ++variant) {
    size_t ll[KOLVEX_LL_SYMBOLS];
    size_t d[KOLVEX_D_SYMBOLS];
    std::memcpy(ll, ll_counts, sizeof(ll));
    std::memcpy(d, d_counts, sizeof(d));
    if (!(variant & 1)) KolvexSmoothCountsForRuns(ll, KOLVEX_LL_SYMBOLS);
    if (!(variant & 2)) KolvexSmoothCountsForRuns(d, KOLVEX_D_SYMBOLS);
    DynamicCode trial;
    KolvexCodeLengthsFromCounts(d, KOLVEX_D_SYMBOLS, 15, trial.d);
    KolvexEnsureTwoDistanceCodes(trial.d);
    unsigned longest = 16;  // of the code under the last limit
    for (int limit : kLengthLimits) {
      // A code under a higher limit that keeps to this one is also the best
      // under it.
      if (longest <= static_cast<unsigned>(limit)) continue;
      KolvexCodeLengthsFromCounts(ll, KOLVEX_LL_SYMBOLS, limit, trial.ll);
      longest = *std::max_element(trial.ll, trial.ll + KOLVEX_LL_SYMBOLS);
      KolvexRunCodes codes;
      trial.bits = KolvexBestDynamicHeader(trial.ll, trial.d, &codes) +
                   KolvexSymbolBits(trial.ll, trial.d, store, lstart, lend) + 3;
      if (first || trial.bits < code->bits) *code = trial;
      first = false;
    }
  }
}

// Estimate of one block for the refinement: stored, fixed or dynamic; ll
// and d, where given, get the dynamic code's lengths.
double CodeAndEstimate(const KolvexSymbolStore* store, size_t lstart, size_t lend, unsigned* ll,
                       unsigned* d) {
  DynamicCode code;
  ChooseDynamicCode(store, lstart, lend, &code);
  if (ll != nullptr) {
    std::memcpy(ll, code.ll, sizeof(code.ll));
    std::memcpy(d, code.d, sizeof(code.d));
  }
  if (lstart == lend) return 10;
  double best = static_cast<double>(code.bits);
  double stored = KolvexStoredBits(store, lstart, lend);
  if (stored < best) best = stored;
  double fixed = KolvexFixedBlockBits(store, lstart, lend);
  if (fixed < best) best = fixed;
  return best;
}

double BlockEstimate(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  if (lstart == lend) return 10;
  return CodeAndEstimate(store, lstart, lend, nullptr, nullptr);
}

constexpr KolvexBlockCoder kCoder = {CodeAndEstimate};

double PlanEstimate(const KolvexSymbolStore* store, const KolvexVector<size_t>& points) {
  return KolvexCutStoreBits(store, points, BlockEstimate);
}

// Writes one block as the cheapest of stored, fixed (on this parse or on a
// parse made for the fixed code) and dynamic with the chosen lengths; true
// when it was written stored.
bool WriteBestBlock(const KolvexSettings* settings, bool final, const KolvexSymbolStore* store,
                    size_t lstart, size_t lend, const PartSearch* part, KolvexTaskPool* pool,
                    KolvexWorkspace* ws, KolvexBitWriter* out) {
  if (lstart == lend) {
    KolvexWriteBlockAuto(settings, final, store, lstart, lend, out);
    return false;
  }
  size_t begin = 0;
  size_t end = 0;
  KolvexStoreByteRange(store, lstart, lend, &begin, &end);

  DynamicCode code;
  ChooseDynamicCode(store, lstart, lend, &code);
  {
    size_t ll_counts[KOLVEX_LL_SYMBOLS];
    size_t d_counts[KOLVEX_D_SYMBOLS];
    KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
    ll_counts[256] = 1;
    code.bits -= KolvexTradeCodeForHeader(ll_counts, d_counts, code.ll, code.d);
  }
  double dyncost = static_cast<double>(code.bits);
  double storedcost = KolvexStoredBits(store, lstart, lend);
  double fixedcost = KolvexFixedBlockBits(store, lstart, lend);

  KolvexSymbolStore fixedstore;
  KolvexStoreInit(store->data, &fixedstore);
  SearchedAhead ahead;
  KolvexBlockContext s;
  BlockContext(settings, store->data, begin, end, part, pool, ws, &ahead, &s);
  KolvexFixedCostParse(&s, store->data, begin, end, &fixedstore);
  KolvexBlockContextFree(&s);
  double refixedcost = KolvexBlockBits(&fixedstore, fixedstore.size, KolvexBlockType::kFixed);

  unsigned fixed_ll[KOLVEX_LL_SYMBOLS];
  unsigned fixed_d[KOLVEX_D_SYMBOLS];
  KolvexFixedCodeLengths(fixed_ll, fixed_d);
  const bool stored = storedcost < dyncost && storedcost < fixedcost && storedcost < refixedcost;
  if (stored) {
    KolvexWriteStoredBlocks(final, store->data, begin, end, out);
  } else if (dyncost <= fixedcost && dyncost <= refixedcost) {
    KolvexWriteLZ77BlockWith(settings, KolvexBlockType::kDynamic, final, code.ll, code.d, store,
                             lstart, lend, out);
  } else if (refixedcost < fixedcost) {
    KolvexWriteLZ77BlockWith(settings, KolvexBlockType::kFixed, final, fixed_ll, fixed_d,
                             &fixedstore, 0, fixedstore.size, out);
  } else {
    KolvexWriteLZ77BlockWith(settings, KolvexBlockType::kFixed, final, fixed_ll, fixed_d, store,
                             lstart, lend, out);
  }
  KolvexStoreFree(&fixedstore);
  return stored;
}

// Starting statistics for re-parsing [begin, end) from an earlier parse of
// the part: the symbols of that parse which start inside the range.
void StatsFromRange(const KolvexSymbolStore* store, size_t begin, size_t end,
                    KolvexParseStats* stats) {
  std::memset(stats, 0, sizeof(*stats));
  auto first = std::lower_bound(store->pos.begin(), store->pos.begin() + store->size, begin);
  auto last = std::lower_bound(first, store->pos.begin() + store->size, end);
  size_t lstart = static_cast<size_t>(first - store->pos.begin());
  size_t lend = static_cast<size_t>(last - store->pos.begin());
  if (lstart < lend) KolvexStoreHistogram(store, lstart, lend, stats->ll_freqs, stats->d_freqs);
  KolvexStatsToCosts(stats);
}

// Runs body(k) for k in [0, n) on the pool, the largest (size(k)) first,
// and appends the block stores it fills to combined in order, with the
// block starts in store_points. The caller takes only these blocks while it
// waits: a long task of another group taken up meanwhile (the whole part's
// parse beside the rounds) would hold up the rounds, which are the part's
// longest path.
template <typename Body, typename Size>
void BlocksOnPool(KolvexTaskPool* pool, size_t n, const unsigned char* in, Body body, Size size,
                  KolvexSymbolStore* combined, KolvexVector<size_t>* store_points) {
  KolvexVector<KolvexSymbolStore> stores(n);
  {
    KolvexTaskGroup group(pool);
    for (size_t k = 0; k < n; ++k) {
      group.Run([&body, &stores, in, k] {
        KolvexStoreInit(in, &stores[k]);
        body(k, &stores[k]);
      }, size(k));
    }
    group.WaitOwn();
  }
  KolvexStoreInit(in, combined);
  store_points->clear();
  for (size_t k = 0; k < n; ++k) {
    KolvexStoreAppendAll(&stores[k], combined);
    if (k + 1 < n) store_points->push_back(combined->size);
    KolvexStoreFree(&stores[k]);
  }
}

// Optimal parse of every block between the byte points, into one store with
// its block starts in store_points: from a greedy parse with more iterations
// than the default, or from the statistics of a previous parse of the part.
// (Parsing the re-split blocks from a greedy parse as well saves a few bytes
// per 100 KB for a third more time.)
void ParseBlocks(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                 size_t inend, const KolvexVector<size_t>& byte_points,
                 const KolvexSymbolStore* previous, int variant, PartSearch* part,
                 KolvexTaskPool* pool, KolvexSymbolStore* combined,
                 KolvexVector<size_t>* store_points) {
  const size_t npoints = byte_points.size();
  auto parse = [&](size_t i, KolvexSymbolStore* store) {
    size_t start = i == 0 ? instart : byte_points[i - 1];
    size_t end = i == npoints ? inend : byte_points[i];
    KolvexWorkspace ws;
    SearchedAhead ahead;
    KolvexBlockContext s;
    BlockContext(settings, in, start, end, part, pool, &ws, &ahead, &s);
    if (previous == nullptr) {
      const int iterations =
          KolvexFirstParseIterations(settings->iterations, inend - instart, variant);
      if (variant == 0) {
        KolvexOptimalParse(&s, in, start, end, iterations, store);
      } else {
        KolvexVariantParse(&s, in, start, end, iterations, variant, store);
      }
    } else {
      KolvexParseStats stats;
      StatsFromRange(previous, start, end, &stats);
      KolvexOptimalParseFrom(&s, in, start, end, settings->iterations, stats, KolvexRng{1, 2},
                             store);
    }
    KolvexBlockContextFree(&s);
  };
  auto size = [&](size_t i) {
    return (i == npoints ? inend : byte_points[i]) - (i == 0 ? instart : byte_points[i - 1]);
  };
  SearchTails(settings, in, part, byte_points, pool);
  BlocksOnPool(pool, npoints + 1, in, parse, size, combined, store_points);
}

// Parses each block again with the bit costs of the code it would be
// written with, which the entropy model only approximates, as long as that
// makes the block cheaper. A symbol the code lacks is priced as a longest
// code: using it grows the header too.
void ReparseWithCodeCosts(const KolvexSettings* settings, const unsigned char* in,
                          PartSearch* part, KolvexTaskPool* pool,
                          KolvexSymbolStore* combined, KolvexVector<size_t>* store_points) {
  const KolvexVector<size_t>& points = *store_points;
  const size_t nblocks = points.size() + 1;
  auto reparse = [&](size_t k, KolvexSymbolStore* block) {
    size_t lstart = k == 0 ? 0 : points[k - 1];
    size_t lend = k + 1 == nblocks ? combined->size : points[k];
    for (size_t i = lstart; i < lend; ++i) {
      KolvexStoreAdd(combined->litlens[i], combined->dists[i], combined->pos[i], block);
    }
    if (block->size == 0) return;
    size_t begin = 0;
    size_t end = 0;
    KolvexStoreByteRange(block, 0, block->size, &begin, &end);
    KolvexWorkspace ws;
    SearchedAhead ahead;
    KolvexBlockContext s;
    BlockContext(settings, in, begin, end, part, pool, &ws, &ahead, &s);
    KolvexVector<uint16_t> lengths(end - begin + 1);
    KolvexVector<uint16_t> path;
    double cost = BlockEstimate(block, 0, block->size);
    KolvexLiteralCodeStarts(&s, in, begin, end, kCoder, lengths.data(), &path, block, &cost);
    for (int round = 0; round < kCodeCostRounds; ++round) {
      DynamicCode code;
      ChooseDynamicCode(block, 0, block->size, &code);
      KolvexParseStats stats;
      for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) {
        stats.ll_costs[i] = code.ll[i] ? code.ll[i] : kMissingSymbolBits;
      }
      for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) {
        stats.d_costs[i] = code.d[i] ? code.d[i] : kMissingSymbolBits;
      }
      KolvexSymbolStore trial;
      KolvexStoreInit(in, &trial);
      KolvexRunModel(&s, in, begin, end, &KolvexStatCost, &stats, lengths.data(), &path, &trial);
      double trialcost = BlockEstimate(&trial, 0, trial.size);
      bool better = trialcost < cost;
      if (better) {
        std::swap(*block, trial);
        cost = trialcost;
      }
      KolvexStoreFree(&trial);
      if (!better) break;
    }
    KolvexBlockContextFree(&s);
  };
  SearchTails(settings, in, part, StoreEnds(combined, points), pool);
  KolvexSymbolStore result;
  KolvexVector<size_t> result_points;
  auto size = [&](size_t k) {
    return (k + 1 == nblocks ? combined->size : points[k]) - (k == 0 ? 0 : points[k - 1]);
  };
  BlocksOnPool(pool, nblocks, in, reparse, size, &result, &result_points);
  std::swap(*combined, result);
  store_points->swap(result_points);
  KolvexStoreFree(&result);
}

void StorePointsToBytes(const KolvexSymbolStore* store, const KolvexVector<size_t>& store_points,
                        KolvexVector<size_t>* byte_points) {
  byte_points->clear();
  for (size_t p : store_points) byte_points->push_back(store->pos[p]);
}

// The refined encoding of the part, its blocks written ahead; variant 0
// starts from the default's first parse, others as KolvexVariantParse does.
void EncodeRefined(const KolvexSettings* settings, bool final, const unsigned char* in,
                   size_t instart, size_t inend, int variant, KolvexTaskPool* pool,
                   KolvexWrittenPart* out) {
  PartSearch part;
  SearchPart(settings, in, instart, inend, pool, &part);
  KolvexVector<size_t> byte_points;
  if (settings->split_blocks && part.ready) {
    // The greedy parse of the split walks no chains with the part's answers.
    KolvexWorkspace ws;
    part.s.found = &part.found;
    part.s.ws = &ws;
    KolvexSymbolStore greedy;
    KolvexStoreInit(in, &greedy);
    KolvexGreedyParse(&part.s, in, instart, inend, &greedy);
    KolvexSplitParsed(settings, &greedy, 0, &byte_points);
    KolvexStoreFree(&greedy);
    part.s.found = nullptr;
    part.s.ws = nullptr;
  } else if (settings->split_blocks) {
    KolvexSplitInput(settings, in, instart, inend, 0, &byte_points);
  }

  // The whole part as one block (see below) needs nothing of the rounds, so
  // on several threads it is parsed beside them: a part that is mostly one
  // large block would otherwise parse it twice in a row.
  KolvexSymbolStore whole;
  KolvexStoreInit(in, &whole);
  KolvexVector<size_t> no_points;
  auto parse_whole = [&] {
    const KolvexVector<size_t> no_cuts;
    ParseBlocks(settings, in, instart, inend, no_cuts, nullptr, variant, &part, pool, &whole,
                &no_points);
    ReparseWithCodeCosts(settings, in, &part, pool, &whole, &no_points);
  };
  KolvexTaskGroup beside(pool);
  const bool whole_beside = pool != nullptr && pool->size() > 1 && !byte_points.empty();
  if (whole_beside) beside.Run(parse_whole);

  KolvexSymbolStore best;
  KolvexStoreInit(in, &best);
  KolvexVector<size_t> best_points;
  ParseBlocks(settings, in, instart, inend, byte_points, nullptr, variant, &part, pool, &best,
              &best_points);
  double best_cost = PlanEstimate(&best, best_points);

  for (int round = 0; settings->split_blocks && round < kMaxRounds; ++round) {
    const double before = best_cost;
    bool improved = false;
    // Cut the parse anew where it is cheapest as it stands.
    KolvexVector<size_t> resplit;
    KolvexSplitStore(settings, &best, 0, &resplit);
    double resplit_cost = PlanEstimate(&best, resplit);
    if (resplit_cost < best_cost) {
      best_points.swap(resplit);
      best_cost = resplit_cost;
      improved = true;
    }
    // Parse the blocks of the current cut again, from the current parse.
    StorePointsToBytes(&best, best_points, &byte_points);
    KolvexSymbolStore reparsed;
    KolvexStoreInit(in, &reparsed);
    KolvexVector<size_t> reparsed_points;
    ParseBlocks(settings, in, instart, inend, byte_points, &best, variant, &part, pool,
                &reparsed, &reparsed_points);
    double reparsed_cost = PlanEstimate(&reparsed, reparsed_points);
    if (reparsed_cost < best_cost) {
      std::swap(best, reparsed);
      best_points.swap(reparsed_points);
      best_cost = reparsed_cost;
      improved = true;
    }
    KolvexStoreFree(&reparsed);
    if (!improved) break;
    if (inend - instart >= kLargePart && before - best_cost < before * kLeastRoundGain) break;
  }

  ReparseWithCodeCosts(settings, in, &part, pool, &best, &best_points);
  // The whole part as one block, parsed afresh and re-parsed alike: where
  // the data looks the same throughout, a split only pays for its headers,
  // which the estimates before the re-parse cannot see. (The blocks' parses
  // joined are a poorer start: on fixed records 0.1 % larger.)
  if (whole_beside) {
    beside.Wait();
  } else if (!best_points.empty()) {
    parse_whole();
  }
  if (!best_points.empty() && PlanEstimate(&whole, no_points) < PlanEstimate(&best, best_points)) {
    std::swap(best, whole);
    best_points.clear();
  }
  KolvexStoreFree(&whole);

  // Each block is written on its own from bit 0, after a parse for the
  // fixed code of its own: the blocks are written side by side, the largest
  // first.
  SearchTails(settings, in, &part, StoreEnds(&best, best_points), pool);
  const size_t nblocks = best_points.size() + 1;
  out->blocks = KolvexVector<KolvexWrittenBlock>(nblocks);
  {
    KolvexTaskGroup group(pool);
    for (size_t k = 0; k < nblocks; ++k) {
      const size_t lstart = k == 0 ? 0 : best_points[k - 1];
      const size_t lend = k + 1 == nblocks ? best.size : best_points[k];
      const bool last = k + 1 == nblocks && final;
      KolvexWrittenBlock* block = &out->blocks[k];
      group.Run([settings, last, &best, lstart, lend, &part, pool, block] {
        KolvexWorkspace ws;
        block->stored =
            WriteBestBlock(settings, last, &best, lstart, lend, &part, pool, &ws, &block->bits);
      }, lend - lstart);
    }
    group.Wait();
  }
  KolvexStoreFree(&best);
}

// A part's encodings, each written ahead of its turn: the default's, then
// the refined ones by start.
struct BestWritten {
  KolvexVector<KolvexWrittenPart> encodings;
};

// side_by_side as for KolvexEncodePartAhead.
void EncodeAhead(const KolvexSettings* settings, bool final, const unsigned char* in,
                 size_t instart, size_t inend, KolvexTaskPool* pool, bool side_by_side,
                 BestWritten* written) {
  KolvexSettings quiet = *settings;
  quiet.verbose = 0;
  quiet.verbose_iterations = 0;
  const int variants = KolvexRefinedVariants(inend - instart, settings->best_starts);
  written->encodings = KolvexVector<KolvexWrittenPart>(1 + static_cast<size_t>(variants));
  KolvexTaskGroup group(pool);
  group.Run([&] {
    KolvexEncodePartAhead(&quiet, final, in, instart, inend, pool, side_by_side,
                          &written->encodings[0]);
  });
  for (int v = 0; v < variants; ++v) {
    group.Run([&, v] {
      EncodeRefined(&quiet, final, in, instart, inend, v, pool, &written->encodings[1 + v]);
    });
  }
  group.Wait();
}

// Every encoding continues the stream where it stands (a stored block's
// padding depends on it); the smallest joins it, the earliest of those that
// tie.
void PlaceBest(const KolvexSettings* settings, const BestWritten& written, KolvexBitWriter* out,
               KolvexReportLines* report) {
  KolvexSettings quiet = *settings;
  quiet.verbose = 0;
  quiet.verbose_iterations = 0;
  std::vector<KolvexBitWriter> encodings(written.encodings.size());
  for (size_t i = 0; i < encodings.size(); ++i) {
    encodings[i].StartAt(out->bit_position());
    KolvexPlaceWritten(&quiet, written.encodings[i], &encodings[i], nullptr);
  }
  size_t chosen = 0;
  for (size_t i = 1; i < encodings.size(); ++i) {
    if (encodings[i].bits() < encodings[chosen].bits()) chosen = i;
  }
  if (settings->verbose) {
    size_t refined = 1;
    for (size_t i = 2; i < encodings.size(); ++i) {
      if (encodings[i].bits() < encodings[refined].bits()) refined = i;
    }
    KolvexReport(report, "Best of part: default %lu bits, refined %lu bits (start %d of %d)\n",
                 static_cast<unsigned long>(encodings[0].bits()),
                 static_cast<unsigned long>(encodings[refined].bits()),
                 static_cast<int>(refined), static_cast<int>(encodings.size() - 1));
  }
  out->Join(encodings[chosen]);
}

}  // namespace

void KolvexBestEncodePart(const KolvexSettings* settings, bool final, const unsigned char* in,
                          size_t instart, size_t inend, KolvexBitWriter* out, KolvexTaskPool* pool,
                          KolvexReportLines* report) {
  BestWritten written;
  EncodeAhead(settings, final, in, instart, inend, pool, false, &written);
  PlaceBest(settings, written, out, report);
}

/*
Parts side by side, each with its encodings side by side within it, placed
in order as KolvexEncodeParts places them. Their default encodings share one
workspace per thread, as the parts of the default driver do; the refined
ones work in memory of their own.
*/
void KolvexBestEncodeParts(const KolvexSettings* settings, const unsigned char* in,
                           size_t insize, KolvexBitWriter* out, KolvexTaskPool* pool,
                           KolvexReportLines* report) {
  const size_t nparts = KolvexPartCount(insize);
  const bool side_by_side = pool != nullptr && pool->size() > 1 && nparts > 1;
  KolvexSettings shared = *settings;
  std::unique_ptr<KolvexEngineMemory> memory;
  if (side_by_side && shared.memory == nullptr) {
    memory = std::make_unique<KolvexEngineMemory>(pool->size());
    shared.memory = memory.get();
  }
  KolvexVector<BestWritten> written(nparts);
  KolvexRunInOrder(
      side_by_side ? pool : nullptr, nparts, KOLVEX_PARTS_IN_FLIGHT,
      [&](size_t p) {
        EncodeAhead(&shared, p + 1 == nparts, in, KolvexPartStart(p), KolvexPartEnd(p, insize),
                    pool, side_by_side, &written[p]);
      },
      [&](size_t p) {
        PlaceBest(settings, written[p], out, report);
        written[p] = BestWritten();
        return true;
      });
}

/*
Each part holds its own input buffer while its encodings run as one task;
their default encodings share one workspace per thread, as the parts of a
whole input do. A part placed gives its memory back at once.
*/
struct KolvexBestPartsAhead::Impl {
  struct Part {
    KolvexVector<unsigned char> in;
    size_t instart = 0;
    size_t inend = 0;
    bool final = false;
    BestWritten written;
    std::atomic<bool> done{false};
    // Last, so that it is waited for before the rest goes.
    std::unique_ptr<KolvexTaskGroup> group;
  };

  Impl(const KolvexSettings* s, KolvexTaskPool* p) : settings(s), shared(*s), pool(p) {
    if (shared.memory == nullptr) {
      memory = std::make_unique<KolvexEngineMemory>(pool->size());
      shared.memory = memory.get();
    }
  }

  const KolvexSettings* settings;
  KolvexSettings shared;
  KolvexTaskPool* pool;
  std::unique_ptr<KolvexEngineMemory> memory;
  // After the memory, so that the parts in progress end first.
  KolvexPartsInOrder<Part> parts;
};

KolvexBestPartsAhead::KolvexBestPartsAhead(const KolvexSettings* settings, KolvexTaskPool* pool)
    : impl_(std::make_unique<Impl>(settings, pool)) {
  KOLVEX_ASSERT(pool != nullptr && pool->size() > 1);
}

KolvexBestPartsAhead::~KolvexBestPartsAhead() = default;

size_t KolvexBestPartsAhead::pending() const { return impl_->parts.size(); }

void KolvexBestPartsAhead::Start(bool final, KolvexVector<unsigned char>* in, size_t instart,
                                 size_t inend) {
  Impl& m = *impl_;
  auto part = std::make_unique<Impl::Part>();
  Impl::Part* p = part.get();
  p->in.swap(*in);
  p->instart = instart;
  p->inend = inend;
  p->final = final;
  const KolvexSettings* shared = &m.shared;
  KolvexTaskPool* pool = m.pool;
  m.parts.Start(std::move(part), pool, [shared, pool](Impl::Part* q) {
    EncodeAhead(shared, q->final, q->in.data(), q->instart, q->inend, pool, true, &q->written);
  });
}

bool KolvexBestPartsAhead::OldestDone() const { return impl_->parts.OldestDone(); }

void KolvexBestPartsAhead::PlaceOldest(KolvexBitWriter* out, KolvexReportLines* report,
                                       size_t* inbytes, bool* final) {
  Impl& m = *impl_;
  std::unique_ptr<Impl::Part> part = m.parts.TakeOldest();
  PlaceBest(m.settings, part->written, out, report);
  *inbytes = part->inend - part->instart;
  *final = part->final;
}
