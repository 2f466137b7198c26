/*
 * kolvex: compress a buffer into gzip, zlib or raw DEFLATE with the engine of
 * the kolvex program. The engine spends a great deal of CPU time on a small
 * stream; every standard inflater reads the result. The same input and
 * settings always give the same bytes, on any number of threads.
 *
 *   unsigned char* out;
 *   size_t outsize;
 *   if (kolvex_compress(NULL, KOLVEX_GZIP, data, size, &out, &outsize) == KOLVEX_OK) {
 *     fwrite(out, 1, outsize, file);
 *     kolvex_free(out);
 *   }
 *
 * Link with kolvex::kolvex (CMake: find_package(kolvex CONFIG)) or with
 * `pkg-config --cflags --libs kolvex`.
 */
#ifndef KOLVEX_KOLVEX_H
#define KOLVEX_KOLVEX_H

#include <stddef.h>

#include <kolvex/kolvex_version.h>

#if defined(__GNUC__)
#define KOLVEX_API __attribute__((visibility("default")))
#else
#define KOLVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every entry that can fail. */
typedef enum kolvex_status {
  KOLVEX_OK = 0,
  /* A null pointer where a buffer is needed, an unknown format or a setting
     out of its range. Nothing was done. */
  KOLVEX_INVALID_ARGUMENT = 1,
  /* Memory ran out; nothing is returned and nothing is leaked to the caller. */
  KOLVEX_OUT_OF_MEMORY = 2,
  /* kolvexpng_optimize: the input is not a PNG this optimizer can read. */
  KOLVEX_PNG_DECODE_ERROR = 3,
  /* kolvexpng_optimize: an image this optimizer does not handle: lossy_8bit
     on an animated PNG with a colour key, whose frames would each need an
     alpha channel. */
  KOLVEX_PNG_UNSUPPORTED = 4,
  /* kolvexpng_optimize: the result does not show the input's image. */
  KOLVEX_PNG_VERIFY_FAILED = 5
} kolvex_status;

typedef enum kolvex_format {
  KOLVEX_GZIP = 0,    /* gzip member: 10-byte header, DEFLATE, CRC-32, size */
  KOLVEX_ZLIB = 1,    /* zlib stream: 2-byte header, DEFLATE, Adler-32 */
  KOLVEX_DEFLATE = 2  /* raw DEFLATE without a container */
} kolvex_format;

/* Fill with kolvex_default_settings, then change what is wanted. Fields are
   only ever added at the end, in a release with a new major version. */
typedef struct kolvex_settings {
  /* Optimal-parsing iterations per block, at least 1 (default 15). More is
     slower and slightly smaller. */
  int iterations;
  /* Cut the input into several blocks where that is smaller (default 1);
     0 writes one block per part. */
  int block_splitting;
  /* Most blocks per part when splitting; 0 means no limit (default 15). */
  int max_blocks;
  /* Threads that may work at once; 0 (the default) means every core this
     process may use. The output is the same for any value. */
  int threads;
  /* Print the engine's report lines on standard error (default 0). */
  int verbose;
  /* Nonzero: also try costlier encodings and keep the smallest, as the
     program's --best; never larger than the default (default 0). */
  int best;
} kolvex_settings;

/* The command line's defaults: 15 iterations, splitting on, 15 blocks,
   threads 0, quiet. */
KOLVEX_API void kolvex_default_settings(kolvex_settings* settings);

/*
 * Compresses in[0..insize) into the format. settings may be null for the
 * defaults; in may be null when insize is 0. On KOLVEX_OK, *out holds a new
 * buffer of *outsize bytes that the caller releases with kolvex_free. On any
 * other status, *out is null and *outsize 0.
 */
KOLVEX_API kolvex_status kolvex_compress(const kolvex_settings* settings, kolvex_format format,
                                         const unsigned char* in, size_t insize,
                                         unsigned char** out, size_t* outsize);

/* Releases a buffer returned by this library (kolvex_compress,
   kolvexpng_optimize); null is allowed. */
KOLVEX_API void kolvex_free(void* buffer);

/* The library's version, "major.minor.patch"; compare with
   KOLVEX_VERSION_STRING to detect a header/library mismatch. */
KOLVEX_API const char* kolvex_version(void);

/* A short English description of a status, never null. */
KOLVEX_API const char* kolvex_status_text(kolvex_status status);

#ifdef __cplusplus
}
#endif

#endif
