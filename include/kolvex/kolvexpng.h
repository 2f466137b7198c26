/*
 * kolvexpng: rewrite a PNG image smaller with the engine of the kolvexpng
 * program. The image is decoded, filter strategies are tried while the colour
 * mode is chosen, the image data is compressed with the kolvex engine, and the
 * result is checked to show the same pixels as the input (within what the
 * lossy settings allow) before it is returned.
 *
 *   unsigned char* png;
 *   size_t pngsize;
 *   if (kolvexpng_optimize(NULL, data, size, &png, &pngsize) == KOLVEX_OK) {
 *     if (pngsize < size) fwrite(png, 1, pngsize, file);
 *     kolvex_free(png);
 *   }
 *
 * Threads: kolvexpng_optimize may be called from any number of threads at
 * once; settings and input are only read (codec_error is written by its own
 * call only). The call's own threads are started and joined inside it; the
 * progress and log callbacks run on the calling thread or on those threads,
 * one call at a time. The library never prints and never ends the process.
 *
 * Link with kolvex::kolvexpng (CMake) or `pkg-config --cflags --libs
 * kolvexpng`.
 */
#ifndef KOLVEX_KOLVEXPNG_H
#define KOLVEX_KOLVEXPNG_H

#include <stddef.h>

#include <kolvex/kolvex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fill with kolvexpng_default_settings, then change what is wanted. New
   fields are only ever added at the end: the library reads the fields that
   struct_size covers and takes the defaults for the rest. */
typedef struct kolvexpng_settings {
  /* sizeof(kolvexpng_settings) as the caller compiled it; set by
     kolvexpng_default_settings. */
  size_t struct_size;
  /* Engine iterations for image data below 200000 bytes (default 15) and
     for larger data (default 5); each at least 1. */
  int iterations_small;
  int iterations_large;
  /* Nonzero: compress with the PNG codec's own quick deflate instead of the
     engine (default 0). */
  int quick;
  /* Nonzero: the colour of fully transparent pixels may change (default 0). */
  int lossy_transparent;
  /* Nonzero: 16-bit channels are reduced to 8 bits (default 0). */
  int lossy_8bit;
  /* Filter strategies to try with full compression, as letters: "0" to "4"
     (that PNG filter type on every scanline), "m" minimum sum, "e" entropy,
     "p" the input's own filters, "b" brute force. Null or "" (the default)
     picks the likely best strategy by trying each quickly. */
  const char* filters;
  /* Metadata chunks to keep besides IHDR, PLTE, tRNS, IDAT and IEND: four-
     letter names separated by single commas, e.g. "tEXt,gAMA"; null or ""
     (the default) keeps none. */
  const char* keepchunks;
  /* Threads that may work at once; 0 (the default) means every core this
     process may use. The result is the same for any value. */
  int threads;
  /* Hand the strategies' sizes and the engine's report lines to log
     (default 0). */
  int verbose;
  /* Nonzero: also try costlier candidates and keep the smallest, as the
     program's --best; never larger than the default (default 0). */
  int best;
  /* Nonzero: keep the chunks that change how the image is shown (gAMA,
     cHRM, sRGB, iCCP, sBIT, cICP, mDCV, cLLI, eXIf), as the program's
     --keepcolor; by default (0) they are removed. */
  int keepcolor;
  /* As in kolvex_settings: done and total count the encodes of the image
     (total grows with best as candidates are added); the last call before
     kolvexpng_optimize returns has done equal to total. Null (the default)
     for none. */
  kolvex_progress_fn progress;
  /* Receives the lines that the kolvexpng program prints with --verbose, in
     its order; null (the default) drops them. */
  kolvex_log_fn log;
  /* Passed to progress and log (default null). */
  void* user;
  /* An image that would need more memory than this many MiB is refused with
     KOLVEX_OUT_OF_MEMORY before it is decoded, as the program's --max_memory
     (default: half of the physical memory; 0: no limit). */
  size_t max_memory;
  /* When not null, set on every call: the codec's error number when the
     status is KOLVEX_PNG_DECODE_ERROR (kolvexpng_codec_error_text tells
     what it means), else 0 (default null). */
  int* codec_error;
} kolvexpng_settings;

/* The command line's defaults, as above. */
KOLVEX_API void kolvexpng_default_settings(kolvexpng_settings* settings);

/*
 * Recompresses the PNG png[0..pngsize). settings may be null for the
 * defaults. On KOLVEX_OK, *out holds the new PNG file of *outsize bytes, to be
 * released with kolvex_free; it may be larger than the input (the kolvexpng
 * program keeps the original then), so compare the sizes. An animated PNG
 * keeps its animation, every frame checked. On any other status
 * (KOLVEX_PNG_DECODE_ERROR, also for a malformed animation;
 * KOLVEX_PNG_UNSUPPORTED, for lossy_8bit on an animation with a colour key;
 * KOLVEX_PNG_VERIFY_FAILED, KOLVEX_OUT_OF_MEMORY, KOLVEX_CANCELLED,
 * KOLVEX_INVALID_ARGUMENT), *out is null and *outsize 0.
 */
KOLVEX_API kolvex_status kolvexpng_optimize(const kolvexpng_settings* settings,
                                            const unsigned char* png, size_t pngsize,
                                            unsigned char** out, size_t* outsize);

/* What a codec error number (codec_error) means, as the program prints it
   after "Decoding error N: ", e.g. "invalid CRC of chunk" for 57; never
   null. */
KOLVEX_API const char* kolvexpng_codec_error_text(int codec_error);

#ifdef __cplusplus
}
#endif

#endif
