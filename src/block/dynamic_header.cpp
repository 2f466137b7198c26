// The dynamic block header: the run-length coding of its code lengths, its
// size, the cheapest choice of run codes and its writing; and the count
// smoothing that makes the lengths code well in it.
#include "block/dynamic_header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/simd.h"
#include "base/util.h"
#include "block/tree.h"

namespace {

// Run lengths at which smoothing leaves counts alone: long runs of zeros or
// of one value already code well in the header.
constexpr size_t kLongZeroRun = 5;
constexpr size_t kLongValueRun = 7;
// Counts within this distance of a stride's reference are flattened together.
constexpr size_t kStrideTolerance = 4;

}  // namespace

namespace {

// Order in which the code-length code's own lengths are sent (RFC 1951).
constexpr unsigned kClOrder[19] = {16, 17, 18, 0,  8, 7,  9, 6,  10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

// The code-length symbols a header sends and their extra-bit values; only
// the writer keeps them.
struct RleRecorder {
  // One symbol per length at the most: 286 literal/length and 30 distance
  // lengths.
  static constexpr size_t kMost = 286 + 30;
  unsigned symbols[kMost];
  unsigned extra[kMost];
  size_t size = 0;
};

// Counts one code-length symbol and records it when writing.
inline void Send(unsigned sym, unsigned extra, size_t* cl_counts, RleRecorder* rec) {
  ++cl_counts[sym];
  if (rec) {
    KOLVEX_ASSERT(rec->size < RleRecorder::kMost);
    rec->symbols[rec->size] = sym;
    rec->extra[rec->size] = extra;
    ++rec->size;
  }
}

// The lengths a dynamic header sends (up to HLIT and HDIST) as runs of equal
// values; at most 286 + 30 of them.
struct LengthRun {
  unsigned value;
  unsigned count;
};
size_t HeaderLengthRuns(const unsigned* ll_lengths, const unsigned* d_lengths, LengthRun* runs,
                        unsigned* hlit_out, unsigned* hdist_out) {
  unsigned hlit = 29;
  while (hlit > 0 && ll_lengths[257 + hlit - 1] == 0) --hlit;
  unsigned hdist = 29;
  while (hdist > 0 && d_lengths[hdist] == 0) --hdist;

  // The lengths as bytes, then eight that no length is, so that a run's end
  // is found eight lengths at a time.
  constexpr size_t kWord = sizeof(uint64_t);
  uint8_t seq[286 + 30 + kWord];
  size_t total = 0;
  for (unsigned i = 0; i < hlit + 257; ++i) seq[total++] = static_cast<uint8_t>(ll_lengths[i]);
  for (unsigned i = 0; i < hdist + 1; ++i) seq[total++] = static_cast<uint8_t>(d_lengths[i]);
  std::memset(seq + total, 0xff, kWord);

  size_t nruns = 0;
  for (size_t i = 0; i < total;) {
    const uint8_t value = seq[i];
    size_t end = i + 1;
    if constexpr (std::endian::native == std::endian::little) {
      const uint64_t all = 0x0101010101010101u * value;
      for (;;) {
        uint64_t word;
        std::memcpy(&word, seq + end, kWord);
        if (word != all) {
          end += static_cast<size_t>(std::countr_zero(word ^ all)) / 8;
          break;
        }
        end += kWord;
      }
    } else {
      while (seq[end] == value) ++end;
    }
    runs[nruns++] = LengthRun{value, static_cast<unsigned>(end - i)};
    i = end;
  }
  *hlit_out = hlit;
  *hdist_out = hdist;
  return nruns;
}

// Run-length codes the header's lengths, counting the code-length symbols
// into cl_counts. Sizing and writing share it so that both see exactly the
// same sequence. Without a code for runs, a run is sent value by value.
void CountRunSymbols(const LengthRun* runs, size_t nruns, KolvexRunCodes codes, size_t* cl_counts,
                     RleRecorder* rec) {
  for (size_t i = 0; i < 19; ++i) cl_counts[i] = 0;
  for (size_t r = 0; r < nruns; ++r) {
    const unsigned x = runs[r].value;
    size_t count = runs[r].count;
    if (x == 0 && count >= 3) {
      if (codes.with_18) {
        while (count >= 11) {
          size_t run = count > 138 ? 138 : count;
          Send(18, static_cast<unsigned>(run - 11), cl_counts, rec);
          count -= run;
        }
      }
      if (codes.with_17) {
        while (count >= 3) {
          size_t run = count > 10 ? 10 : count;
          Send(17, static_cast<unsigned>(run - 3), cl_counts, rec);
          count -= run;
        }
      }
    }
    if (codes.with_16 && count >= 4) {
      Send(x, 0, cl_counts, rec);
      --count;
      while (count >= 3) {
        size_t run = count > 6 ? 6 : count;
        Send(16, static_cast<unsigned>(run - 3), cl_counts, rec);
        count -= run;
      }
    }
    if (!rec) {
      cl_counts[x] += count;
      continue;
    }
    for (; count > 0; --count) Send(x, 0, cl_counts, rec);
  }
}

// Runs of n sent in pieces of at most most, each of at least least: how
// many pieces, and what is left over (less than least), as the loops of
// CountRunSymbols cut them.
inline size_t Pieces(size_t n, size_t least, size_t most, size_t* left) {
  const size_t last = n % most;
  *left = last >= least ? 0 : last;
  return n / most + (last >= least ? 1 : 0);
}

// CountRunSymbols for all eight choices of run codes at once: a run of
// fewer than three zeros or four of another length is sent as it is under
// every choice, a longer run of another length in one of two ways, with 16
// or without, and a longer run of zeros in one of eight.
void CountEveryChoice(const LengthRun* runs, size_t nruns, size_t counts[8][19]) {
  size_t common[19] = {};
  size_t with_16[19] = {};
  size_t without_16[19] = {};
  size_t zeros[8][4] = {};  // symbols 0, 16, 17 and 18 for the runs of zeros
  for (size_t r = 0; r < nruns; ++r) {
    const unsigned x = runs[r].value;
    const size_t count = runs[r].count;
    if (x != 0) {
      if (count < 4) {
        common[x] += count;
        continue;
      }
      without_16[x] += count;
      size_t left;
      with_16[16] += Pieces(count - 1, 3, 6, &left);
      with_16[x] += 1 + left;
      continue;
    }
    if (count < 3) {
      common[0] += count;
      continue;
    }
    // The choices with and without 16 share what 17 and 18 send.
    for (int choice = 0; choice < 8; choice += 2) {
      size_t left = count;
      size_t n18 = 0, n17 = 0;
      if ((choice & 4) && left >= 11) n18 = Pieces(left, 11, 138, &left);
      if ((choice & 2) && left >= 3) n17 = Pieces(left, 3, 10, &left);
      zeros[choice][0] += left;
      zeros[choice][2] += n17;
      zeros[choice][3] += n18;
      if (left >= 4) {
        zeros[choice + 1][1] += Pieces(left - 1, 3, 6, &left);
        left += 1;
      }
      zeros[choice + 1][0] += left;
      zeros[choice + 1][2] += n17;
      zeros[choice + 1][3] += n18;
    }
  }
  for (int choice = 0; choice < 8; ++choice) {
    const size_t* runs_of_others = (choice & 1) ? with_16 : without_16;
    for (int i = 0; i < 19; ++i) counts[choice][i] = common[i] + runs_of_others[i];
    counts[choice][0] += zeros[choice][0];
    counts[choice][16] += zeros[choice][1];
    counts[choice][17] += zeros[choice][2];
    counts[choice][18] += zeros[choice][3];
  }
}

void CountCodeLengthSymbols(const unsigned* ll_lengths, const unsigned* d_lengths,
                            KolvexRunCodes codes, size_t* cl_counts, unsigned* hlit_out,
                            unsigned* hdist_out, RleRecorder* rec) {
  LengthRun runs[286 + 30];
  size_t nruns = HeaderLengthRuns(ll_lengths, d_lengths, runs, hlit_out, hdist_out);
  CountRunSymbols(runs, nruns, codes, cl_counts, rec);
}

// The code-length code for the counted symbols, and how many of its lengths
// the header sends.
void CodeLengthCode(const size_t* cl_counts, unsigned* cl_lengths, unsigned* hclen_out) {
  KolvexCodeLengthsFromCounts(cl_counts, 19, 7, cl_lengths);
  unsigned hclen = 15;
  while (hclen > 0 && cl_counts[kClOrder[hclen + 4 - 1]] == 0) --hclen;
  *hclen_out = hclen;
}

void RunLengthCodeLengths(const unsigned* ll_lengths, const unsigned* d_lengths,
                          KolvexRunCodes codes, size_t* cl_counts, unsigned* cl_lengths,
                          unsigned* hlit_out, unsigned* hdist_out, unsigned* hclen_out,
                          RleRecorder* rec) {
  CountCodeLengthSymbols(ll_lengths, d_lengths, codes, cl_counts, hlit_out, hdist_out, rec);
  CodeLengthCode(cl_counts, cl_lengths, hclen_out);
}

// Header size once the code-length symbols are counted.
size_t HeaderBitsFromCounts(const size_t* cl_counts) {
  unsigned cl_lengths[19];
  unsigned hclen;
  CodeLengthCode(cl_counts, cl_lengths, &hclen);
  size_t bits = 14 + 3 * (hclen + 4);
  for (int i = 0; i < 19; ++i) bits += cl_lengths[i] * cl_counts[i];
  bits += cl_counts[16] * 2 + cl_counts[17] * 3 + cl_counts[18] * 7;
  return bits;
}

// A header sends at most this many code-length symbols: one per length.
constexpr size_t kMostHeaderSymbols = 286 + 30;

// c log2 c for every count a header's code-length symbol can have.
const double* CountTimesLog() {
  static const std::array<double, kMostHeaderSymbols + 1> table = [] {
    std::array<double, kMostHeaderSymbols + 1> t{};
    for (size_t c = 1; c <= kMostHeaderSymbols; ++c) {
      t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }
    return t;
  }();
  return table.data();
}

/*
No more than HeaderBitsFromCounts: no prefix code sends the symbols in fewer
bits than their entropy, n log2 n - sum of c log2 c, whatever its lengths.
The sum is rounded down by far more than its rounding errors could add.
*/
size_t HeaderBitsAtLeast(const size_t* cl_counts) {
  unsigned hclen = 15;
  while (hclen > 0 && cl_counts[kClOrder[hclen + 4 - 1]] == 0) --hclen;
  size_t bits = 14 + 3 * (hclen + 4);
  bits += cl_counts[16] * 2 + cl_counts[17] * 3 + cl_counts[18] * 7;
  const double* clogc = CountTimesLog();
  size_t n = 0;
  double sum = 0;
  for (int i = 0; i < 19; ++i) {
    n += cl_counts[i];
    sum += clogc[cl_counts[i]];
  }
  KOLVEX_ASSERT(n <= kMostHeaderSymbols);
  const double entropy = clogc[n] - sum - 1e-6;
  return entropy > 0 ? bits + static_cast<size_t>(entropy) : bits;
}

}  // namespace

namespace {

// The end of the run of value that reaches from on, stopping at to.
inline size_t RunEnd(const size_t* counts, size_t from, size_t to, size_t value) {
  // Most runs are short.
  size_t end = from;
  const size_t first = std::min(to, from + 4);
  while (end < first && counts[end] == value) ++end;
  if (end < first) return end;
#if defined(KOLVEX_SSE2)
  if constexpr (sizeof(size_t) == 8) {
    // Then four counts at a time: the literals have long runs of zeros.
    const __m128i v = _mm_set1_epi64x(static_cast<long long>(value));
    while (end + 4 <= to) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + end));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + end + 2));
      const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(a, v), _mm_cmpeq_epi32(b, v));
      if (_mm_movemask_epi8(same) != 0xffff) break;
      end += 4;
    }
  }
