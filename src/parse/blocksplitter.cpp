// Block splitter: cuts a parse recursively where two separately coded blocks
// are estimated to be cheapest, as long as a cut pays off.
#include "parse/blocksplitter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "block/deflate.h"
#include "base/util.h"

namespace {

// Ranges shorter than this many symbols are never cut: the header of an extra
// block would cost more than separate codes could save.
constexpr size_t kMinRangeSymbols = 10;

// From this many candidate cut positions on, the minimum is searched by
// sampling instead of pricing every position.
constexpr size_t kFullScanLimit = 1024;

// Samples per pass of the sampling search; each pass narrows the range to the
// two sampling steps around the best sample.
constexpr int kSamples = 9;

// Batches of fewer cuts are priced one after the other even with a runner:
// handing them out costs more than it saves.
constexpr size_t kCutsPerBatch = 64;
// Ranges priced by one job of a batch.
constexpr size_t kRangesPerJob = 8;

// The input positions at which the symbols at the given store indexes start.
void BytePositions(const KolvexSymbolStore* store, const KolvexVector<size_t>& indexes,
                   KolvexVector<size_t>* positions) {
  for (size_t i : indexes) {
    KOLVEX_ASSERT(i < store->size);
    positions->push_back(store->pos[i]);
  }
}

}  // namespace

void KolvexRangePricesInit(size_t storesize, KolvexRangePrices* prices) {
  // No range has its other end at the store's size plus one.
  const KolvexRangePrices::Entry none{storesize + 1, 0};
  prices->by_start.assign(storesize + 1, none);
  prices->by_end.assign(storesize + 1, none);
}

double KolvexRangePrice(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                        KolvexRangePrices* prices, KolvexPriceCache* cache) {
  if (!prices) return KolvexAutoBlockBits(store, lstart, lend, cache);
  KolvexRangePrices::Entry& at_start = prices->by_start[lstart];
  KolvexRangePrices::Entry& at_end = prices->by_end[lend];
  if (at_start.other_end == lend) return at_start.price;
  if (at_end.other_end == lstart) return at_end.price;
  double price = KolvexAutoBlockBits(store, lstart, lend, cache);
  at_start = KolvexRangePrices::Entry{lend, price};
  at_end = KolvexRangePrices::Entry{lstart, price};
  return price;
}

double KolvexCutCost(const KolvexSymbolStore* store, size_t lstart, size_t lend, size_t i,
                     KolvexRangePrices* prices, KolvexPriceCache* cache) {
  return KolvexRangePrice(store, lstart, i, prices, cache) +
         KolvexRangePrice(store, i, lend, prices, cache);
}

