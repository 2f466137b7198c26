// The shortest path's relaxation eight lengths a step, for processors with
// AVX2 (chosen at run time). Included only where base/simd.h says
// KOLVEX_AVX2_AT_RUN_TIME.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"
#include "base/util.h"
#include "parse/relax.h"
#include "parse/relax_sse2.h"
#include "parse/squeeze.h"

// Part of the shortest path's unit (squeeze.cpp alone includes this, with
// internal linkage, so that it inlines as one file).
namespace {

alignas(32) constexpr int32_t KOLVEX_EIGHT_WITHIN[9][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},        {-1, 0, 0, 0, 0, 0, 0, 0},
    {-1, -1, 0, 0, 0, 0, 0, 0},      {-1, -1, -1, 0, 0, 0, 0, 0},
    {-1, -1, -1, -1, 0, 0, 0, 0},    {-1, -1, -1, -1, -1, 0, 0, 0},
    {-1, -1, -1, -1, -1, -1, 0, 0},  {-1, -1, -1, -1, -1, -1, -1, 0},
    {-1, -1, -1, -1, -1, -1, -1, -1}};

// KolvexRelaxFour for lengths k8 to k8 + 7 of match costs m0 (the first
// four) and m1, on processors with AVX2.
[[gnu::always_inline]] KOLVEX_AVX2 inline void KolvexRelaxEightOf(float* cj, uint16_t* lj,
                                                                   size_t k8, __m256 pass,
                                                                   __m256 old, __m256d vbase_d,
                                                                   __m256d m0, __m256d m1) {
  const __m256d lo = _mm256_add_pd(vbase_d, m0);
  const __m256d hi = _mm256_add_pd(vbase_d, m1);
  KOLVEX_INNER_ASSERT(_mm256_movemask_pd(_mm256_cmp_pd(lo, _mm256_setzero_pd(), _CMP_LT_OQ)) == 0 &&
                      _mm256_movemask_pd(_mm256_cmp_pd(hi, _mm256_setzero_pd(), _CMP_LT_OQ)) == 0);
  const __m256d blo = _mm256_cmp_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(old)), _CMP_LT_OQ);
  const __m256d bhi = _mm256_cmp_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(old, 1)), _CMP_LT_OQ);
  // The comparisons' low halves are in lanes 0 1 4 5 2 3 6 7: one shuffle
  // and one permutation put them in order.
  const __m256 halves = _mm256_shuffle_ps(_mm256_castpd_ps(blo), _mm256_castpd_ps(bhi),
                                          _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 better = _mm256_and_ps(
      pass, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(halves),
                                                   _MM_SHUFFLE(3, 1, 2, 0))));
  const __m256 narrowed = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
  _mm256_storeu_ps(cj + k8, _mm256_blendv_ps(old, narrowed, better));
  const __m128i b16 = _mm_packs_epi32(_mm_castps_si128(_mm256_castps256_ps128(better)),
                                      _mm_castps_si128(_mm256_extractf128_ps(better, 1)));
  __m128i* l = reinterpret_cast<__m128i*>(lj + k8);
  const __m128i newl =
      _mm_add_epi16(_mm_set1_epi16(static_cast<short>(k8)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  _mm_storeu_si128(l, _mm_blendv_epi8(_mm_loadu_si128(l), newl, b16));
}

// KolvexRelaxEightOf with the costs of one row.
KOLVEX_AVX2 inline void KolvexRelaxEight(float* cj, uint16_t* lj, size_t k8, __m256 pass,
                                         __m256 old, __m256d vbase_d, const double* dp) {
  if (!_mm256_movemask_ps(pass)) return;
  KolvexRelaxEightOf(cj, lj, k8, pass, old, vbase_d, _mm256_loadu_pd(dp + k8),
                     _mm256_loadu_pd(dp + k8 + 4));
}

// In lane 0, a float not above base + floor[0] (their sum in double, base
// in both lanes of vbase_d), one step below the nearest: the lengths whose
// costs are at most it are left out by the floor.
[[gnu::always_inline]] KOLVEX_AVX2 inline __m128 KolvexCutBelow(__m128d vbase_d,
                                                                const double* floor) {
  const __m128d t = _mm_add_sd(vbase_d, _mm_load_sd(floor));
  const __m128i near = _mm_castps_si128(_mm_cvtsd_ss(_mm_castpd_ps(t), t));
  // The bits of a float below t, 0 when the nearest is (t >= 0).
  return _mm_castsi128_ps(
      _mm_max_epi32(_mm_sub_epi32(near, _mm_set1_epi32(1)), _mm_setzero_si128()));
}

/*
Short matches come as a few short runs, mostly one step each: a step over
eight lengths of every run at once tests the costs once, reads runs only
when a lane passes, and prices each lane from the run that covers it (a
run's end within the step blends in the next run's costs from the lane
after it).
*/
template <typename Model, typename Runs>
KOLVEX_AVX2 inline void KolvexRelaxAcross(const Model& model, const Runs& runs, size_t kmax,
                                   float fmincost, float base, float* cj, uint16_t* lj) {
  const __m256 vbase = _mm256_set1_ps(base);
  const __m256d vbase_d = _mm256_set1_pd(static_cast<double>(base));
  const __m256 vmin = _mm256_set1_ps(fmincost);
  auto row = [&](unsigned r) {
    if constexpr (requires { runs.Code(r); }) {
      return model.Row(runs.Code(r));
    } else {
      return model.Dist(runs.Dist(r));
    }
  };
  unsigned r = 0;  // no run before it reaches the step's lengths
  for (size_t k = KOLVEX_MIN_MATCH; k <= kmax; k += 8) {
    const __m256 old = _mm256_loadu_ps(cj + k);
    const __m256 lanes = _mm256_castsi256_ps(_mm256_load_si256(
        reinterpret_cast<const __m256i*>(KOLVEX_EIGHT_WITHIN[std::min<size_t>(kmax + 1 - k, 8)])));
    const __m256 pass = _mm256_and_ps(
        _mm256_cmp_ps(_mm256_sub_ps(old, vbase), vmin, _CMP_GT_OQ), lanes);
    if (!_mm256_movemask_ps(pass)) continue;
    while (runs.End(r) < k) ++r;
    KOLVEX_INNER_ASSERT(r < runs.n);
    const double* dp = row(r);
    __m256d m0 = _mm256_loadu_pd(dp + k);
    __m256d m1 = _mm256_loadu_pd(dp + k + 4);
    for (size_t end = runs.End(r); end < k + 7 && end < kmax; end = runs.End(r)) {
      dp = row(++r);
      KOLVEX_INNER_ASSERT(r < runs.n);
      // The lanes up to end keep the costs they have.
      const int32_t* keep = KOLVEX_EIGHT_WITHIN[end + 1 - k];
      m0 = _mm256_blendv_pd(_mm256_loadu_pd(dp + k), m0,
                            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(
                                _mm_load_si128(reinterpret_cast<const __m128i*>(keep)))));
      m1 = _mm256_blendv_pd(_mm256_loadu_pd(dp + k + 4), m1,
                            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(
                                _mm_load_si128(reinterpret_cast<const __m128i*>(keep + 4)))));
    }
    KolvexRelaxEightOf(cj, lj, k, pass, old, vbase_d, m0, m1);
  }
}

