#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz_bodies.h"
#include "block/packagemerge.h"

namespace {

// The exhaustive optimum below costs about symbols^3 x limit steps.
constexpr int kMaxCheckedLeaves = 48;
constexpr int kMaxSymbols = 320;
constexpr int kMaxLimit = 20;

[[noreturn]] void Fail(const char* what, int n, int maxbits) {
  std::fprintf(stderr, "code lengths failed: %s (%d symbols, limit %d)\n", what, n, maxbits);
  std::abort();
}

/*
The least total cost sum(weight x length) of a prefix code with lengths up
to maxbits, by dynamic programming over the levels of the code tree: with
the weights sorted from heaviest down, an optimal code gives the first i
symbols leaves above the current level, and the a open nodes of the level
either become leaves for the next symbols or split in two. Every symbol not
yet placed pays one bit per level it descends.
*/
uint64_t OptimalCost(std::vector<uint64_t> weights, int maxbits) {
  std::sort(weights.begin(), weights.end(), std::greater<uint64_t>());
  const int n = static_cast<int>(weights.size());
  std::vector<uint64_t> rest(n + 1, 0);  // weight of the symbols from i on
  for (int i = n - 1; i >= 0; --i) rest[i] = rest[i + 1] + weights[i];
  constexpr uint64_t kNone = ~uint64_t{0};
  // cost[i][a]: least cost so far with i symbols placed and a open nodes at
  // the current level (more open nodes than symbols left never helps).
  std::vector<std::vector<uint64_t>> cost(n + 1, std::vector<uint64_t>(n + 1, kNone));
  cost[0][1] = 0;  // the root
  uint64_t best = kNone;
  for (int level = 0; level <= maxbits; ++level) {
    std::vector<std::vector<uint64_t>> next(n + 1, std::vector<uint64_t>(n + 1, kNone));
    for (int i = 0; i <= n; ++i) {
      for (int a = 0; a <= n - i; ++a) {
        if (cost[i][a] == kNone) continue;
        // The root itself is not a leaf, except that a lone symbol still
        // gets a one-bit code.
        const int leaves = level == 0 ? 0 : std::min(a, n - i);
        for (int k = 0; k <= leaves; ++k) {
          const int placed = i + k;
          if (placed == n) {
            best = std::min(best, cost[i][a]);
            continue;
          }
          if (level == maxbits) continue;
          const int open = std::min(2 * (a - k), n - placed);
          if (open == 0) continue;
          const uint64_t c = cost[i][a] + rest[placed];
          if (c < next[placed][open]) next[placed][open] = c;
        }
      }
    }
    cost.swap(next);
  }
  return best;
}

}  // namespace

void KolvexFuzzCodeLengths(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int n = data[0] % kMaxSymbols + 1;
  const int maxbits = data[1] % kMaxLimit + 1;
  data += 2;
  size -= 2;
  // Counts take one to five bytes each (the first byte's top bits say how
  // many follow), so zeros, ties and very uneven weights all come up.
  std::vector<size_t> counts(n, 0);
  for (int i = 0; i < n && size > 0; ++i) {
    const int extra = data[0] >> 5 > 4 ? 4 : data[0] >> 5;
    uint64_t v = data[0] & 31;
    ++data;
    --size;
    for (int k = 0; k < extra && size > 0; ++k, ++data, --size) v = (v << 8) | data[0];
    counts[i] = static_cast<size_t>(v);
  }

  std::vector<unsigned> lengths(n, 99);
  const int error = KolvexPackageMergeLengths(counts.data(), n, maxbits, lengths.data());
  std::vector<uint64_t> weights;
  for (size_t c : counts) {
    if (c) weights.push_back(c);
  }
  const bool fits = maxbits >= 31 || weights.size() <= (size_t{1} << maxbits);
  if (error != (fits ? 0 : 1)) Fail("wrong return value", n, maxbits);
  if (error) return;

  // A prefix code within the limit, complete once two symbols are used,
  // giving a length exactly to the symbols that occur.
  uint64_t kraft = 0;  // in units of 2^-maxbits
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    if ((counts[i] != 0) != (lengths[i] != 0)) Fail("length given to the wrong symbols", n, maxbits);
    if (lengths[i] > static_cast<unsigned>(maxbits)) Fail("length above the limit", n, maxbits);
    if (lengths[i]) kraft += uint64_t{1} << (maxbits - lengths[i]);
    total += uint64_t{counts[i]} * lengths[i];
  }
  const uint64_t full = uint64_t{1} << maxbits;
  if (weights.size() == 1 && kraft * 2 != full) Fail("a lone symbol needs one bit", n, maxbits);
  if (weights.size() >= 2 && kraft != full) Fail("code is not complete", n, maxbits);
  if (weights.size() >= 2 && weights.size() <= kMaxCheckedLeaves &&
      total != OptimalCost(weights, maxbits)) {
    Fail("lengths are not optimal", n, maxbits);
  }
}
