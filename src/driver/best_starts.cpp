#include "driver/best_starts.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <utility>

#include "match/store.h"
#include "match/symbols.h"
#include "parse/squeeze.h"

namespace {

// How a start prices what the literal code lacks. Lengths 3 and 4 are
// priced apart in the first round: short matches are what the entropy model
// overrates, and the rounds only keep symbols they saw. Several starts,
// because each settles in its own parse and any can be the smaller
// (measured on random digits, bases and fixed records). The later ones only
// run where an earlier one paid: on most text none does.
struct Start {
  double missing_length;  // a length symbol the code lacks
  double missing_dist;    // a distance symbol the code lacks
  double short_length;    // lengths 3 and 4 in the first round
};
constexpr Start kStarts[] = {{8, 5, 12}, {10, 5, 16}, {6, 4, 9}};
// Starts that always run.
constexpr size_t kFirstStarts = 2;

// Rounds of re-pricing with the previous round's code. The estimate does
// not fall steadily, so every round runs and the smallest is kept.
constexpr int kRounds = 8;

void PricesFromCode(const unsigned* ll, const unsigned* d, const Start& start,
                    KolvexParseStats* stats) {
  for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) {
    stats->ll_costs[i] = ll[i] ? ll[i] : start.missing_length;
  }
  for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) {
    stats->d_costs[i] = d[i] ? d[i] : start.missing_dist;
  }
}

}  // namespace

void KolvexLiteralCodeStarts(const KolvexBlockContext* s, const unsigned char* in, size_t begin,
                             size_t end, const KolvexBlockCoder& coder, uint16_t* lengths,
                             KolvexVector<uint16_t>* path, KolvexSymbolStore* block,
                             double* cost) {
  if (begin == end) return;
  unsigned literal_ll[KOLVEX_LL_SYMBOLS];
  unsigned literal_d[KOLVEX_D_SYMBOLS];
  {
    KolvexSymbolStore literals;
    KolvexStoreInit(in, &literals);
    for (size_t p = begin; p < end; ++p) KolvexStoreAdd(in[p], 0, p, &literals);
    coder.code(&literals, 0, literals.size, literal_ll, literal_d);
    KolvexStoreFree(&literals);
  }
  bool paid = false;
  for (size_t k = 0; k < std::size(kStarts); ++k) {
    if (k >= kFirstStarts && !paid) break;
    const Start& start = kStarts[k];
    KolvexParseStats stats;
    PricesFromCode(literal_ll, literal_d, start, &stats);
    stats.ll_costs[KolvexLengthCode(3)] = start.short_length;
    stats.ll_costs[KolvexLengthCode(4)] = start.short_length;
    for (int round = 0; round < kRounds; ++round) {
      KolvexSymbolStore trial;
      KolvexStoreInit(in, &trial);
      KolvexRunModel(s, in, begin, end, &KolvexStatCost, &stats, lengths, path, &trial);
      unsigned ll[KOLVEX_LL_SYMBOLS];
      unsigned d[KOLVEX_D_SYMBOLS];
      const double trialcost = coder.code(&trial, 0, trial.size, ll, d);
      PricesFromCode(ll, d, start, &stats);
      if (trialcost < *cost) {
        std::swap(*block, trial);
        *cost = trialcost;
        paid = true;
      }
      KolvexStoreFree(&trial);
    }
  }
}

int KolvexFirstParseIterations(int n, size_t part_bytes, int variant) {
  constexpr size_t kSmallPart = size_t{1} << 16;
  constexpr size_t kMaxFactor = 32;
  size_t factor = 2;
  if (part_bytes < kSmallPart) {
    factor = std::min(kMaxFactor, std::max(factor, 2 * kSmallPart / std::max<size_t>(part_bytes, 1)));
  }
  const size_t product = static_cast<size_t>(std::max(n, 0)) * factor;
  const int iterations = product > INT_MAX ? INT_MAX : static_cast<int>(product);
  return variant == 0 ? iterations : std::max(n, iterations / 4);
}

int KolvexRefinedVariants(size_t part_bytes, int most) {
  int variants = 1;
  // Measured on licence texts, man pages and headers: a second start saves
  // most of what more starts do, and the first parse of a small part is
  // what costs; four starts under 4 KiB and two under 16 KiB keep the
  // CPU time near that of one start (a text of 7 KB: 0.23 s against 0.21).
  if (part_bytes < (size_t{1} << 12)) {
    variants = 4;
  } else if (part_bytes < (size_t{1} << 14)) {
    variants = 2;
  }
  return std::max(1, std::min(most, variants));
}

void KolvexVariantParse(const KolvexBlockContext* s, const unsigned char* in, size_t begin,
                        size_t end, int iterations, int variant, KolvexSymbolStore* store) {
  KolvexParseStats stats;
  std::memset(&stats, 0, sizeof(stats));
  {
    KolvexSymbolStore greedy;
    KolvexStoreInit(in, &greedy);
    KolvexGreedyParse(s, in, begin, end, &greedy);
    KolvexStatsFromStore(&greedy, &stats);
    KolvexStoreFree(&greedy);
  }
  const uint32_t v = static_cast<uint32_t>(variant);
  KolvexRng rng{1 + 7 * v, 2 + 13 * v};
  KolvexRandomizeStats(&rng, &stats);
  KolvexStatsToCosts(&stats);
  KolvexOptimalParseFrom(s, in, begin, end, iterations, stats, rng, store);
}
