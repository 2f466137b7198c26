/*
 * The entries the npm package calls in the WebAssembly module: the settings
 * arrive as plain numbers, so that JavaScript needs no knowledge of the
 * structures' layout. KOLVEX_WASM_UNSET leaves a field at its default. Work
 * runs on the calling thread only; the package runs one module per worker.
 */
#include <emscripten.h>
#include <limits.h>
#include <stdint.h>

#include <kolvex/kolvex.h>
#include <kolvex/kolvexpng.h>

#define KOLVEX_WASM_UNSET INT_MIN

static void set_field(int* field, int value) {
  if (value != KOLVEX_WASM_UNSET) *field = value;
}

/* Hands progress to the worker's script (Module.onProgress), which passes it
   on to the caller; a worker is ended rather than cancelled, so this always
   lets the call go on. */
EM_JS(void, kolvex_wasm_progress, (double done, double total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

static int report_progress(void* user, uint64_t done, uint64_t total) {
  (void)user;
  kolvex_wasm_progress((double)done, (double)total);
  return 0;
}

EMSCRIPTEN_KEEPALIVE
int kolvex_wasm_compress(int format, int iterations, int block_splitting, int max_blocks,
                         int best, int progress, const unsigned char* in, size_t insize,
                         unsigned char** out, size_t* outsize) {
  kolvex_settings s;
  kolvex_default_settings(&s);
  s.threads = 1;
  set_field(&s.iterations, iterations);
  set_field(&s.block_splitting, block_splitting);
  set_field(&s.max_blocks, max_blocks);
  set_field(&s.best, best);
  if (progress) s.progress = report_progress;
  return kolvex_compress(&s, (kolvex_format)format, in, insize, out, outsize);
}

/* max_memory in MiB; codec_error receives the codec's error number. */
EMSCRIPTEN_KEEPALIVE
int kolvex_wasm_optimize_png(int quick, int iterations_small, int iterations_large,
                             int lossy_transparent, int lossy_8bit, int best, int keepcolor,
                             int max_memory, int progress, const char* filters,
                             const char* keepchunks, const unsigned char* in, size_t insize,
                             unsigned char** out, size_t* outsize, int* codec_error) {
  kolvexpng_settings s;
  kolvexpng_default_settings(&s);
  s.threads = 1;
  set_field(&s.quick, quick);
  set_field(&s.iterations_small, iterations_small);
  set_field(&s.iterations_large, iterations_large);
  set_field(&s.lossy_transparent, lossy_transparent);
  set_field(&s.lossy_8bit, lossy_8bit);
  set_field(&s.best, best);
  set_field(&s.keepcolor, keepcolor);
  if (max_memory != KOLVEX_WASM_UNSET) {
    if (max_memory < 0) return KOLVEX_INVALID_ARGUMENT;
    s.max_memory = (size_t)max_memory;
  }
  if (progress) s.progress = report_progress;
  s.filters = filters;
  s.keepchunks = keepchunks;
  s.codec_error = codec_error;
  return kolvexpng_optimize(&s, in, insize, out, outsize);
}
