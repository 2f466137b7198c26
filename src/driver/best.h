// The --best part driver: several complete encodings of a part, of which the
// smallest is kept. The default encoding is always one of them, so the
// result is never larger than the default.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/util.h"
#include "block/bit_writer.h"

class KolvexTaskPool;

// Same contract as KolvexEncodePart; the candidates and their blocks run on
// pool's threads (null: the calling thread), with the same bytes for any
// pool.
void KolvexBestEncodePart(const KolvexSettings* settings, bool final, const unsigned char* in,
                          size_t instart, size_t inend, KolvexBitWriter* out,
                          KolvexTaskPool* pool = nullptr, KolvexReportLines* report = nullptr);

// The whole of in[0, insize) as KolvexEncodeParts cuts it, each part as
// KolvexBestEncodePart encodes it: up to KOLVEX_PARTS_IN_FLIGHT parts at once
// on pool's threads, placed in order.
void KolvexBestEncodeParts(const KolvexSettings* settings, const unsigned char* in,
                           size_t insize, KolvexBitWriter* out, KolvexTaskPool* pool,
                           KolvexReportLines* report);

/*
Parts of a stream under --best, each encoded as soon as it is handed over,
side by side with the earlier ones still in progress, and placed in the order
they came: the bytes and lines of KolvexBestEncodePart on each in its turn,
as KolvexPartsAhead gives those of the default driver. Only for a pool of
several threads; KolvexPartsAheadWindow tells how many to keep in progress.
*/
class KolvexBestPartsAhead {
 public:
  KolvexBestPartsAhead(const KolvexSettings* settings, KolvexTaskPool* pool);
  // Waits for the parts still in progress.
  ~KolvexBestPartsAhead();
  KolvexBestPartsAhead(const KolvexBestPartsAhead&) = delete;
  KolvexBestPartsAhead& operator=(const KolvexBestPartsAhead&) = delete;

  size_t pending() const;
  // Starts in[instart, inend); the buffer moves here until the part is placed.
  void Start(bool final, KolvexVector<unsigned char>* in, size_t instart, size_t inend);
  bool OldestDone() const;
  // Waits for the oldest pending part (rethrowing its failure) and places it
  // at out's bit position, its lines to report; gives its input bytes and
  // whether it was final.
  void PlaceOldest(KolvexBitWriter* out, KolvexReportLines* report, size_t* inbytes,
                   bool* final);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