#endif
  while (end < to && counts[end] == value) ++end;
  return end;
}

bool IsLongRun(size_t value, size_t run) {
  return (value == 0 && run >= kLongZeroRun) || (value != 0 && run >= kLongValueRun);
}

// What the next stride is compared with, set where a stride ends at i.
size_t StrideLimit(const size_t* counts, size_t length, size_t i) {
  if (i + 3 < length) return (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
  return i < length ? counts[i] : 0;
}

// Where the smoothing's scan stands at the top of an iteration: the maximal
// run of equal counts holding i is [run_start, run_end) once i reaches it.
struct SmoothState {
  size_t i = 0;
  size_t run_start = 0;
  size_t run_end = 0;
  bool long_run = false;
  size_t stride = 0;
  size_t sum = 0;
  size_t limit = 0;
};

SmoothState FirstState(const size_t* counts) {
  SmoothState st;
  st.limit = counts[0];
  return st;
}

/*
The smoothing's scan of counts[0, length) from st on. It reads counts only
at or after the position it stands on and writes out only before it, so out
may be counts itself. Inside a long run every position ends a stride of one,
which leaves nothing behind but what the run's last position sets, so the
positions between its first and its last are skipped.

Traced, it also copies every position it passes from counts to out before
the strides flatten them, marks in ends which of them end a stride (and
clears the others), and stops at the first stride end at that
stop(at, run_start) accepts, which sees ends[at] as it was, once it has
flattened the stride before; it returns that end, or length + 1 after the
whole scan.
*/
template <bool kTraced, typename Stop>
size_t SmoothScan(const size_t* counts, size_t length, SmoothState st, size_t* out,
                  uint8_t* ends, Stop stop) {
  size_t run_start = st.run_start;
  size_t run_end = st.run_end;
  bool long_run = st.long_run;
  size_t stride = st.stride;
  size_t sum = st.sum;
  size_t limit = st.limit;
  for (size_t i = st.i; i <= length; ++i) {
    bool first_of_long_run = false;
    if (i < length && i == run_end) {
      const size_t value = counts[i];
      run_start = i;
      run_end = RunEnd(counts, i + 1, length, value);
      long_run = IsLongRun(value, run_end - i);
      first_of_long_run = long_run;
    }
    const bool stride_ends =
        i == length || (long_run && i < length) ||
        (counts[i] > limit ? counts[i] - limit : limit - counts[i]) >= kStrideTolerance;
    if (stride_ends) {
      if (stride >= 4 || (stride == 3 && sum == 0)) {
        size_t v = 0;
        if (sum != 0) {
          v = (sum + stride / 2) / stride;
          if (v < 1) v = 1;
        }
        for (size_t k = i - stride; k < i; ++k) out[k] = v;
      }
      stride = 0;
      sum = 0;
      const size_t at = i;
      if (kTraced) {
        const bool done = stop(at, run_start);
        ends[at] = 1;
        if (done) return at;
        if (at < length) out[at] = counts[at];
      }
      if (first_of_long_run && run_end - 1 > i) {
        // Long runs are never flattened: their counts stay for the skip.
        i = run_end - 1;
        if (kTraced) {
          for (size_t k = at + 1; k <= i; ++k) {
            out[k] = counts[k];
            ends[k] = 0;
          }
        }
      }
      limit = StrideLimit(counts, length, i);
    } else if (kTraced) {
      out[i] = counts[i];
      ends[i] = 0;
    }
    ++stride;
    if (i < length) sum += counts[i];
  }
  return length + 1;
}

size_t LengthWithoutTrailingZeros(const size_t* counts, size_t n) {
  size_t length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  return length;
}

// The whole smoothing of s's counts, traced.
void SmoothAll(KolvexSmoothedCounts* s) {
  std::copy(s->counts, s->counts + s->n, s->smoothed);
  s->length = LengthWithoutTrailingZeros(s->counts, s->n);
  if (s->length > 0) {
    SmoothScan<true>(s->counts, s->length, FirstState(s->counts), s->smoothed, s->ends,
                     [](size_t, size_t) { return false; });
  }
  s->valid = true;
}

}  // namespace

