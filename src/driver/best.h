// The --best part driver: several complete encodings of a part, of which the
// smallest is kept. The default encoding is always one of them, so the
// result is never larger than the default.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"
#include "block/bit_writer.h"

class KolvexTaskPool;

// Same contract as KolvexEncodePart, and a KolvexPartEncoder; the candidates
// and their blocks run on pool's threads (null: the calling thread), with the
// same bytes for any pool.
void KolvexBestEncodePart(const KolvexSettings* settings, bool final, const unsigned char* in,
                          size_t instart, size_t inend, KolvexBitWriter* out,
                          KolvexTaskPool* pool = nullptr, KolvexReportLines* report = nullptr);
