// Length-limited Huffman code lengths by boundary package-merge.
#pragma once

#include <cstddef>

// Returns 0 on success, 1 when more than 2^maxbits counts are nonzero.
int KolvexPackageMergeLengths(const size_t* counts, int n, int maxbits, unsigned* lengths);
