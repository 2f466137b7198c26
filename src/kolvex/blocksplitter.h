// Block splitter: where separate Huffman codes pay off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "settings.h"
#include "lz77.h"

// Byte positions strictly inside (instart, inend), ascending.
void KolvexSplitInput(const KolvexSettings* settings, const unsigned char* in, size_t instart,
                      size_t inend, size_t max_blocks, std::vector<size_t>* splitpoints,
                      std::string* report = nullptr);
// Store indexes, ascending.
void KolvexSplitStore(const KolvexSettings* settings, const KolvexSymbolStore* store,
                      size_t max_blocks, std::vector<size_t>* splitpoints,
                      std::string* report = nullptr);
double KolvexCutCost(const KolvexSymbolStore* store, size_t lstart, size_t lend, size_t i);
size_t KolvexFindSplitMinimum(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              double* smallest);
void KolvexInsertSplitPoint(size_t value, std::vector<size_t>* splitpoints);
bool KolvexLargestOpenRange(size_t storesize, const unsigned char* finished,
                            const std::vector<size_t>& splitpoints, size_t* lstart, size_t* lend);
// The verbose "block split points" line, as input offsets (report as in util.h).
void KolvexListSplitPoints(const KolvexSymbolStore* store, const std::vector<size_t>& splitpoints,
                           std::string* report = nullptr);
