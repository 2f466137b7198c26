// The dynamic block header: how the code lengths are run-length coded, what
// that costs, and its writing.
#pragma once

#include <cstddef>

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