namespace {

/*
The costs of cutting [lstart, lend) at each of the n cuts, as KolvexCutCost
gives them one after the other. With a runner the prices missing from the
memo are computed side by side: the lookups and the memo's writes are first
made in the sequential order, each miss holding its job's number (as a
negative price, which no range has) in place of its price, so that the batch
finds and evicts exactly what the sequential loop would; then the jobs run,
and the memo's writes are repeated in order with the prices.
*/
void CutCosts(const KolvexSymbolStore* store, size_t lstart, size_t lend, const size_t* cuts,
              size_t n, KolvexRangePrices* prices, KolvexJobRunner* runner,
              KolvexPriceCache* cache, double* costs) {
  if (!runner || n < kCutsPerBatch) {
    for (size_t j = 0; j < n; ++j) {
      costs[j] = KolvexCutCost(store, lstart, lend, cuts[j], prices, cache);
    }
    return;
  }
  struct Range {
    size_t lstart;
    size_t lend;
  };
  constexpr size_t kKnown = SIZE_MAX;
  KolvexVector<Range> missing;
  KolvexVector<double> known(2 * n);
  KolvexVector<size_t> job(2 * n, kKnown);
  for (size_t r = 0; r < 2 * n; ++r) {
    const size_t cut = cuts[r / 2];
    const Range range = r % 2 == 0 ? Range{lstart, cut} : Range{cut, lend};
    const KolvexRangePrices::Entry* hit = nullptr;
    if (prices) {
      KolvexRangePrices::Entry& at_start = prices->by_start[range.lstart];
      KolvexRangePrices::Entry& at_end = prices->by_end[range.lend];
      if (at_start.other_end == range.lend) {
        hit = &at_start;
      } else if (at_end.other_end == range.lstart) {
        hit = &at_end;
      } else {
        const double mark = -1.0 - static_cast<double>(missing.size());
        at_start = KolvexRangePrices::Entry{range.lend, mark};
        at_end = KolvexRangePrices::Entry{range.lstart, mark};
      }
    }
    if (hit && hit->price >= 0) {
      known[r] = hit->price;
    } else if (hit) {
      job[r] = static_cast<size_t>(-1.0 - hit->price);
    } else {
      job[r] = missing.size();
      missing.push_back(range);
    }
  }
  // Neighbouring ranges share a job, and so a cache.
  KolvexVector<double> computed(missing.size());
  const size_t jobs = (missing.size() + kRangesPerJob - 1) / kRangesPerJob;
  runner->RunAll(jobs, [&](size_t job) {
    KolvexPriceCache own;
    const size_t end = std::min(missing.size(), (job + 1) * kRangesPerJob);
    for (size_t k = job * kRangesPerJob; k < end; ++k) {
      computed[k] = KolvexAutoBlockBits(store, missing[k].lstart, missing[k].lend, &own);
    }
  });
  if (prices) {
    for (size_t k = 0; k < missing.size(); ++k) {
      prices->by_start[missing[k].lstart] = KolvexRangePrices::Entry{missing[k].lend, computed[k]};
      prices->by_end[missing[k].lend] = KolvexRangePrices::Entry{missing[k].lstart, computed[k]};
    }
  }
  for (size_t r = 0; r < 2 * n; ++r) {
    if (job[r] != kKnown) known[r] = computed[job[r]];
  }
  for (size_t j = 0; j < n; ++j) costs[j] = known[2 * j] + known[2 * j + 1];
}

}  // namespace

/*
Every candidate costs two block estimates, so long ranges are not scanned:
nine evenly spaced samples are priced and the range narrowed around the best,
until the range is small or the best sample stops improving.
*/
size_t KolvexFindSplitMinimum(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              double* smallest, KolvexRangePrices* prices,
                              KolvexJobRunner* runner, KolvexPriceCache* cache) {
  size_t start = lstart + 1;
  size_t end = lend;
  std::unique_ptr<KolvexPriceCache> own;
  if (!cache) {
    own.reset(new KolvexPriceCache);  // its tables are set before they are read
    cache = own.get();
  }
  if (end - start < kFullScanLimit) {
    KolvexPriceCacheFixed(store, lstart, lend, cache);
    size_t cuts[kFullScanLimit];
    double costs[kFullScanLimit];
    const size_t n = end - start;
    for (size_t j = 0; j < n; ++j) cuts[j] = start + j;
    CutCosts(store, lstart, lend, cuts, n, prices, runner, cache, costs);
    double best = KOLVEX_LARGE_FLOAT;
    size_t result = start;
    for (size_t j = 0; j < n; ++j) {
      if (costs[j] < best) {
        best = costs[j];
        result = cuts[j];
      }
    }
    *smallest = best;
    return result;
  }

  size_t p[kSamples];
  double vp[kSamples];
  double lastbest = KOLVEX_LARGE_FLOAT;
  size_t pos = start;
  do {
    size_t step = (end - start) / (kSamples + 1);
    for (int j = 0; j < kSamples; ++j) p[j] = start + (j + 1) * step;
    CutCosts(store, lstart, lend, p, kSamples, prices, runner, cache, vp);
    int best = 0;
    for (int j = 1; j < kSamples; ++j) {
      if (vp[j] < vp[best]) best = j;
    }
    if (vp[best] > lastbest) break;
    if (best > 0) start = p[best - 1];
    if (best < kSamples - 1) end = p[best + 1];
    pos = p[best];
    lastbest = vp[best];
  } while (end - start > kSamples);
  *smallest = lastbest;
  return pos;
}

