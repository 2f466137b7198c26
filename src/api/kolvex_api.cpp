// The public C entries of the compression library.
#include "kolvex/kolvex.h"

#include <cstdlib>

#include "api/api_status.h"
#include "api/kolvex_lib.h"
#include "sys/task_pool.h"

void kolvex_default_settings(kolvex_settings* settings) {
  if (!settings) return;
  KolvexSettings engine;
  KolvexInitSettings(&engine);
  settings->iterations = engine.iterations;
  settings->block_splitting = engine.split_blocks;
  settings->max_blocks = engine.max_blocks;
  settings->threads = 0;
  settings->verbose = engine.verbose;
  settings->best = engine.best;
}

kolvex_status kolvex_compress(const kolvex_settings* settings, kolvex_format format,
                              const unsigned char* in, size_t insize, unsigned char** out,
                              size_t* outsize) {
  if (!out || !outsize) return KOLVEX_INVALID_ARGUMENT;
  *out = nullptr;
  *outsize = 0;
  kolvex_settings defaults;
  if (!settings) {
    kolvex_default_settings(&defaults);
    settings = &defaults;
  }
  if ((!in && insize != 0) || (format != KOLVEX_GZIP && format != KOLVEX_ZLIB &&
                               format != KOLVEX_DEFLATE) ||
      settings->iterations < 1 || settings->max_blocks < 0 || settings->threads < 0) {
    return KOLVEX_INVALID_ARGUMENT;
  }
  KolvexSettings options;
  KolvexInitSettings(&options);
  options.verbose = settings->verbose ? 1 : 0;
  options.iterations = settings->iterations;
  options.split_blocks = settings->block_splitting ? 1 : 0;
  options.max_blocks = settings->max_blocks;
  options.best = settings->best ? 1 : 0;
  // Callers may pass null for an empty input; the engine always gets a pointer.
  static const unsigned char kNothing = 0;
  if (!in) in = &kNothing;

  unsigned char* buffer = nullptr;
  size_t size = 0;
  kolvex_status status = KolvexStatusOf([&] {
    KolvexTaskPool pool(KolvexThreadsToRun(static_cast<unsigned>(settings->threads)));
    KolvexEncode(&options, static_cast<KolvexOutputType>(format), in, insize, &buffer, &size,
                 &pool);
    return KOLVEX_OK;
  });
  if (status != KOLVEX_OK) {
    std::free(buffer);
    return status;
  }
  *out = buffer;
  *outsize = size;
  return KOLVEX_OK;
}

void kolvex_free(void* buffer) { std::free(buffer); }

const char* kolvex_version(void) { return KOLVEX_VERSION_STRING; }

const char* kolvex_status_text(kolvex_status status) {
  switch (status) {
    case KOLVEX_OK: return "success";
    case KOLVEX_INVALID_ARGUMENT: return "invalid argument";
    case KOLVEX_OUT_OF_MEMORY: return "out of memory";
    case KOLVEX_PNG_DECODE_ERROR: return "not a PNG image that can be decoded";
    case KOLVEX_PNG_UNSUPPORTED: return "this kind of PNG image is not supported with these settings";
    case KOLVEX_PNG_VERIFY_FAILED: return "verification of the result failed";
  }
  return "unknown status";
}
