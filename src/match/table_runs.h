// A match search's sublength table as runs: the longest lengths at which the
// nearest distance changes, the form the cache, the record and the shortest
// path keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/simd.h"
#include "base/util.h"

// sublen[k] is the nearest distance of a match of length k, for k from 3 to
// length. Run r covers the lengths after end[r - 1] (from 3) up to end[r],
// all at distance dist[r]. Writes at most max runs and returns their count
// (0 when length is below 3); with fewer than max, the last ends at length.
[[gnu::always_inline]] inline unsigned KolvexTableRuns(const uint16_t* sublen, size_t length,
                                                       unsigned max, uint16_t* end,
                                                       uint16_t* dist) {
  unsigned n = 0;
  for (size_t k = KOLVEX_MIN_MATCH; k <= length; ++k) {
    // Long stretches share one distance: several neighbours per compare.
#ifdef KOLVEX_SSE2
    for (; k + 8 <= length; k += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sublen + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sublen + k + 1));
      const unsigned differ =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(a, b))) & 0xffff;
      if (differ) {
        k += static_cast<size_t>(__builtin_ctz(differ)) / 2;
        break;
      }
    }
#else
    for (; k + 4 < length; k += 4) {
      uint64_t a, b;
      std::memcpy(&a, sublen + k, sizeof(a));
      std::memcpy(&b, sublen + k + 1, sizeof(b));
      if (a != b) break;
    }
#endif
    if (k == length || sublen[k] != sublen[k + 1]) {
      end[n] = static_cast<uint16_t>(k);
      dist[n] = sublen[k];
      if (++n == max) break;
    }
  }
  return n;
}
