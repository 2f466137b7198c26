// The shortest path's relaxation of the lengths from one position, one
// length at a time: the reference every wider step must decide like.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/util.h"

// Part of the shortest path's unit (squeeze.cpp alone includes this, with
// internal linkage, so that it inlines as one file).
namespace {

// Steps over several lengths read and write up to this many lengths past
// the longest match (those lanes are left as they were).
constexpr size_t KOLVEX_STEP_REACH = 7;

// A tabled model's row of one distance code: its costs by length, then,
// from KOLVEX_FLOORS on and when the model has floors, floor[k]: the least
// cost of the lengths k to k + KOLVEX_FLOOR_SPAN - 1 that exist. A sum in
// double never falls below the sum with a smaller term, so a length whose
// cost is already at most base + floor[k] cannot be improved by those
// lengths; the steps over sixteen lengths leave such lengths out, and
// decide as before.
constexpr size_t KOLVEX_FLOOR_SPAN = 16;
constexpr size_t KOLVEX_FLOORS = KOLVEX_MAX_MATCH + 1 + KOLVEX_STEP_REACH;
// Then the floors of twice the span, for steps over thirty-two lengths.
constexpr size_t KOLVEX_WIDE_FLOORS = KOLVEX_FLOORS + KOLVEX_MAX_MATCH + 1;

// With inner checks: that no length from k on within the floor's span whose
// cost is at most cut would be improved from base at the row dp.
inline void KolvexCheckCut([[maybe_unused]] const double* dp, [[maybe_unused]] size_t k,
                           [[maybe_unused]] float base, [[maybe_unused]] float cut,
                           [[maybe_unused]] const float* cj) {
#ifdef KOLVEX_INNER_CHECKS
  for (size_t q = k; q < k + KOLVEX_FLOOR_SPAN; ++q) {
    KOLVEX_ASSERT(cj[q] > cut || static_cast<double>(base) + dp[q] >= cj[q]);
  }
#endif
}

// Calls span(k, hi, distance, prices) for the lengths k to hi of each run in
// order, up to kmax (for runs that say kWhole, the last run's end).
template <typename Model, typename Runs, typename Span>
[[gnu::always_inline]] inline void KolvexForEachRun(const Model& model, const Runs& runs,
                                                    size_t kmax, Span&& span) {
  constexpr bool kWhole = requires { Runs::kWhole; };
  size_t k = KOLVEX_MIN_MATCH;  // at most kmax
  for (unsigned r = 0; r < runs.n; ++r) {
    const size_t end = runs.End(r);
    const size_t hi = kWhole || end < kmax ? end : kmax;
    // Runs that carry their distance codes give a tabled model's row.
    if constexpr (Model::kTabled && requires { runs.Code(r); }) {
      span(k, hi, runs.Dist(r), model.Row(runs.Code(r)));
    } else {
      span(k, hi, runs.Dist(r), model.Dist(runs.Dist(r)));
    }
    k = hi + 1;
    if (!kWhole && k > kmax) break;
  }
}

// Relaxes lengths 3 to kmax from a position of cost base, whose costs and
// lengths are at cj and lj, one by one: the way every other width must
// decide. A length is skipped when no match could improve its cost; the test
// is in single precision on purpose (see ShortestPathWith).
template <typename Model, typename Runs>
void KolvexRelaxEach(const Model& model, const Runs& runs, size_t kmax, float fmincost, float base,
                     float* cj, uint16_t* lj) {
  KolvexForEachRun(
      model, runs, kmax, [&](size_t k, size_t hi, unsigned dist, typename Model::DistPart dp) {
        for (; k <= hi; ++k) {
          if (cj[k] - base <= fmincost) continue;
          const double newCost = base + model.Match(static_cast<unsigned>(k), dist, dp);
          KOLVEX_INNER_ASSERT(newCost >= 0);
          if (newCost < cj[k]) {
            cj[k] = static_cast<float>(newCost);
            lj[k] = static_cast<uint16_t>(k);
          }
        }
      });
}

}  // namespace
