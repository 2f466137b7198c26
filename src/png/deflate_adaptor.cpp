// LodePNG's deflate hook, handing the filtered image data to the engine.
#include <cstdlib>

#include "base/util.h"
#include "block/bit_writer.h"
#include "container/deflate_stream.h"
#include "png/png_internal.h"
#include "png/png_util.h"

/*
LodePNG passes an empty buffer and later releases it with free(); the
engine's bit writer grows it with malloc/realloc, so the two agree on the
heap. LodePNG
writes the zlib header and Adler-32 around the raw stream itself. On a
failure it releases nothing of the buffer, so that is done here.
*/
unsigned KolvexPNGDeflateAdaptor(unsigned char** out, size_t* outsize,
                                 const unsigned char* in, size_t insize,
                                 const LodePNGCompressSettings* settings) {
  auto* context =
      static_cast<KolvexPNGDeflateContext*>(const_cast<void*>(settings->custom_context));
  const KolvexPNGSettings* png_settings = context->settings;
  KolvexSettings options;
  KolvexInitSettings(&options);
  options.verbose = png_settings->verbose ? 1 : 0;
  options.iterations = insize < KOLVEX_PNG_SMALL_IMAGE_DATA ? png_settings->iterations_small
                                                            : png_settings->iterations_large;
  options.best = png_settings->best ? 1 : 0;
  // kolvexpng --best spends its time on colour modes and filters; more
  // starts of the engine's refinement would take half as long again on
  // small images for a few bytes.
  options.best_starts = 1;
  options.watch = png_settings->watch;
  KolvexBitWriter writer;
  writer.Adopt(*out, *outsize);
  *out = nullptr;
  *outsize = 0;
  // No exception may cross the codec: this is an entry of its own.
  context->failure = KolvexStatusOfRun([&] {
    KolvexEncodeDeflate(&options, in, insize, &writer, png_settings->pool, png_settings->report);
    return KolvexStatus();
  });
  if (!context->failure.ok()) return KOLVEX_PNG_OUT_OF_MEMORY_ERROR;  // the writer frees its bytes
  *out = writer.Release(outsize);
  return 0;
}
