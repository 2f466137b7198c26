/*
 * The entries the npm package calls in the WebAssembly module: the settings
 * arrive as plain numbers, so that JavaScript needs no knowledge of the
 * structures' layout. KOLVEX_WASM_UNSET leaves a field at its default. Work
 * runs on the calling thread only; the package runs one module per worker.
 */
#include <emscripten.h>
#include <limits.h>

#include <kolvex/kolvex.h>
#include <kolvex/kolvexpng.h>

#define KOLVEX_WASM_UNSET INT_MIN

static void set_field(int* field, int value) {
  if (value != KOLVEX_WASM_UNSET) *field = value;
}

EMSCRIPTEN_KEEPALIVE
int kolvex_wasm_compress(int format, int iterations, int block_splitting, int max_blocks,
                         int best, const unsigned char* in, size_t insize, unsigned char** out,
                         size_t* outsize) {
  kolvex_settings s;
  kolvex_default_settings(&s);
  s.threads = 1;
  set_field(&s.iterations, iterations);
  set_field(&s.block_splitting, block_splitting);
  set_field(&s.max_blocks, max_blocks);
  set_field(&s.best, best);
  return kolvex_compress(&s, (kolvex_format)format, in, insize, out, outsize);
}

EMSCRIPTEN_KEEPALIVE
int kolvex_wasm_optimize_png(int quick, int iterations_small, int iterations_large,
                             int lossy_transparent, int lossy_8bit, int best,
                             const char* filters, const char* keepchunks,
                             const unsigned char* in, size_t insize, unsigned char** out,
                             size_t* outsize) {
  kolvexpng_settings s;
  kolvexpng_default_settings(&s);
  s.threads = 1;
  set_field(&s.quick, quick);
  set_field(&s.iterations_small, iterations_small);
  set_field(&s.iterations_large, iterations_large);
  set_field(&s.lossy_transparent, lossy_transparent);
  set_field(&s.lossy_8bit, lossy_8bit);
  set_field(&s.best, best);
  s.filters = filters;
  s.keepchunks = keepchunks;
  return kolvexpng_optimize(&s, in, insize, out, outsize);
}
