// The raw DEFLATE stream: master blocks (parts) handed one after another to
// the part driver, continuing one bit stream. The containers frame it.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"

class KolvexTaskPool;

// Appends the whole input as one raw DEFLATE stream to the caller's C-heap
// buffer (*out, *outsize), growing it with KolvexAppend; the caller frees it
// with free(). Parts and blocks run on pool's threads (null: the calling
// thread); the report lines go to standard error when report is null, else
// are appended to *report. The bytes and lines are the same for any pool.
void KolvexEncodeDeflate(const KolvexSettings* options, const unsigned char* in,
                         size_t insize, unsigned char** out, size_t* outsize,
                         KolvexTaskPool* pool = nullptr, std::string* report = nullptr);

// A stream fed part after part, for callers that do not hold the whole input.
struct KolvexDeflateStream {
  const KolvexSettings* settings = nullptr;
  unsigned char bp = 0;  // position 0..7 of the next bit in the last output byte
  size_t insize = 0;     // input bytes compressed so far
  size_t outsize = 0;    // output bytes appended so far
  KolvexTaskPool* pool = nullptr;  // runs each part's blocks; set after Init
  std::string* report = nullptr;   // as for KolvexEncodeDeflate; set after Init
};

void KolvexDeflateStreamInit(const KolvexSettings* settings, KolvexDeflateStream* stream);

// Compresses in[instart, inend) as the stream's next part; the final part
// ends the stream and prints the stream's report line. Matches reach back up
// to 32768 bytes before instart, so in must hold the bytes from
// KolvexDeflateStreamKeepFrom(p) on, p being instart's offset in the whole
// input, at in[0]. Between calls the caller may take the output away except
// its last byte while stream->bp is not 0: the next part continues that byte.
// A buffer left empty must be freed and passed on as null, since appending to
// an empty one allocates afresh.
void KolvexDeflateStreamPart(KolvexDeflateStream* stream, int final, const unsigned char* in,
                             size_t instart, size_t inend, unsigned char** out,
                             size_t* outsize);

// The first input offset a part starting at part_start may look at. It is a
// multiple of 32768 so that the match finder's window slots (positions modulo
// 32768) are those of the whole input in one buffer, which keeps the bytes
// the same without relying on the slots' rotation being harmless.
inline size_t KolvexDeflateStreamKeepFrom(size_t part_start) {
  constexpr size_t kWindow = 32768;
  if (part_start <= kWindow) return 0;
  return (part_start - kWindow) / kWindow * kWindow;
}
