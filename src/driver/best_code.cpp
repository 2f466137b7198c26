#include "driver/best_code.h"

#include <cstdint>
#include <utility>

#include "block/dynamic_header.h"
#include "base/util.h"

namespace {

// Passes over every move at most; most blocks settle in one or two.
constexpr int kPasses = 4;
// A move whose data grows by this many bits or more is not tried: one
// length more or less in the header's sequence rarely saves that much.
constexpr int64_t kMostGrowth = 24;
// The symbols a header can give lengths: the last two of each alphabet
// never occur.
constexpr int kLengthSymbols = 286;
constexpr int kDistanceSymbols = 30;

size_t DataBits(const size_t* counts, const unsigned* lengths, int n) {
  size_t bits = 0;
  for (int i = 0; i < n; ++i) bits += counts[i] * lengths[i];
  return bits;
}

struct Trader {
  const size_t* ll_counts;
  const size_t* d_counts;
  unsigned* ll;
  unsigned* d;
  size_t total = 0;      // header and data bits, but for the extra bits
  size_t data = 0;       // the data bits alone
  KolvexRunCodes codes;  // the run codes of the header as it stands

  void Measure() {
    total = KolvexBestDynamicHeader(ll, d, &codes) + data;
  }
  // Keeps the lengths as they are, whose data grew by grows bits, when they
  // are cheaper; else undoes. They are sized with the run codes of the
  // header before, which the best choice can only better.
  template <typename Undo>
  bool Keep(int64_t grows, Undo undo) {
    const size_t trial = static_cast<size_t>(static_cast<int64_t>(data) + grows);
    if (KolvexDynamicHeaderBits(ll, d, codes) + trial < total) {
      data = trial;
      Measure();
      return true;
    }
    undo();
    return false;
  }

  // Exchanges the lengths of two symbols: the code stays complete.
  bool Swaps(const size_t* counts, unsigned* lengths, int n) {
    bool improved = false;
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        if (lengths[a] == lengths[b]) continue;
        if ((lengths[a] == 0 && counts[b] > 0) || (lengths[b] == 0 && counts[a] > 0)) continue;
        const int64_t grows = (static_cast<int64_t>(counts[a]) - static_cast<int64_t>(counts[b])) *
                              (static_cast<int64_t>(lengths[b]) - static_cast<int64_t>(lengths[a]));
        if (grows >= kMostGrowth) continue;
        std::swap(lengths[a], lengths[b]);
        improved |= Keep(grows, [&] { std::swap(lengths[a], lengths[b]); });
      }
    }
    return improved;
  }

  // A symbol no data uses gives up its length and one of the same length
  // becomes a bit shorter; or an unused symbol beside a coded one gets a
  // length, and a little used symbol a bit shorter than that a bit longer.
  // The code stays complete either way.
  bool SplitsAndJoins(const size_t* counts, unsigned* lengths, int n) {
    bool improved = false;
    for (int z = 0; z < n; ++z) {
      if (counts[z] != 0) continue;
      if (lengths[z] != 0) {
        for (int s = 0; s < n; ++s) {
          if (s == z || lengths[s] != lengths[z] || lengths[s] <= 1) continue;
          const unsigned was = lengths[z];
          lengths[z] = 0;
          --lengths[s];
          if (Keep(-static_cast<int64_t>(counts[s]), [&] {
                lengths[z] = was;
                ++lengths[s];
              })) {
            improved = true;
            break;
          }
        }
        continue;
      }
      const bool beside = (z > 0 && lengths[z - 1] != 0) || (z + 1 < n && lengths[z + 1] != 0);
      if (!beside) continue;
      for (int s = 0; s < n; ++s) {
        if (lengths[s] == 0 || lengths[s] >= 15) continue;
        if (static_cast<int64_t>(counts[s]) >= kMostGrowth) continue;
        ++lengths[s];
        lengths[z] = lengths[s];
        if (Keep(static_cast<int64_t>(counts[s]), [&] {
              lengths[z] = 0;
              --lengths[s];
            })) {
          improved = true;
          break;
        }
      }
    }
    return improved;
  }
};

}  // namespace

size_t KolvexTradeCodeForHeader(const size_t* ll_counts, const size_t* d_counts, unsigned* ll,
                                unsigned* d) {
  Trader t{ll_counts, d_counts, ll, d, 0, 0, {}};
  t.data = DataBits(ll_counts, ll, kLengthSymbols) + DataBits(d_counts, d, kDistanceSymbols);
  t.Measure();
  const size_t before = t.total;
  for (int pass = 0; pass < kPasses; ++pass) {
    bool improved = t.Swaps(ll_counts, ll, kLengthSymbols);
    improved |= t.Swaps(d_counts, d, kDistanceSymbols);
    improved |= t.SplitsAndJoins(ll_counts, ll, kLengthSymbols);
    if (!improved) break;
  }
  return before - t.total;
}
