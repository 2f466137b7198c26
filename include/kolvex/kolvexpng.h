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
 * Link with kolvex::kolvexpng (CMake) or `pkg-config --cflags --libs kolvex`.
 */
#ifndef KOLVEX_KOLVEXPNG_H
#define KOLVEX_KOLVEXPNG_H

#include <stddef.h>

#include <kolvex/kolvex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fill with kolvexpng_default_settings, then change what is wanted. Fields
   are only ever added at the end, in a release with a new major version. */
typedef struct kolvexpng_settings {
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
  /* Print the strategies' sizes and the engine's report lines (default 0). */
  int verbose;
  /* Nonzero: also try costlier candidates and keep the smallest, as the
     program's --best; never larger than the default (default 0). */
  int best;
  /* Nonzero: keep the chunks that change how the image is shown (gAMA,
     cHRM, sRGB, iCCP, sBIT, cICP, mDCV, cLLI, eXIf), as the program's
     --keepcolor; by default (0) they are removed. */
  int keepcolor;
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
 * KOLVEX_PNG_VERIFY_FAILED, KOLVEX_OUT_OF_MEMORY, KOLVEX_INVALID_ARGUMENT),
 * *out is null and *outsize 0.
 */
KOLVEX_API kolvex_status kolvexpng_optimize(const kolvexpng_settings* settings,
                                            const unsigned char* png, size_t pngsize,
                                            unsigned char** out, size_t* outsize);

#ifdef __cplusplus
}
#endif

#endif