void KolvexInsertSplitPoint(size_t value, KolvexVector<size_t>* splitpoints) {
  splitpoints->push_back(value);
  size_t n = splitpoints->size() - 1;
  for (size_t i = 0; i < n; ++i) {
    if ((*splitpoints)[i] > value) {
      for (size_t k = n; k > i; --k) (*splitpoints)[k] = (*splitpoints)[k - 1];
      (*splitpoints)[i] = value;
      break;
    }
  }
}

bool KolvexLargestOpenRange(size_t storesize, const unsigned char* finished,
                            const KolvexVector<size_t>& splitpoints, size_t* lstart, size_t* lend) {
  const size_t npoints = splitpoints.size();
  size_t longest = 0;
  bool found = false;
  for (size_t i = 0; i <= npoints; ++i) {
    size_t start = i == 0 ? 0 : splitpoints[i - 1];
    size_t end = i == npoints ? storesize : splitpoints[i];
    if (!finished[start] && end - start > longest) {
      *lstart = start;
      *lend = end;
      found = true;
      longest = end - start;
    }
  }
  return found;
}

// Offsets are counted from the first byte the store covers.
void KolvexListSplitPoints(const KolvexSymbolStore* store,
                           const KolvexVector<size_t>& splitpoints, KolvexReportLines* report) {
  KolvexVector<size_t> offsets;
  BytePositions(store, splitpoints, &offsets);
  for (size_t& v : offsets) v -= store->pos[0];

  std::string line = "block split points: ";
  for (size_t v : offsets) line += std::to_string(static_cast<int>(v)) + " ";
  line += "(hex:";
  char hex[16];
  for (size_t v : offsets) {
    std::snprintf(hex, sizeof(hex), " %x", static_cast<unsigned>(v));
    line += hex;
  }
  line += ")\n";
  KolvexReportText(report, line);
}

namespace {

// The cheapest cut of an open range and the price of the whole range.
struct RangeCut {
  size_t lstart;
  size_t lend;
  size_t llpos = 0;
  double splitcost = 0;
  double origcost = 0;
};

// The whole range is one symbol from the last range the scan priced from
// its start.
void FindCut(const KolvexSymbolStore* store, KolvexRangePrices* prices, KolvexJobRunner* runner,
             RangeCut* cut) {
  std::unique_ptr<KolvexPriceCache> cache(new KolvexPriceCache);
  cut->llpos = KolvexFindSplitMinimum(store, cut->lstart, cut->lend, &cut->splitcost, prices,
                                      runner, cache.get());
  cut->origcost = KolvexRangePrice(store, cut->lstart, cut->lend, prices, cache.get());
}

/*
The cut of the open range [lstart, lend), found with those of other open
ranges side by side: the cut of a range depends on nothing but the range,
and open ranges are disjoint, so they use disjoint entries of the prices,
which no other range writes before they are cut (only the ranges that
contain them do, and those are cut already). Each cut is therefore found
as the loop would find it alone. The largest ranges first, as the loop
takes them, and no more than the runner can run at once; a cut found ahead
waits in ahead until the loop comes to its range.
*/
void TakeCut(const KolvexSymbolStore* store, const unsigned char* finished,
             const KolvexVector<size_t>& splitpoints, KolvexRangePrices* prices,
             KolvexJobRunner* runner, KolvexVector<RangeCut>* ahead, RangeCut* cut) {
  auto found = [&] {
    for (size_t k = 0; k < ahead->size(); ++k) {
      if ((*ahead)[k].lstart == cut->lstart && (*ahead)[k].lend == cut->lend) {
        *cut = (*ahead)[k];
        ahead->erase(ahead->begin() + static_cast<std::ptrdiff_t>(k));
        return true;
      }
    }
    return false;
  };
  if (found()) return;
  KolvexVector<RangeCut> wave;
  const size_t npoints = splitpoints.size();
  for (size_t i = 0; i <= npoints; ++i) {
    const size_t start = i == 0 ? 0 : splitpoints[i - 1];
    const size_t end = i == npoints ? store->size : splitpoints[i];
    if (finished[start] || end - start < kMinRangeSymbols) continue;
    // A full scan costs a hundred times a search by samples, so it waits
    // until its range is due, and its prices then run side by side instead.
    if (start != cut->lstart && end - start <= kFullScanLimit) continue;
    bool waiting = false;
    for (const RangeCut& a : *ahead) waiting = waiting || a.lstart == start;
    if (!waiting) wave.push_back(RangeCut{start, end});
  }
  std::stable_sort(wave.begin(), wave.end(), [](const RangeCut& a, const RangeCut& b) {
    return a.lend - a.lstart > b.lend - b.lstart;
  });
  wave.resize(std::min(wave.size(), runner->Width()));
  runner->RunAll(wave.size(), [&](size_t k) { FindCut(store, prices, runner, &wave[k]); });
  ahead->insert(ahead->end(), wave.begin(), wave.end());
  const bool ready = found();
  KOLVEX_ASSERT(ready);
}

}  // namespace

