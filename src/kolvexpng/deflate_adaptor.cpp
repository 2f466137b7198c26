// LodePNG's deflate hook, handing the filtered image data to the engine.
#include "deflate_stream.h"
#include "png_internal.h"

/*
LodePNG passes an empty buffer and later releases it with free(); the
engine grows it with malloc/realloc, so the two agree on the heap. LodePNG
writes the zlib header and Adler-32 around the raw stream itself.
*/
unsigned KolvexPNGDeflateAdaptor(unsigned char** out, size_t* outsize,
                                 const unsigned char* in, size_t insize,
                                 const LodePNGCompressSettings* settings) {
  const auto* png_settings = static_cast<const KolvexPNGSettings*>(settings->custom_context);
  KolvexSettings options;
  KolvexInitSettings(&options);
  options.verbose = png_settings->verbose ? 1 : 0;
  options.iterations = insize < KOLVEX_PNG_SMALL_IMAGE_DATA ? png_settings->iterations_small
                                                            : png_settings->iterations_large;
  options.best = png_settings->best ? 1 : 0;
  KolvexEncodeDeflate(&options, in, insize, out, outsize, png_settings->pool,
                      png_settings->report);
  return 0;
}