// Evens out neighbouring counts so the code lengths come out in runs that the
// header codes cheaply; the small loss in symbol bits is usually more than
// repaid. Runs that are already long are kept as they are, and trailing
// zeros are never touched (they decide HLIT and HDIST).
void KolvexSmoothCountsForRuns(size_t* counts, size_t n) {
  const size_t length = LengthWithoutTrailingZeros(counts, n);
  if (length == 0) return;
  SmoothScan<false>(counts, length, FirstState(counts), counts, nullptr,
                    [](size_t, size_t) { return false; });
}

void KolvexSmoothedSet(const size_t* counts, size_t n, KolvexSmoothedCounts* s) {
  KOLVEX_ASSERT(n <= KolvexSmoothedCounts::kMost);
  s->n = n;
  std::copy(counts, counts + n, s->counts);
  s->changed_lo = 1;
  s->changed_hi = 0;
  SmoothAll(s);
}

/*
Counts changed in [lo, hi] (and with the same length) leave the scan as it
was up to the last stride end whose handling, like everything before it,
read counts before lo only: its run ends before lo, and so do the four
counts its next stride is compared with. From there the scan runs again,
until a stride end where the last scan also had one, in a run that starts
after hi + 1: there both scans stand in the same state, made of counts after
hi alone, and go on alike.
*/
void KolvexSmoothedUpdate(KolvexSmoothedCounts* s, size_t* lo, size_t* hi) {
  *lo = 0;
  *hi = 0;
  if (s->changed_lo > s->changed_hi) return;
  size_t x_lo = s->changed_lo;
  size_t x_hi = s->changed_hi;
  s->changed_lo = 1;
  s->changed_hi = 0;
  const size_t* counts = s->counts;
  const size_t length = s->length;
  // The counts past the length were zero, and only [x_lo, x_hi] changed.
  auto length_kept = [&] {
    if (counts[length - 1] == 0) return false;
    for (size_t k = std::max(length, x_lo); k <= x_hi; ++k) {
      if (counts[k] != 0) return false;
    }
    return true;
  };
  if (!s->valid || length == 0 || !length_kept()) {
    SmoothAll(s);
    *hi = s->n;
    return;
  }
  // Past the length every count is zero, as it was.
  if (x_lo >= length) return;
  if (x_hi >= length) x_hi = length - 1;

  SmoothState st = FirstState(counts);
  for (size_t e = x_lo; e-- > 0;) {
    if (!s->ends[e]) continue;
    const size_t value = counts[e];
    size_t run_start = e;
    while (run_start > 0 && counts[run_start - 1] == value) --run_start;
    // A run that reaches x_lo rules e out whatever its length.
    const size_t run_end = RunEnd(counts, e + 1, x_lo, value);
    const bool long_run = IsLongRun(value, run_end - run_start);
    size_t i = e;
    if (long_run && e == run_start && run_end - 1 > e) i = run_end - 1;
    if (std::max(i + 3, run_end) >= x_lo) continue;
    // As the scan leaves the stride end at e: a stride of one at i.
    s->smoothed[i] = counts[i];
    st.i = i + 1;
    st.run_start = run_start;
    st.run_end = run_end;
    st.long_run = long_run;
    st.stride = 1;
    st.sum = counts[i];
    st.limit = StrideLimit(counts, length, i);
    break;
  }
  const size_t from = st.i == 0 ? 0 : st.i - 1;
  const uint8_t* ends = s->ends;
  const size_t to = SmoothScan<true>(counts, length, st, s->smoothed, s->ends,
                                     [ends, x_hi](size_t at, size_t run_start) {
                                       return run_start >= x_hi + 2 && ends[at];
                                     });
  *lo = from;
  *hi = std::min(to, length);
}

