// The engine's front door: container choice and the entry that turns a whole
// input buffer into gzip, zlib or raw DEFLATE.
#pragma once

#include <cstddef>

#include "container/deflate_stream.h"
#include "base/settings.h"

enum KolvexOutputType {
  KOLVEX_FORMAT_GZIP = 0,
  KOLVEX_FORMAT_ZLIB = 1,
  KOLVEX_FORMAT_DEFLATE = 2
};

// Appends to the caller's C-heap buffer (*out, *outsize; null and 0 for a
// new one), which may move as it grows; the caller frees it with free(). When
// the engine throws, the buffer is freed and *out is null. Parts and blocks
// run on pool's threads (null: all on the calling thread). The verbose report
// goes to *report (null: dropped).
// The bytes and the report are the same for any pool.
void KolvexEncode(const KolvexSettings* options, KolvexOutputType format,
                  const unsigned char* in, size_t insize, unsigned char** out,
                  size_t* outsize, KolvexTaskPool* pool = nullptr,
                  KolvexReportLines* report = nullptr);
