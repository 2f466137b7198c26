// Block splitter: where separate Huffman codes pay off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "settings.h"
#include "lz77.h"

// Byte positions strictly inside (instart, inend), ascending; the greedy
// parse uses ws's memory when given, and found when the range's matches were
// found ahead.
void KolvexSplitInput(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                      size_t inend, size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      std::string* report = nullptr, KolvexWorkspace* ws = nullptr,
                      const KolvexLongestMatches* found = nullptr);
// Store indexes, ascending.
void KolvexSplitStore(const KolvexSettings* settings, const KolvexSymbolStore* store,
                      size_t max_blocks, KolvexVector<size_t>* splitpoints,
                      std::string* report = nullptr);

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
// KolvexAutoBlockBits of [lstart, lend), remembered in prices when given.
double KolvexRangePrice(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                        KolvexRangePrices* prices);

double KolvexCutCost(const KolvexSymbolStore* store, size_t lstart, size_t lend, size_t i,
                     KolvexRangePrices* prices = nullptr);
size_t KolvexFindSplitMinimum(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              double* smallest, KolvexRangePrices* prices = nullptr);
void KolvexInsertSplitPoint(size_t value, KolvexVector<size_t>* splitpoints);
bool KolvexLargestOpenRange(size_t storesize, const unsigned char* finished,
                            const KolvexVector<size_t>& splitpoints, size_t* lstart, size_t* lend);
// The verbose "block split points" line, as input offsets (report as in util.h).
void KolvexListSplitPoints(const KolvexSymbolStore* store, const KolvexVector<size_t>& splitpoints,
                           std::string* report = nullptr);
