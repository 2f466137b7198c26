// Code lengths from counts, canonical codes and the entropy cost model.
#include "block/tree.h"

#include <cmath>
#include <cstdint>

#include "base/util.h"

// The widest limit in use is 15 bits; canonical codes for it fit in small
// stack tables.
constexpr unsigned kMaxCodeBits = 15;

void KolvexCodeLengthsFromCounts(const size_t* counts, size_t n, int maxbits, unsigned* lengths) {
  int error = KolvexPackageMergeLengths(counts, static_cast<int>(n), maxbits, lengths);
  KOLVEX_ASSERT(!error);
}

// Canonical codes as in RFC 1951 3.2.2: shorter codes first, and within a
// length in ascending symbol order.
void KolvexCanonicalCodes(const unsigned* lengths, size_t n, unsigned maxbits, unsigned* codes) {
  KOLVEX_ASSERT(maxbits <= kMaxCodeBits);
  size_t bl_count[kMaxCodeBits + 1] = {};
  unsigned next_code[kMaxCodeBits + 1] = {};
  for (size_t i = 0; i < n; ++i) {
    codes[i] = 0;
    KOLVEX_ASSERT(lengths[i] <= maxbits);
    ++bl_count[lengths[i]];
  }
  bl_count[0] = 0;
  unsigned code = 0;
  for (unsigned bits = 1; bits <= maxbits; ++bits) {
    code = static_cast<unsigned>((code + bl_count[bits - 1]) << 1);
    next_code[bits] = code;
  }
  for (size_t i = 0; i < n; ++i) {
    if (lengths[i]) codes[i] = next_code[lengths[i]]++;
  }
}

// Ideal cost of each symbol, -log2(count / total); a missing symbol is priced
// as if seen once. The total wraps at 32 bits like the reference figures, and
// rounding below zero within the tolerance is clamped.
void KolvexEntropyCosts(const size_t* counts, size_t n, double* bitlengths) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(counts[i]);
  double reference = sum == 0 ? static_cast<double>(n) : static_cast<double>(sum);
  double log2sum = std::log(reference) * KOLVEX_LOG2_FACTOR;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) {
      bitlengths[i] = log2sum;
    } else {
      bitlengths[i] = log2sum - std::log(static_cast<double>(counts[i])) * KOLVEX_LOG2_FACTOR;
    }
    if (bitlengths[i] < 0 && bitlengths[i] > -1e-5) bitlengths[i] = 0;
    KOLVEX_ASSERT(bitlengths[i] >= 0);
  }
}
