// Block splitter: cuts a parse recursively where two separately coded blocks
// are estimated to be cheapest, as long as a cut pays off.
#include "blocksplitter.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "deflate.h"
#include "util.h"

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
                        KolvexRangePrices* prices) {
  if (!prices) return KolvexAutoBlockBits(store, lstart, lend);
  KolvexRangePrices::Entry& at_start = prices->by_start[lstart];
  KolvexRangePrices::Entry& at_end = prices->by_end[lend];
  if (at_start.other_end == lend) return at_start.price;
  if (at_end.other_end == lstart) return at_end.price;
  double price = KolvexAutoBlockBits(store, lstart, lend);
  at_start = KolvexRangePrices::Entry{lend, price};
  at_end = KolvexRangePrices::Entry{lstart, price};
  return price;
}

double KolvexCutCost(const KolvexSymbolStore* store, size_t lstart, size_t lend, size_t i,
                     KolvexRangePrices* prices) {
  return KolvexRangePrice(store, lstart, i, prices) + KolvexRangePrice(store, i, lend, prices);
}

/*
Every candidate costs two block estimates, so long ranges are not scanned:
nine evenly spaced samples are priced and the range narrowed around the best,
until the range is small or the best sample stops improving.
*/
size_t KolvexFindSplitMinimum(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              double* smallest, KolvexRangePrices* prices) {
  size_t start = lstart + 1;
  size_t end = lend;
  if (end - start < kFullScanLimit) {
    double best = KOLVEX_LARGE_FLOAT;
    size_t result = start;
    for (size_t i = start; i < end; ++i) {
      double v = KolvexCutCost(store, lstart, lend, i, prices);
      if (v < best) {
        best = v;
        result = i;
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
    for (int j = 0; j < kSamples; ++j) {
      p[j] = start + (j + 1) * step;
      vp[j] = KolvexCutCost(store, lstart, lend, p[j], prices);
    }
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
                           const KolvexVector<size_t>& splitpoints, std::string* report) {
  KolvexVector<size_t> offsets;
  BytePositions(store, splitpoints, &offsets);
  for (size_t& v : offsets) v -= store->pos[0];

  std::string line = "block split points: ";
  for (size_t v : offsets) KolvexReport(&line, "%d ", static_cast<int>(v));
  line += "(hex:";
  for (size_t v : offsets) KolvexReport(&line, " %x", static_cast<unsigned>(v));
  line += ")\n";
  KolvexReportText(report, line);
}

/*
Greedy recursive splitting: always work on the largest range that may still
be cut, cut it at its cheapest position when that does not cost more than
the whole range, otherwise close it for good.
*/
void KolvexSplitStore(const KolvexSettings* settings, const KolvexSymbolStore* store,
                      size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      std::string* report) {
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
    for (;;) {
      KOLVEX_ASSERT(lstart < lend);
      double splitcost = 0;
      size_t llpos = KolvexFindSplitMinimum(store, lstart, lend, &splitcost, &prices);
      KOLVEX_ASSERT(llpos > lstart);
      KOLVEX_ASSERT(llpos < lend);

      double origcost = KolvexRangePrice(store, lstart, lend, &prices);
      if (splitcost > origcost || llpos == lstart + 1) {
        finished[lstart] = 1;
      } else {
        KolvexInsertSplitPoint(llpos, splitpoints);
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
                      std::string* report, KolvexWorkspace* ws,
                      const KolvexLongestMatches* found) {
  KolvexBlockContext s;
  KolvexBlockContextInit(settings, instart, inend, 0, &s);
  s.ws = ws;
  s.found = found;
  KolvexSymbolStore store;
  KolvexStoreInit(in, &store);
  KolvexGreedyParse(&s, in, instart, inend, &store);

  KolvexVector<size_t> lz77splitpoints;
  KolvexSplitStore(settings, &store, max_blocks, &lz77splitpoints, report);

  BytePositions(&store, lz77splitpoints, splitpoints);

  KolvexStoreFree(&store);
  KolvexBlockContextFree(&s);
}
