/*
 * kolvex: compress a buffer into gzip, zlib or raw DEFLATE with the engine of
 * the kolvex program. The engine spends a great deal of CPU time on a small
 * stream; every standard inflater reads the result. The same input and
 * settings always give the same bytes, on any number of threads, through
 * every entry below (one call, a reusable compressor, the caller's buffer,
 * a stream fed in pieces).
 *
 *   unsigned char* out;
 *   size_t outsize;
 *   if (kolvex_compress(NULL, KOLVEX_GZIP, data, size, &out, &outsize) == KOLVEX_OK) {
 *     fwrite(out, 1, outsize, file);
 *     kolvex_free(out);
 *   }
 *
 * Threads: every entry may be called from any number of threads at once, as
 * long as each kolvex_compressor and each kolvex_stream is used by one
 * thread at a time (one object per thread of the caller). Settings and input
 * are only read. A call's own threads are started and joined inside the
 * call or the object; the progress and log callbacks run on the calling
 * thread or on those threads, one call at a time per call or object. A
 * compressor or stream called while a call of its own is under way (from
 * its progress, log or sink callback, or from a second thread) returns
 * KOLVEX_INVALID_ARGUMENT and does nothing; it must not be freed then.
 * The library never prints, never changes signal dispositions and never ends
 * the process: every failure is a status.
 *
 * Link with kolvex::kolvex (CMake: find_package(kolvex CONFIG)) or with
 * `pkg-config --cflags --libs kolvex`.
 */
#ifndef KOLVEX_KOLVEX_H
#define KOLVEX_KOLVEX_H

#include <stddef.h>
#include <stdint.h>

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
  /* A null pointer where a buffer is needed, an unknown format, a size
     beyond KOLVEX_MAX_INSIZE, a settings struct_size of 0 or a setting out
     of its range. Nothing was done. */
  KOLVEX_INVALID_ARGUMENT = 1,
  /* Memory ran out (kolvexpng: or the image needs more than max_memory);
     nothing is returned and nothing is leaked to the caller. */
  KOLVEX_OUT_OF_MEMORY = 2,
  /* kolvexpng_optimize: the input is not a PNG this optimizer can read
     (codec_error tells why). */
  KOLVEX_PNG_DECODE_ERROR = 3,
  /* kolvexpng_optimize: an image this optimizer does not handle: lossy_8bit
     on an animated PNG with a colour key, whose frames would each need an
     alpha channel. */
  KOLVEX_PNG_UNSUPPORTED = 4,
  /* kolvexpng_optimize: the result does not show the input's image. */
  KOLVEX_PNG_VERIFY_FAILED = 5,
  /* kolvex_compress_into: the result does not fit in outcap bytes; nothing
     was written to out. */
  KOLVEX_BUFFER_TOO_SMALL = 6,
  /* The progress callback returned non-zero: the call stopped, nothing is
     returned and nothing is leaked. A stream stays in this state. */
  KOLVEX_CANCELLED = 7
} kolvex_status;

typedef enum kolvex_format {
  KOLVEX_GZIP = 0,    /* gzip member: 10-byte header, DEFLATE, CRC-32, size */
  KOLVEX_ZLIB = 1,    /* zlib stream: 2-byte header, DEFLATE, Adler-32 */
  KOLVEX_DEFLATE = 2  /* raw DEFLATE without a container */
} kolvex_format;

/* The largest input of one call (kolvex_compress, kolvex_compress_into,
   kolvexpng_optimize): 2^38 bytes where size_t has 64 bits, else
   PTRDIFF_MAX. A stream takes any total. */
#if SIZE_MAX > 0xFFFFFFFFu
#define KOLVEX_MAX_INSIZE ((size_t)1 << 38)
#else
#define KOLVEX_MAX_INSIZE ((size_t)PTRDIFF_MAX)
#endif

/* Called now and then while a call works, from one thread at a time: done
   out of total units (input bytes here; for a stream, total is what was
   written so far). Returning non-zero cancels: the call returns
   KOLVEX_CANCELLED within a fraction of a second. The last call before
   kolvex_compress, kolvex_compress_into or kolvex_compressor_compress
   returns has done equal to total, and non-zero there cancels too. */
typedef int (*kolvex_progress_fn)(void* user, uint64_t done, uint64_t total);
/* Receives one report line at a time (what the programs' -v prints),
   without its newline, in the order the program prints them. */
