// LodePNG's deflate hook, handing the filtered image data to the engine.
#include <algorithm>
#include <cstdlib>

#include <zlib.h>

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

// zlib counts in 32-bit units, so a large image is fed in pieces.
unsigned KolvexPNGQuickDeflate(unsigned char** out, size_t* outsize, const unsigned char* in,
                               size_t insize, const LodePNGCompressSettings* settings) {
  (void)settings;
  constexpr size_t kPiece = size_t{1} << 30;
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return KOLVEX_PNG_OUT_OF_MEMORY_ERROR;
  }
  const size_t bound = deflateBound(&zs, static_cast<uLong>(insize));
  auto* buffer = static_cast<unsigned char*>(std::malloc(bound));
  int ret = buffer == nullptr ? Z_MEM_ERROR : Z_OK;
  size_t read = 0;
  size_t written = 0;
  while (ret == Z_OK) {
    const size_t in_piece = std::min(kPiece, insize - read);
    const size_t out_piece = std::min(kPiece, bound - written);
    zs.next_in = const_cast<unsigned char*>(in + read);
    zs.avail_in = static_cast<uInt>(in_piece);
    zs.next_out = buffer + written;
    zs.avail_out = static_cast<uInt>(out_piece);
    ret = deflate(&zs, read + in_piece == insize ? Z_FINISH : Z_NO_FLUSH);
    read += in_piece - zs.avail_in;
    written += out_piece - zs.avail_out;
    if (ret == Z_BUF_ERROR && written < bound) ret = Z_OK;
  }
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) {
    std::free(buffer);
    return KOLVEX_PNG_OUT_OF_MEMORY_ERROR;
  }
  std::free(*out);
  *out = buffer;
  *outsize = written;
  return 0;
}
