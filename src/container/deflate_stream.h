// The raw DEFLATE stream: master blocks (parts) handed one after another to
// the part driver, continuing one bit stream. The containers frame it.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"
#include "base/util.h"
#include "block/bit_writer.h"

class KolvexTaskPool;

// Writes the whole input as one raw DEFLATE stream to out, which stands at a
// byte boundary, and leaves it at one. Parts and blocks run on pool's threads
// (null: the calling thread); the report lines go to *report (null:
// dropped). The bytes and lines are the same for any pool.
void KolvexEncodeDeflate(const KolvexSettings* options, const unsigned char* in, size_t insize,
                         KolvexBitWriter* out, KolvexTaskPool* pool = nullptr,
                         KolvexReportLines* report = nullptr);

// A stream fed part after part, for callers that do not hold the whole input.
struct KolvexDeflateStream {
  const KolvexSettings* settings = nullptr;
  size_t insize = 0;     // input bytes compressed so far
  size_t outsize = 0;    // output bytes appended so far
  KolvexTaskPool* pool = nullptr;  // runs each part's blocks; set after Init
  KolvexReportLines* report = nullptr;  // as for KolvexEncodeDeflate; set after Init
};

void KolvexDeflateStreamInit(const KolvexSettings* settings, KolvexDeflateStream* stream);

// Compresses in[instart, inend) as the stream's next part, continuing out's
// bit stream; the final part ends the stream (at a byte boundary) and prints
// the stream's report line. Matches reach back up to a window before
// instart, so in must hold the bytes from KolvexDeflateStreamKeepFrom(p) on,
// p being instart's offset in the whole input, at in[0]. Between calls the
// caller may take away out's complete bytes (KolvexBitWriter::DropComplete).
void KolvexDeflateStreamPart(KolvexDeflateStream* stream, bool final, const unsigned char* in,
                             size_t instart, size_t inend, KolvexBitWriter* out);

// The first input offset a part starting at part_start may look at. It is a
// multiple of the window so that the match finder's window slots (positions
// modulo the window) are those of the whole input in one buffer, which keeps
// the bytes the same without relying on the slots' rotation being harmless.
inline size_t KolvexDeflateStreamKeepFrom(size_t part_start) {
  constexpr size_t kWindow = KOLVEX_WINDOW_SIZE;
  if (part_start <= kWindow) return 0;
  return (part_start - kWindow) / kWindow * kWindow;
}