typedef void (*kolvex_log_fn)(void* user, const char* line);

/* Fill with kolvex_default_settings, then change what is wanted. New fields
   are only ever added at the end: the library reads the fields that
   struct_size covers and takes the defaults for the rest, so a program
   built against an older header keeps working. */
typedef struct kolvex_settings {
  /* sizeof(kolvex_settings) as the caller compiled it; set by
     kolvex_default_settings. */
  size_t struct_size;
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
  /* Hand the engine's report lines to log (default 0). */
  int verbose;
  /* Nonzero: also try costlier encodings and keep the smallest, as the
     program's --best; never larger than the default (default 0). */
  int best;
  /* Null (the default) for none. */
  kolvex_progress_fn progress;
  /* Null (the default): the report lines are dropped. */
  kolvex_log_fn log;
  /* Passed to progress and log (default null). */
  void* user;
} kolvex_settings;

/* The command line's defaults: 15 iterations, splitting on, 15 blocks,
   threads 0, quiet, no callbacks. */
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

/* The most bytes that kolvex_compress_into needs for insize input bytes in
   the format, for any settings; 0 when insize is beyond KOLVEX_MAX_INSIZE or
   the format is unknown. */
KOLVEX_API size_t kolvex_compress_bound(kolvex_format format, size_t insize);

/*
 * kolvex_compress into the caller's out[0..outcap): on KOLVEX_OK *outsize is
 * the length written. A buffer of kolvex_compress_bound bytes always fits:
 * the result is the bytes of kolvex_compress, or, should those not fit the
 * bound, the input in stored blocks. On KOLVEX_BUFFER_TOO_SMALL (and any
 * other status) nothing is written to out and *outsize is 0.
 */
KOLVEX_API kolvex_status kolvex_compress_into(const kolvex_settings* settings,
                                              kolvex_format format, const unsigned char* in,
                                              size_t insize, unsigned char* out, size_t outcap,
                                              size_t* outsize);

/*
 * A compressor keeps its threads and working memory from one call to the
 * next, so that many small inputs do not each pay for starting threads.
 * kolvex_compressor_new copies the settings (null: the defaults) and returns
 * null when they are invalid or memory runs out. kolvex_compressor_compress
 * gives exactly what kolvex_compress gives with those settings. One thread at
 * a time per compressor; distinct compressors may work at once.
 */
typedef struct kolvex_compressor kolvex_compressor;
KOLVEX_API kolvex_compressor* kolvex_compressor_new(const kolvex_settings* settings);
KOLVEX_API kolvex_status kolvex_compressor_compress(kolvex_compressor* compressor,
                                                    kolvex_format format,
                                                    const unsigned char* in, size_t insize,
                                                    unsigned char** out, size_t* outsize);
/* Null is allowed. */
KOLVEX_API void kolvex_compressor_free(kolvex_compressor* compressor);

/*
 * Streaming: input handed over in pieces of any size, output handed to sink
 * as parts complete (sink may be called several times per write, or not at
 * all). The bytes are those of kolvex_compress on the whole input, however
 * the writes cut it, and the stream holds at most one part of about 1 MiB
 * of input per thread (six at most, each compressing while the next is
 * written) and the one being written, each with up to 64 KiB before it,
 * whatever the total. Parts go on compressing between the calls, but
 * progress and log are called only within them. kolvex_stream_new
 * copies the settings (null: the defaults) and returns null when they or
 * the format are invalid or memory runs out. After any status other than
 * KOLVEX_OK the stream returns that status again, and after
 * kolvex_stream_finish KOLVEX_INVALID_ARGUMENT; free it with
 * kolvex_stream_free (null allowed). in may be null when n is 0. progress
 * counts the bytes written so far as total.
 */
typedef struct kolvex_stream kolvex_stream;
typedef void (*kolvex_sink_fn)(void* user, const unsigned char* bytes, size_t n);
KOLVEX_API kolvex_stream* kolvex_stream_new(const kolvex_settings* settings,
                                            kolvex_format format);
KOLVEX_API kolvex_status kolvex_stream_write(kolvex_stream* stream, const unsigned char* in,
                                             size_t n, kolvex_sink_fn sink, void* user);
KOLVEX_API kolvex_status kolvex_stream_finish(kolvex_stream* stream, kolvex_sink_fn sink,
                                              void* user);
KOLVEX_API void kolvex_stream_free(kolvex_stream* stream);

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
