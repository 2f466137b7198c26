// The front door only dispatches: the containers frame the deflate stream.
#include "api/kolvex_lib.h"

#include "base/util.h"
#include "block/bit_writer.h"
#include "container/gzip_container.h"
#include "container/zlib_container.h"

// Frames the stream as format asks and hands the finished buffer to the caller through out and
// outsize.
void KolvexEncode(const KolvexSettings* options, KolvexOutputType format, const unsigned char* in,
                  size_t insize, unsigned char** out, size_t* outsize, KolvexTaskPool* pool,
                  KolvexReportLines* report) {
  KOLVEX_ASSERT(format == KOLVEX_FORMAT_GZIP || format == KOLVEX_FORMAT_ZLIB ||
                format == KOLVEX_FORMAT_DEFLATE);
  KolvexBitWriter writer;
  // The writer starts from the buffer passed in. Clearing the caller's pointer afterwards means
  // that if an encoder throws before Release, Compress finds null and frees nothing.
  writer.Adopt(*out, *outsize);
  *out = nullptr;
  *outsize = 0;
  if (format == KOLVEX_FORMAT_GZIP) {
    KolvexEncodeGzip(options, in, insize, &writer, pool, report);
  } else if (format == KOLVEX_FORMAT_ZLIB) {
    KolvexEncodeZlib(options, in, insize, &writer, pool, report);
  } else {
    KolvexEncodeDeflate(options, in, insize, &writer, pool, report);
  }
  *out = writer.Release(outsize);
}