// Inflaters reject or mishandle a distance code with fewer than two codes, so
// a block without matches, or with a single distance symbol, gets a second one.
void KolvexEnsureTwoDistanceCodes(unsigned* d_lengths) {
  int used = 0;
  for (int i = 0; i < 30; ++i) {
    if (d_lengths[i]) ++used;
  }
  if (used >= 2) return;
  if (used == 0) {
    d_lengths[0] = 1;
    d_lengths[1] = 1;
  } else if (d_lengths[0] == 0) {
    d_lengths[0] = 1;
  } else {
    d_lengths[1] = 1;
  }
}

size_t KolvexDynamicHeaderBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                               KolvexRunCodes codes) {
  size_t cl_counts[19];
  unsigned hlit, hdist;
  CountCodeLengthSymbols(ll_lengths, d_lengths, codes, cl_counts, &hlit, &hdist, nullptr);
  return HeaderBitsFromCounts(cl_counts);
}

/*
Tries all eight choices of the run codes 16, 17 and 18; the smallest header
wins, and of those that tie the lowest number. The size depends on the
symbol counts alone, and choices often count the same (17 and 18 change
nothing without runs of zeros), so those are sized once. Sizing takes a
code-length code; a choice whose counts' lower bound already loses needs
none, so the one that usually wins, every run code, is sized first.
*/
size_t KolvexBestDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                               KolvexRunCodes* codes) {
  constexpr int kOrder[8] = {7, 0, 1, 2, 3, 4, 5, 6};
  size_t best = 0;
  int best_number = -1;
  size_t counts[8][19];
  size_t sizes[8];
  LengthRun runs[286 + 30];
  unsigned hlit, hdist;
  const size_t nruns = HeaderLengthRuns(ll_lengths, d_lengths, runs, &hlit, &hdist);
  CountEveryChoice(runs, nruns, counts);
  for (int k = 0; k < 8; ++k) {
    const int i = kOrder[k];
    // A choice counted the same as one before it loses to that one, or ties
    // and has the higher number, unless it is numbered lower.
    int same = -1;
    for (int m = 0; m < k && same < 0; ++m) {
      if (std::equal(counts[i], counts[i] + 19, counts[kOrder[m]])) same = kOrder[m];
    }
    size_t bits;
    if (same >= 0 && sizes[same] != SIZE_MAX) {
      bits = sizes[same];
    } else if (best_number >= 0) {
      const size_t least = HeaderBitsAtLeast(counts[i]);
      if (least > best || (least == best && i > best_number)) {
        sizes[i] = SIZE_MAX;  // not sized
        continue;
      }
      bits = HeaderBitsFromCounts(counts[i]);
    } else {
      bits = HeaderBitsFromCounts(counts[i]);
    }
    sizes[i] = bits;
    if (best_number < 0 || bits < best || (bits == best && i < best_number)) {
      best = bits;
      best_number = i;
    }
  }
  *codes = KolvexRunCodes::Numbered(best_number);
  return best;
}

void KolvexWriteDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                              KolvexRunCodes codes, KolvexBitWriter* out) {
  size_t cl_counts[19];
  unsigned cl_lengths[19];
  unsigned cl_codes[19];
  unsigned hlit, hdist, hclen;
  RleRecorder rec;
  RunLengthCodeLengths(ll_lengths, d_lengths, codes, cl_counts, cl_lengths, &hlit, &hdist, &hclen,
                       &rec);
  KolvexCanonicalCodes(cl_lengths, 19, 7, cl_codes);

  out->PutBits(hlit, 5);
  out->PutBits(hdist, 5);
  out->PutBits(hclen, 4);
  for (unsigned i = 0; i < hclen + 4; ++i) {
    out->PutBits(cl_lengths[kClOrder[i]], 3);
  }

  for (size_t i = 0; i < rec.size; ++i) {
    unsigned sym = rec.symbols[i];
    out->PutCode(cl_codes[sym], cl_lengths[sym]);
    if (sym == 16) out->PutBits(rec.extra[i], 2);
    if (sym == 17) out->PutBits(rec.extra[i], 3);
    if (sym == 18) out->PutBits(rec.extra[i], 7);
  }
}
