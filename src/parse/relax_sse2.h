// The shortest path's relaxation four lengths a step, with SSE2. Included
// only where base/simd.h says KOLVEX_SSE2.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"
#include "base/util.h"
#include "parse/relax.h"
#include "parse/squeeze.h"

// Part of the shortest path's unit (squeeze.cpp alone includes this, with
// internal linkage, so that it inlines as one file).
namespace {

/*
KolvexRelaxEach for a tabled model, several lengths per step: each lane makes the
same skip test, addition and comparison as one length alone, and the lanes
that improve are blended into the costs and lengths instead of branched on
(which way a lane goes is close to random). Every run is stepped through
from its first length; a step reaching past the run's end leaves those
lanes as they were, for the next run. Long matches mostly reach lengths
whose cost no match can improve, so sixteen lengths are tested at once
first, then, with floors, against the floor of those lengths at the run's
distance code. A step reads and writes cj and lj up to kmax + lanes - 1, and dp up
to that length (KOLVEX_STEP_REACH bounds it).
*/
// Lanes of a group that lie within a run, by how many do.
alignas(16) constexpr int32_t KOLVEX_FOUR_WITHIN[5][4] = {
    {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};

// Lengths k4 to k4 + 3 for the lanes in pass, old their costs.
inline void KolvexRelaxFour(float* cj, uint16_t* lj, size_t k4, __m128 pass, __m128 old,
                            __m128d vbase_d, const double* dp) {
  if (!_mm_movemask_ps(pass)) return;
  const __m128d lo = _mm_add_pd(vbase_d, _mm_loadu_pd(dp + k4));
  const __m128d hi = _mm_add_pd(vbase_d, _mm_loadu_pd(dp + k4 + 2));
  KOLVEX_INNER_ASSERT(_mm_movemask_pd(_mm_cmplt_pd(lo, _mm_setzero_pd())) == 0 &&
                      _mm_movemask_pd(_mm_cmplt_pd(hi, _mm_setzero_pd())) == 0);
  const __m128d blo = _mm_cmplt_pd(lo, _mm_cvtps_pd(old));
  const __m128d bhi = _mm_cmplt_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(old, old)));
  const __m128 better = _mm_and_ps(
      pass, _mm_shuffle_ps(_mm_castpd_ps(blo), _mm_castpd_ps(bhi), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128 narrowed = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  _mm_storeu_ps(cj + k4, _mm_or_ps(_mm_and_ps(better, narrowed), _mm_andnot_ps(better, old)));
  const __m128i b16 = _mm_packs_epi32(_mm_castps_si128(better), _mm_castps_si128(better));
  __m128i* l = reinterpret_cast<__m128i*>(lj + k4);
  const __m128i newl =
      _mm_add_epi16(_mm_set1_epi16(static_cast<short>(k4)), _mm_setr_epi16(0, 1, 2, 3, 0, 0, 0, 0));
  _mm_storel_epi64(
      l, _mm_or_si128(_mm_and_si128(b16, newl), _mm_andnot_si128(b16, _mm_loadl_epi64(l))));
}

// In lane 0, the largest float not above base + floor[0] (their sum in
// double, base in both lanes of vbase_d): the lengths whose costs are at
// most it are left out by the floor (see KOLVEX_FLOORS).
[[gnu::always_inline]] inline __m128 KolvexFloorCut(__m128d vbase_d, const double* floor) {
  const __m128d t = _mm_add_sd(vbase_d, _mm_load_sd(floor));
  const __m128 near = _mm_cvtsd_ss(_mm_castpd_ps(t), t);
  // Rounded up: one step of the bits down gives the float below (t >= 0).
  const __m128i up = _mm_castpd_si128(_mm_cmpgt_sd(_mm_cvtss_sd(t, near), t));
  return _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(near), up));
}

template <bool kBound, bool kFloors, typename Model, typename Runs>
void KolvexRelaxFours(const Model& model, const Runs& runs, size_t kmax, float fmincost, float base,
                      float* cj, uint16_t* lj) {
  const __m128 vbase = _mm_set1_ps(base);
  const __m128d vbase_d = _mm_set1_pd(static_cast<double>(base));
  const __m128 vmin = _mm_set1_ps(kBound ? KolvexSkipBound(base, fmincost) : fmincost);
  auto pass = [&](__m128 old) {
    return kBound ? _mm_cmpgt_ps(old, vmin) : _mm_cmpgt_ps(_mm_sub_ps(old, vbase), vmin);
  };
  KolvexForEachRun(model, runs, kmax, [&](size_t k, size_t hi, unsigned, const double* dp) {
    for (; k + 15 <= hi; k += 16) {
      const __m128 o0 = _mm_loadu_ps(cj + k);
      const __m128 o1 = _mm_loadu_ps(cj + k + 4);
      const __m128 o2 = _mm_loadu_ps(cj + k + 8);
      const __m128 o3 = _mm_loadu_ps(cj + k + 12);
      __m128 p0 = pass(o0);
      __m128 p1 = pass(o1);
      __m128 p2 = pass(o2);
      __m128 p3 = pass(o3);
      if (!_mm_movemask_ps(_mm_or_ps(_mm_or_ps(p0, p1), _mm_or_ps(p2, p3)))) continue;
      if constexpr (kFloors) {
        __m128 cut = KolvexFloorCut(vbase_d, dp + KOLVEX_FLOORS + k);
        cut = _mm_shuffle_ps(cut, cut, 0);
        KolvexCheckCut(dp, k, base, _mm_cvtss_f32(cut), cj);
        p0 = _mm_and_ps(p0, _mm_cmpgt_ps(o0, cut));
        p1 = _mm_and_ps(p1, _mm_cmpgt_ps(o1, cut));
        p2 = _mm_and_ps(p2, _mm_cmpgt_ps(o2, cut));
        p3 = _mm_and_ps(p3, _mm_cmpgt_ps(o3, cut));
        if (!_mm_movemask_ps(_mm_or_ps(_mm_or_ps(p0, p1), _mm_or_ps(p2, p3)))) continue;
      }
      KolvexRelaxFour(cj, lj, k, p0, o0, vbase_d, dp);
      KolvexRelaxFour(cj, lj, k + 4, p1, o1, vbase_d, dp);
      KolvexRelaxFour(cj, lj, k + 8, p2, o2, vbase_d, dp);
      KolvexRelaxFour(cj, lj, k + 12, p3, o3, vbase_d, dp);
    }
    for (; k <= hi; k += 4) {
      const __m128 old = _mm_loadu_ps(cj + k);
      const __m128 lanes = _mm_load_ps(
          reinterpret_cast<const float*>(KOLVEX_FOUR_WITHIN[std::min<size_t>(hi + 1 - k, 4)]));
      KolvexRelaxFour(cj, lj, k, _mm_and_ps(pass(old), lanes), old, vbase_d, dp);
    }
  });
}

}  // namespace