template <bool kBound, bool kFloors, typename Model, typename Runs>
KOLVEX_AVX2 void KolvexRelaxEights(const Model& model, const Runs& runs, size_t kmax,
                                   float fmincost, float base, float* cj, uint16_t* lj) {
  const __m256 vbase = _mm256_set1_ps(base);
  const __m256d vbase_d = _mm256_set1_pd(static_cast<double>(base));
  const __m256 vmin = _mm256_set1_ps(kBound ? KolvexSkipBound(base, fmincost) : fmincost);
#define KOLVEX_PASS(old)                           \
  (kBound ? _mm256_cmp_ps((old), vmin, _CMP_GT_OQ) \
          : _mm256_cmp_ps(_mm256_sub_ps((old), vbase), vmin, _CMP_GT_OQ))
  KolvexForEachRun(
      model, runs, kmax, [&](size_t k, size_t hi, unsigned, const double* dp) KOLVEX_AVX2 {
        // Lengths k to k + 15, their costs o0 and o1.
        auto sixteen = [&](size_t k, __m256 o0, __m256 o1) KOLVEX_AVX2 {
          __m256 p0 = KOLVEX_PASS(o0);
          __m256 p1 = KOLVEX_PASS(o1);
          if (!_mm256_movemask_ps(_mm256_or_ps(p0, p1))) return;
          if constexpr (kFloors) {
            const __m256 cut = _mm256_broadcastss_ps(
                KolvexFloorCut(_mm256_castpd256_pd128(vbase_d), dp + KOLVEX_FLOORS + k));
            KolvexCheckCut(dp, k, base, _mm256_cvtss_f32(cut), cj);
            p0 = _mm256_and_ps(p0, _mm256_cmp_ps(o0, cut, _CMP_GT_OQ));
            p1 = _mm256_and_ps(p1, _mm256_cmp_ps(o1, cut, _CMP_GT_OQ));
            if (!_mm256_movemask_ps(_mm256_or_ps(p0, p1))) return;
          }
          KolvexRelaxEight(cj, lj, k, p0, o0, vbase_d, dp);
          KolvexRelaxEight(cj, lj, k + 8, p1, o1, vbase_d, dp);
        };
        // With both bounds a lane passes only above the higher of the two,
        // so thirty-two lengths whose greatest cost is not above it (with
        // the wider floor) are left at once.
        if constexpr (kBound && kFloors) {
          for (; k + 31 <= hi; k += 32) {
            const __m256 o0 = _mm256_loadu_ps(cj + k);
            const __m256 o1 = _mm256_loadu_ps(cj + k + 8);
            const __m256 o2 = _mm256_loadu_ps(cj + k + 16);
            const __m256 o3 = _mm256_loadu_ps(cj + k + 24);
            const __m256 most = _mm256_max_ps(_mm256_max_ps(o0, o1), _mm256_max_ps(o2, o3));
            const __m256 cut = _mm256_broadcastss_ps(
                KolvexCutBelow(_mm256_castpd256_pd128(vbase_d), dp + KOLVEX_WIDE_FLOORS + k));
            if (!_mm256_movemask_ps(_mm256_cmp_ps(most, _mm256_max_ps(cut, vmin), _CMP_GT_OQ))) {
              KolvexCheckCut(dp, k, base, _mm256_cvtss_f32(cut), cj);
              KolvexCheckCut(dp, k + 16, base, _mm256_cvtss_f32(cut), cj);
              continue;
            }
            sixteen(k, o0, o1);
            sixteen(k + 16, o2, o3);
          }
        }
        for (; k + 15 <= hi; k += 16) sixteen(k, _mm256_loadu_ps(cj + k), _mm256_loadu_ps(cj + k + 8));
        for (; k <= hi; k += 8) {
          const __m256 old = _mm256_loadu_ps(cj + k);
          const __m256 lanes =
              _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(
                  KOLVEX_EIGHT_WITHIN[std::min<size_t>(hi + 1 - k, 8)])));
          KolvexRelaxEight(cj, lj, k, _mm256_and_ps(KOLVEX_PASS(old), lanes), old, vbase_d, dp);
        }
      });
}
#undef KOLVEX_PASS

}  // namespace
