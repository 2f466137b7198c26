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

namespace {

// log2 of the counts that come up most, each as the costs below compute it
// (std::log, then the factor). Filled by a constructor at run time, with
// the library's log as for any other count, so that a table entry and the
// count's own computation are the same double; 0 at 0.
class CountLogs {
 public:
  static constexpr size_t kSize = 1024;
  CountLogs() {
    logs_[0] = 0;
    for (size_t c = 1; c < kSize; ++c) logs_[c] = Compute(c);
  }
  static double Compute(size_t c) {
    return std::log(static_cast<double>(c)) * KOLVEX_LOG2_FACTOR;
  }
  double operator()(size_t c) const { return c < kSize ? logs_[c] : Compute(c); }

 private:
  double logs_[kSize];
};

}  // namespace

// Ideal cost of each symbol, -log2(count / total); a missing symbol is priced
// as if seen once. The total wraps at 32 bits like the reference figures, and
// rounding below zero within the tolerance is clamped.
void KolvexEntropyCosts(const size_t* counts, size_t n, double* bitlengths) {
  static const CountLogs logs;
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(counts[i]);
  double reference = sum == 0 ? static_cast<double>(n) : static_cast<double>(sum);
  double log2sum = std::log(reference) * KOLVEX_LOG2_FACTOR;
  auto one = [&](size_t i) {
    // A missing symbol's log is 0: log2sum less 0 is log2sum.
    double bits = log2sum - logs(counts[i]);
    if (bits < 0 && bits > -1e-5) bits = 0;
    KOLVEX_ASSERT(bits >= 0);
    bitlengths[i] = bits;
  };
  // Missing symbols come in runs: four at a time.
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if ((counts[i] | counts[i + 1] | counts[i + 2] | counts[i + 3]) == 0) {
      bitlengths[i] = bitlengths[i + 1] = bitlengths[i + 2] = bitlengths[i + 3] = log2sum;
      continue;
    }
    for (size_t k = i; k < i + 4; ++k) one(k);
  }
  for (; i < n; ++i) one(i);
}
