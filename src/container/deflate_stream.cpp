// The raw DEFLATE stream: cuts the input into parts for the part driver and
// keeps the bit position and the byte counts between them.
#include "container/deflate_stream.h"

#include <cstdio>

#include "driver/best.h"
#include "driver/part_driver.h"
#include "base/util.h"

// Compresses input as one raw DEFLATE bit stream, either whole in a single call or part by part. A
// fed stream is reset first and then given its pool and report, after which parts are either
// encoded in turn or started side by side and placed in order. Both routes add to the same byte
// totals, and the final part pads the stream to a byte and triggers the report line.
void KolvexDeflateStreamInit(const KolvexSettings* settings, KolvexDeflateStream* stream) {
  *stream = KolvexDeflateStream();
  stream->settings = settings;
}

namespace {

// Totals grow with each part, but the line is printed only on the final one: parts of 1000 and 500
// input bytes report an original size of 1500.
void CountAndReport(KolvexDeflateStream* stream, bool final, size_t inbytes, size_t outbytes) {
  stream->insize += inbytes;
  stream->outsize += outbytes;
  if (final && stream->settings->verbose) {
    KolvexReport(stream->report, "Original Size: %lu, Deflate: %lu, Compression: %f%% Removed\n",
                 static_cast<unsigned long>(stream->insize),
                 static_cast<unsigned long>(stream->outsize),
                 KolvexRemovedPercent(stream->insize, stream->outsize));
  }
}

}  // namespace

void KolvexDeflateStreamPart(KolvexDeflateStream* stream, bool final, const unsigned char* in,
                             size_t instart, size_t inend, KolvexBitWriter* out) {
  // Measured afresh in each call, so bytes the caller has dropped from out between parts do not
  // upset outsize.
  const size_t before = out->size();
  if (stream->settings->best) {
    KolvexBestEncodePart(stream->settings, final, in, instart, inend, out, stream->pool,
                         stream->report);
  } else {
    KolvexEncodePart(stream->settings, final, in, instart, inend, out, nullptr, stream->pool,
                     stream->report);
  }
  // Earlier parts may end in the middle of a byte, and the next one continues at that bit; padding
  // there would break the stream.
  if (final) out->AlignToByte();
  CountAndReport(stream, final, inend - instart, out->size() - before);
}

size_t KolvexDeflateStreamWindow(const KolvexDeflateStream* stream) {
  return KolvexPartsAheadWindow(stream->pool);
}

void KolvexDeflateStreamStart(KolvexDeflateStream* stream, bool final,
                              KolvexVector<unsigned char>* in, size_t instart, size_t inend) {
  if (stream->settings->best) {
    // Made on the first start because the pool is set only after Init; its constructor asserts a
    // pool of more than one thread.
    if (!stream->best_ahead) {
      stream->best_ahead = std::make_unique<KolvexBestPartsAhead>(stream->settings, stream->pool);
    }
    stream->best_ahead->Start(final, in, instart, inend);
    return;
  }
  if (!stream->ahead) {
    stream->ahead = std::make_unique<KolvexPartsAhead>(stream->settings, stream->pool);
  }
  stream->ahead->Start(final, in, instart, inend);
}

size_t KolvexDeflateStreamPending(const KolvexDeflateStream* stream) {
  if (stream->best_ahead) return stream->best_ahead->pending();
  return stream->ahead ? stream->ahead->pending() : 0;
}

// False when nothing has been started.
bool KolvexDeflateStreamOldestDone(const KolvexDeflateStream* stream) {
  if (stream->best_ahead) return stream->best_ahead->OldestDone();
  return stream->ahead && stream->ahead->OldestDone();
}

// Needs a part started and not yet placed. Bytes are counted here rather than at the start, so the
// totals follow stream order.
void KolvexDeflateStreamPlace(KolvexDeflateStream* stream, KolvexBitWriter* out) {
  const size_t before = out->size();
  size_t inbytes = 0;
  bool final = false;
  if (stream->best_ahead) {
    stream->best_ahead->PlaceOldest(out, stream->report, &inbytes, &final);
  } else {
    stream->ahead->PlaceOldest(out, stream->report, &inbytes, &final);
  }
  if (final) out->AlignToByte();
  CountAndReport(stream, final, inbytes, out->size() - before);
}

// Every part sees the whole buffer, so matches reach back across the seams;
// only the last part is final.
void KolvexEncodeDeflate(const KolvexSettings* options, const unsigned char* in, size_t insize,
                         KolvexBitWriter* out, KolvexTaskPool* pool, KolvexReportLines* report) {
  KolvexDeflateStream stream;
  KolvexDeflateStreamInit(options, &stream);
  stream.pool = pool;
  stream.report = report;
  // out may already hold a container's header, such as gzip's 10 bytes, which the difference
  // leaves out.
  const size_t before = out->size();
  if (options->best) {
    KolvexBestEncodeParts(options, in, insize, out, pool, report);
  } else {
    KolvexEncodeParts(options, in, insize, out, pool, report);
  }
  CountAndReport(&stream, true, insize, out->size() - before);
  out->AlignToByte();
}
