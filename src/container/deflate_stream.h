// The raw DEFLATE stream: master blocks (parts) handed one after another to
// the part driver, continuing one bit stream. The containers frame it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/util.h"
#include "block/bit_writer.h"
#include "driver/best.h"
#include "driver/part_driver.h"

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
  std::unique_ptr<KolvexPartsAhead> ahead;  // parts side by side, once started
  std::unique_ptr<KolvexBestPartsAhead> best_ahead;  // the same under --best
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

// Parts side by side, for a caller that reads the next part while earlier
// ones compress: how many may be in progress at once, 0 when each part is
// compressed in its turn with KolvexDeflateStreamPart (one thread).
size_t KolvexDeflateStreamWindow(const KolvexDeflateStream* stream);
// Starts the stream's next part, in as for KolvexDeflateStreamPart; the
// buffer moves to the stream until the part is placed.
void KolvexDeflateStreamStart(KolvexDeflateStream* stream, bool final,
                              KolvexVector<unsigned char>* in, size_t instart, size_t inend);
// Parts started and not yet placed, and whether the oldest is finished.
size_t KolvexDeflateStreamPending(const KolvexDeflateStream* stream);
bool KolvexDeflateStreamOldestDone(const KolvexDeflateStream* stream);
// Waits for the oldest started part and continues out's bit stream with it,
// as KolvexDeflateStreamPart would have.
void KolvexDeflateStreamPlace(KolvexDeflateStream* stream, KolvexBitWriter* out);

// The first input offset a part starting at part_start may look at. It is a
// multiple of the window so that the match finder's window slots (positions
// modulo the window) are those of the whole input in one buffer, which keeps
// the bytes the same without relying on the slots' rotation being harmless.
inline size_t KolvexDeflateStreamKeepFrom(size_t part_start) {
  if (part_start <= KOLVEX_WINDOW_SIZE) return 0;
  return (part_start - KOLVEX_WINDOW_SIZE) / KOLVEX_WINDOW_SIZE * KOLVEX_WINDOW_SIZE;
}
