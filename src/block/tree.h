// Huffman code lengths from counts, canonical codes and entropy costs.
#pragma once

#include <cstddef>

#include "block/packagemerge.h"

// 1 / ln 2, so that ln(x) times it is log2(x). It is rounded to 13 decimals
// (1/ln 2 = 1.44269504088896...): the entropy costs, and through them the
// chosen parse, depend on its exact value, so it must stay as it is.
constexpr double KOLVEX_LOG2_FACTOR = 1.4426950408889;

// KolvexPackageMergeLengths, with failure treated as a programming error.
void KolvexCodeLengthsFromCounts(const size_t* counts, size_t n, int maxbits, unsigned* lengths);
void KolvexCanonicalCodes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes);
void KolvexEntropyCosts(const size_t* counts, size_t n, double* bitlengths);
