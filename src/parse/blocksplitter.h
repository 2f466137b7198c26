// Block splitter: where separate Huffman codes pay off.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "block/block_cost.h"
#include "match/lz77.h"

// Runs jobs that do not depend on each other, possibly several at once. The
// splitter hands it the cuts of open ranges and large batches of prices;
// without one it works them out itself, one after the other.
class KolvexJobRunner {
 public:
  // How many jobs could run at once now, at least 1.
  virtual size_t Width() = 0;
  // Runs job(0) .. job(n - 1) and returns when all are done.
  virtual void RunAll(size_t n, const std::function<void(size_t)>& job) = 0;

 protected:
  ~KolvexJobRunner() = default;
};

// Byte positions strictly inside (instart, inend), ascending; the greedy
// parse uses ws's memory when given.
void KolvexSplitInput(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                      size_t inend, size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      KolvexReportLines* report = nullptr, KolvexWorkspace* ws = nullptr,
                      KolvexJobRunner* runner = nullptr);
// The same on a greedy parse of (instart, inend) already made.
void KolvexSplitParsed(const KolvexSettings* settings, const KolvexSymbolStore* greedy,
                       size_t max_blocks, KolvexVector<size_t>* splitpoints,
                       KolvexReportLines* report = nullptr, KolvexJobRunner* runner = nullptr);
// Store indexes, ascending.
void KolvexSplitStore(const KolvexSettings* settings, const KolvexSymbolStore* store,
                      size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      KolvexReportLines* report = nullptr, KolvexJobRunner* runner = nullptr);

// Block estimates already made while one store is split. Every range the
// splitter prices starts or ends where the open range being cut does, and the
// two halves of a cut are cut next, so each price is remembered at both ends
// of its range until another range with that end replaces it.
struct KolvexRangePrices {
  struct Entry {
    size_t other_end;
    double price;
  };
  KolvexVector<Entry> by_start;  // indexed by the range's start
  KolvexVector<Entry> by_end;    // indexed by the range's end
};
void KolvexRangePricesInit(size_t storesize, KolvexRangePrices* prices);
// KolvexAutoBlockBits of [lstart, lend), remembered in prices when given,
// and made through cache when given.
double KolvexRangePrice(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                        KolvexRangePrices* prices, KolvexPriceCache* cache = nullptr);

double KolvexCutCost(const KolvexSymbolStore* store, size_t lstart, size_t lend, size_t i,
                     KolvexRangePrices* prices = nullptr, KolvexPriceCache* cache = nullptr);
// The same cut and cost with a runner as without; prices through cache
// (one of its own when null).
size_t KolvexFindSplitMinimum(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              double* smallest, KolvexRangePrices* prices = nullptr,
                              KolvexJobRunner* runner = nullptr,
                              KolvexPriceCache* cache = nullptr);
void KolvexInsertSplitPoint(size_t value, KolvexVector<size_t>* splitpoints);
bool KolvexLargestOpenRange(size_t storesize, const unsigned char* finished,
                            const KolvexVector<size_t>& splitpoints, size_t* lstart, size_t* lend);
// The verbose "block split points" line, as input offsets (report as in util.h).
void KolvexListSplitPoints(const KolvexSymbolStore* store, const KolvexVector<size_t>& splitpoints,
                           KolvexReportLines* report = nullptr);
