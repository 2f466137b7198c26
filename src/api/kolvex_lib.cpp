// The front door only dispatches: the containers frame the deflate stream.
#include "api/kolvex_lib.h"

#include "container/gzip_container.h"
#include "base/util.h"
#include "container/zlib_container.h"

void KolvexEncode(const KolvexSettings* options, KolvexOutputType format, const unsigned char* in,
                  size_t insize, unsigned char** out, size_t* outsize, KolvexTaskPool* pool,
                  std::string* report) {
  if (format == KOLVEX_FORMAT_GZIP) {
    KolvexEncodeGzip(options, in, insize, out, outsize, pool, report);
  } else if (format == KOLVEX_FORMAT_ZLIB) {
    KolvexEncodeZlib(options, in, insize, out, outsize, pool, report);
  } else if (format == KOLVEX_FORMAT_DEFLATE) {
    KolvexEncodeDeflate(options, in, insize, out, outsize, pool, report);
  } else {
    KOLVEX_ASSERT(0);
  }
}