/*
Greedy recursive splitting: always work on the largest range that may still
be cut, cut it at its cheapest position when that does not cost more than
the whole range, otherwise close it for good.
*/
void KolvexSplitStore(const KolvexSettings* settings, const KolvexSymbolStore* store,
                      size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      KolvexReportLines* report, KolvexJobRunner* runner) {
  if (store->size < kMinRangeSymbols) return;

  std::unique_ptr<unsigned char, KolvexFree> owned(
      static_cast<unsigned char*>(std::calloc(store->size, 1)));
  unsigned char* finished = owned.get();
  if (!finished) KolvexOutOfMemorySilently();

  size_t lstart = 0;
  size_t lend = store->size;
  size_t numblocks = 1;
  if (max_blocks != 1) {
    KolvexRangePrices prices;
    KolvexRangePricesInit(store->size, &prices);
    KolvexVector<RangeCut> ahead;
    for (;;) {
      KOLVEX_ASSERT(lstart < lend);
      RangeCut cut{lstart, lend};
      if (runner) {
        TakeCut(store, finished, *splitpoints, &prices, runner, &ahead, &cut);
      } else {
        FindCut(store, &prices, nullptr, &cut);
      }
      KOLVEX_ASSERT(cut.llpos > lstart);
      KOLVEX_ASSERT(cut.llpos < lend);

      if (cut.splitcost > cut.origcost || cut.llpos == lstart + 1) {
        finished[lstart] = 1;
      } else {
        KolvexInsertSplitPoint(cut.llpos, splitpoints);
        ++numblocks;
      }

      if (!KolvexLargestOpenRange(store->size, finished, *splitpoints, &lstart, &lend)) break;
      if (lend - lstart < kMinRangeSymbols) break;
      if (max_blocks > 0 && numblocks >= max_blocks) break;
    }
  }

  if (settings->verbose) KolvexListSplitPoints(store, *splitpoints, report);
}

// Splits on a fast greedy parse; the returned points are input positions.
void KolvexSplitInput(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                      size_t inend, size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      KolvexReportLines* report, KolvexWorkspace* ws, KolvexJobRunner* runner) {
  KolvexBlockContext s;
  KolvexBlockContextInit(settings, instart, inend, KolvexCacheUse::kNone, &s);
  s.ws = ws;
  KolvexSymbolStore store;
  KolvexStoreInit(in, &store);
  KolvexGreedyParse(&s, in, instart, inend, &store);
  KolvexSplitParsed(settings, &store, max_blocks, splitpoints, report, runner);
  KolvexStoreFree(&store);
  KolvexBlockContextFree(&s);
}

void KolvexSplitParsed(const KolvexSettings* settings, const KolvexSymbolStore* greedy,
                       size_t max_blocks, KolvexVector<size_t>* splitpoints,
                       KolvexReportLines* report, KolvexJobRunner* runner) {
  KolvexVector<size_t> lz77splitpoints;
  KolvexSplitStore(settings, greedy, max_blocks, &lz77splitpoints, report, runner);
  BytePositions(greedy, lz77splitpoints, splitpoints);
}
