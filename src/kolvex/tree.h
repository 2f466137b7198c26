// Huffman code lengths from counts, canonical codes and entropy costs.
#pragma once

#include <cstddef>

#include "packagemerge.h"

constexpr double KOLVEX_LOG2_FACTOR = 1.4426950408889;

// KolvexPackageMergeLengths, with failure treated as a programming error.
void KolvexCodeLengthsFromCounts(const size_t* counts, size_t n, int maxbits, unsigned* lengths);
void KolvexCanonicalCodes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes);
void KolvexEntropyCosts(const size_t* counts, size_t n, double* bitlengths);
