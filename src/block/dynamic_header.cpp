// The dynamic block header: the run-length coding of its code lengths, its
// size, the cheapest choice of run codes and its writing; and the count
// smoothing that makes the lengths code well in it.
#include "block/dynamic_header.h"

#include <algorithm>
#include <cstdlib>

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

// The code-length symbols a header sends and their extra-bit values, in
// growing arrays; only the writer keeps them.
struct RleRecorder {
  RleRecorder() = default;
  RleRecorder(const RleRecorder&) = delete;
  RleRecorder& operator=(const RleRecorder&) = delete;
  ~RleRecorder() {
    std::free(symbols);
    std::free(extra);
  }
  unsigned* symbols = nullptr;
  unsigned* extra = nullptr;
  size_t size = 0;
  size_t extra_size = 0;
};

// Counts one code-length symbol and records it when writing.
inline void Send(unsigned sym, unsigned extra, size_t* cl_counts, RleRecorder* rec) {
  ++cl_counts[sym];
  if (rec) {
    KolvexAppend(sym, &rec->symbols, &rec->size);
    KolvexAppend(extra, &rec->extra, &rec->extra_size);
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

  unsigned seq[286 + 30];
  size_t total = 0;
  for (unsigned i = 0; i < hlit + 257; ++i) seq[total++] = ll_lengths[i];
  for (unsigned i = 0; i < hdist + 1; ++i) seq[total++] = d_lengths[i];

  size_t nruns = 0;
  for (size_t i = 0; i < total;) {
    size_t count = 1;
    while (i + count < total && seq[i + count] == seq[i]) ++count;
    runs[nruns++] = LengthRun{seq[i], static_cast<unsigned>(count)};
    i += count;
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

}  // namespace

// Evens out neighbouring counts so the code lengths come out in runs that the
// header codes cheaply; the small loss in symbol bits is usually more than
// repaid. Runs that are already long are kept as they are, and trailing
// zeros are never touched (they decide HLIT and HDIST).
void KolvexSmoothCountsForRuns(size_t* counts, size_t n) {
  size_t length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;

  // The maximal run of equal counts holding i is [run_start, run_end); found
  // as i reaches it. Inside a long run every position ends a stride of one,
  // which leaves nothing behind but what the run's last position sets, so
  // the positions between its first and its last are skipped.
  size_t run_end = 0;
  bool long_run = false;
  size_t stride = 0;
  size_t sum = 0;
  size_t limit = counts[0];
  for (size_t i = 0; i <= length; ++i) {
    bool first_of_long_run = false;
    if (i < length && i == run_end) {
      const size_t value = counts[i];
      run_end = i + 1;
      while (run_end < length && counts[run_end] == value) ++run_end;
      const size_t run = run_end - i;
      long_run = (value == 0 && run >= kLongZeroRun) || (value != 0 && run >= kLongValueRun);
      first_of_long_run = long_run;
    }
    bool ends = i == length || (long_run && i < length) ||
                (counts[i] > limit ? counts[i] - limit : limit - counts[i]) >= kStrideTolerance;
    if (ends) {
      if (stride >= 4 || (stride == 3 && sum == 0)) {
        size_t v = 0;
        if (sum != 0) {
          v = (sum + stride / 2) / stride;
          if (v < 1) v = 1;
        }
        for (size_t k = i - stride; k < i; ++k) counts[k] = v;
      }
      stride = 0;
      sum = 0;
      if (first_of_long_run && run_end - 1 > i) {
        // Long runs are never flattened: their counts stay for the skip.
        i = run_end - 1;
      }
      if (i + 3 < length) {
        limit = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
      } else if (i < length) {
        limit = counts[i];
      } else {
        limit = 0;
      }
    }
    ++stride;
    if (i < length) sum += counts[i];
  }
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

// Tries all eight choices of the run codes 16, 17 and 18; only a strictly
// smaller header replaces the best, so ties keep the lowest number.
// The size depends on the symbol counts alone, and choices often count
// the same (17 and 18 change nothing without runs of zeros), so those are
// sized once.
size_t KolvexBestDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                               KolvexRunCodes* codes) {
  size_t best = 0;
  int best_number = 0;
  size_t counts[8][19];
  size_t sizes[8];
  LengthRun runs[286 + 30];
  unsigned hlit, hdist;
  const size_t nruns = HeaderLengthRuns(ll_lengths, d_lengths, runs, &hlit, &hdist);
  for (int i = 0; i < 8; ++i) {
    CountRunSymbols(runs, nruns, KolvexRunCodes::Numbered(i), counts[i], nullptr);
    int same = 0;
    while (same < i && !std::equal(counts[i], counts[i] + 19, counts[same])) ++same;
    sizes[i] = same < i ? sizes[same] : HeaderBitsFromCounts(counts[i]);
    size_t bits = sizes[i];
    if (i == 0 || bits < best) {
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
