// The --best part driver: several complete encodings of a part, of which the
// smallest is kept. The default encoding is always one of them, so the
// result is never larger than the default.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"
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
