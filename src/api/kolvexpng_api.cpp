// The public C entries of the PNG library.
#include "kolvex/kolvexpng.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "png/apng_frames.h"
#include "png/kolvexpng_lib.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"

namespace {

// Fills the engine's settings; false when a field is out of its range.
bool ToEngineSettings(const kolvexpng_settings& in, KolvexPNGSettings* s) {
  if (in.iterations_small < 1 || in.iterations_large < 1 || in.threads < 0) return false;
  s->verbose = in.verbose != 0;
  s->lossy_transparent = in.lossy_transparent != 0;
  s->lossy_8bit = in.lossy_8bit != 0;
  s->optimal_deflate = in.quick == 0;
  s->iterations_small = in.iterations_small;
  s->iterations_large = in.iterations_large;
  s->best = in.best != 0;
  s->keepcolor = in.keepcolor != 0;
  for (const char* c = in.filters; c && *c; ++c) {
    KolvexFilterStrategy strategy;
    if (!KolvexPNGFilterLetter(*c, &strategy)) return false;
    s->filters.push_back(strategy);
    s->auto_choose_filter = false;
  }
  if (in.keepchunks && *in.keepchunks &&
      !KolvexPNGParseKeepchunks(in.keepchunks, &s->keepchunks)) {
    return false;
  }
  return true;
}

}  // namespace

void kolvexpng_default_settings(kolvexpng_settings* settings) {
  if (!settings) return;
  const KolvexPNGSettings engine;
  settings->iterations_small = engine.iterations_small;
  settings->iterations_large = engine.iterations_large;
  settings->quick = engine.optimal_deflate ? 0 : 1;
  settings->lossy_transparent = engine.lossy_transparent;
  settings->lossy_8bit = engine.lossy_8bit;
  settings->filters = nullptr;
  settings->keepchunks = nullptr;
  settings->threads = 0;
  settings->verbose = engine.verbose;
  settings->best = engine.best ? 1 : 0;
  settings->keepcolor = engine.keepcolor ? 1 : 0;
}

kolvex_status kolvexpng_optimize(const kolvexpng_settings* settings, const unsigned char* png,
                                 size_t pngsize, unsigned char** out, size_t* outsize) {
  if (!out || !outsize) return KOLVEX_INVALID_ARGUMENT;
  *out = nullptr;
  *outsize = 0;
  kolvexpng_settings defaults;
  if (!settings) {
    kolvexpng_default_settings(&defaults);
    settings = &defaults;
  }
  if (!png && pngsize != 0) return KOLVEX_INVALID_ARGUMENT;

  return KolvexStatusOf([&] {
    KolvexPNGSettings s;
    if (!ToEngineSettings(*settings, &s)) return KOLVEX_INVALID_ARGUMENT;
    const std::vector<unsigned char> original(png, png + pngsize);
    // A small file may declare an image of gigabytes: refused from its header.
    if (KolvexPNGMemoryEstimate(original, s.lossy_8bit) > KolvexPNGDefaultMemoryLimit()) {
      return KOLVEX_OUT_OF_MEMORY;
    }

    KolvexTaskPool pool(KolvexThreadsToRun(static_cast<unsigned>(settings->threads)));
    s.pool = &pool;
    std::vector<unsigned char> result;
    unsigned error = KolvexPNGRecompress(original, s, &result);
    if (error == KOLVEX_PNG_OUT_OF_MEMORY_ERROR) return KOLVEX_OUT_OF_MEMORY;
    if (error == KOLVEX_PNG_LOSSY_KEY_COLOR) return KOLVEX_PNG_UNSUPPORTED;
    if (error != 0) return KOLVEX_PNG_DECODE_ERROR;
    if (!KolvexPNGSameImage(original, result, s.lossy_transparent, s.lossy_8bit, s.pool)) {
      return KOLVEX_PNG_VERIFY_FAILED;
    }
    auto* buffer = static_cast<unsigned char*>(std::malloc(result.empty() ? 1 : result.size()));
    if (!buffer) return KOLVEX_OUT_OF_MEMORY;
    std::memcpy(buffer, result.data(), result.size());
    *out = buffer;
    *outsize = result.size();
    return KOLVEX_OK;
  });
}
