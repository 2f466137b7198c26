// The dynamic block header: how the code lengths are run-length coded, what
// that costs, and its writing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/bit_writer.h"

// The run codes of the code-length alphabet a header may use: 16 (repeat the
// previous length), 17 and 18 (shorter and longer runs of zeros). The eight
// choices are numbered by their bits: with_16 1, with_17 2, with_18 4.
struct KolvexRunCodes {
  bool with_16 = true;
  bool with_17 = true;
  bool with_18 = true;
  static KolvexRunCodes Numbered(int number) {
    return {(number & 1) != 0, (number & 2) != 0, (number & 4) != 0};
  }
  int number() const { return (with_16 ? 1 : 0) | (with_17 ? 2 : 0) | (with_18 ? 4 : 0); }
};

// Evens out neighbouring symbol counts so that the code lengths come in runs
// the header codes cheaply.
void KolvexSmoothCountsForRuns(size_t* counts, size_t n);
// One alphabet's counts and their smoothing, kept so that counts changed at
// a few indexes are smoothed again only where that can change anything.
struct KolvexSmoothedCounts {
  static constexpr size_t kMost = 288;
  size_t n = 0;
  size_t counts[kMost];    // as set, and changed since
  size_t smoothed[kMost];  // KolvexSmoothCountsForRuns of the counts when last smoothed
  size_t length = 0;       // theirs, without trailing zeros
  uint8_t ends[kMost + 1];  // where that smoothing's strides ended
  size_t changed_lo = 1;    // counts changed since: [changed_lo, changed_hi]
  size_t changed_hi = 0;
  bool valid = false;
};
// Sets n counts and smooths them.
void KolvexSmoothedSet(const size_t* counts, size_t n, KolvexSmoothedCounts* s);
inline void KolvexSmoothedChange(size_t index, bool up, KolvexSmoothedCounts* s) {
  if (up) {
    ++s->counts[index];
  } else {
    --s->counts[index];
  }
  if (s->changed_lo > s->changed_hi) {
    s->changed_lo = s->changed_hi = index;
  } else if (index < s->changed_lo) {
    s->changed_lo = index;
  } else if (index > s->changed_hi) {
    s->changed_hi = index;
  }
}
// Smooths the counts as changed since; every index whose smoothed count may
// differ from the last smoothing's is in [*lo, *hi).
void KolvexSmoothedUpdate(KolvexSmoothedCounts* s, size_t* lo, size_t* hi);
// Gives a distance code of fewer than two lengths a second one.
void KolvexEnsureTwoDistanceCodes(unsigned* d_lengths);
// The header's size in bits with these run codes.
size_t KolvexDynamicHeaderBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                               KolvexRunCodes codes);
// The smallest header size; *codes gets the run codes that give it (the
// lowest number of those that tie).
size_t KolvexBestDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                               KolvexRunCodes* codes);
void KolvexWriteDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                              KolvexRunCodes codes, KolvexBitWriter* out);
