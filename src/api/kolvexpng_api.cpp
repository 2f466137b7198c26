// The public C entries of the PNG library.
#include "kolvex/kolvexpng.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "png/apng_frames.h"
#include "lodepng.h"
#include "png/kolvexpng_lib.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"

namespace {

// Turns a C caller's request to optimize a PNG in memory into one engine run. The caller's
// settings are laid over the defaults, range-checked and translated, the image is measured against
// the memory limit, recompressed and compared with the original, and only then copied to a malloc
// buffer for the caller. The table of field ends goes to KolvexReadCallerSettings together with
// the caller's struct.
constexpr size_t kSettingsEnds[] = {
    KOLVEX_FIELD_END(kolvexpng_settings, struct_size),
    KOLVEX_FIELD_END(kolvexpng_settings, iterations_small),
    KOLVEX_FIELD_END(kolvexpng_settings, iterations_large),
    KOLVEX_FIELD_END(kolvexpng_settings, quick),
    KOLVEX_FIELD_END(kolvexpng_settings, lossy_transparent),
    KOLVEX_FIELD_END(kolvexpng_settings, lossy_8bit),
    KOLVEX_FIELD_END(kolvexpng_settings, filters),
    KOLVEX_FIELD_END(kolvexpng_settings, keepchunks),
    KOLVEX_FIELD_END(kolvexpng_settings, threads),
    KOLVEX_FIELD_END(kolvexpng_settings, verbose),
    KOLVEX_FIELD_END(kolvexpng_settings, best),
    KOLVEX_FIELD_END(kolvexpng_settings, keepcolor),
    KOLVEX_FIELD_END(kolvexpng_settings, progress),
    KOLVEX_FIELD_END(kolvexpng_settings, log),
    KOLVEX_FIELD_END(kolvexpng_settings, user),
    KOLVEX_FIELD_END(kolvexpng_settings, max_memory),
    KOLVEX_FIELD_END(kolvexpng_settings, codec_error)};

// Fills the engine's settings; false when a field is out of its range.
bool ToEngineSettings(const kolvexpng_settings& in, KolvexPNGSettings* s) {
  // Zero threads is valid and is the default; a negative count must stop here because it is later
  // cast to unsigned.
  if (in.iterations_small < 1 || in.iterations_large < 1 || in.threads < 0) return false;
  s->verbose = in.verbose != 0;
  s->lossy_transparent = in.lossy_transparent != 0;
  s->lossy_8bit = in.lossy_8bit != 0;
  // The sense flips: quick 0 turns optimal_deflate on, any other value turns it off.
  s->optimal_deflate = in.quick == 0;
  s->iterations_small = in.iterations_small;
  s->iterations_large = in.iterations_large;
  s->best = in.best != 0;
  s->keepcolor = in.keepcolor != 0;
  // Letters add strategies in the order given, repeats included, and the first one ends automatic
  // choice. Null or an empty string leaves the engine's default.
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
  // Read from a fresh engine struct, so these defaults follow the engine's own.
  const KolvexPNGSettings engine;
  *settings = kolvexpng_settings{};
  settings->struct_size = sizeof(kolvexpng_settings);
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
  settings->progress = nullptr;
  settings->log = nullptr;
  settings->user = nullptr;
  // Bytes become MiB, so 3 GiB gives 3072; the cap keeps the value within a 32-bit size_t.
  settings->max_memory = static_cast<size_t>(
      std::min<uint64_t>(KolvexPNGDefaultMemoryLimit() >> 20, SIZE_MAX));
  settings->codec_error = nullptr;
  settings->keepcolor = engine.keepcolor ? 1 : 0;
}

kolvex_status kolvexpng_optimize(const kolvexpng_settings* given, const unsigned char* png,
                                 size_t pngsize, unsigned char** out, size_t* outsize) {
  // Past this check both outputs are cleared, so every later failure leaves null and 0.
  if (!out || !outsize) return KOLVEX_INVALID_ARGUMENT;
  *out = nullptr;
  *outsize = 0;
  kolvexpng_settings defaults;
  kolvexpng_default_settings(&defaults);
  kolvexpng_settings settings = defaults;
  if (given != nullptr && !KolvexReadCallerSettings(given, defaults, kSettingsEnds, &settings)) {
    return KOLVEX_INVALID_ARGUMENT;
  }
  // Set again only when the engine refuses the PNG itself.
  if (settings.codec_error) *settings.codec_error = 0;
  // A null png passes only with size 0 and then counts as empty input.
  if ((!png && pngsize != 0) || pngsize > KOLVEX_MAX_INSIZE) return KOLVEX_INVALID_ARGUMENT;

  // Declared outside the lambda, so both outlive the pool and the engine run that use them.
  KolvexCallerLog log(settings.log, settings.user);
  KolvexCallerProgress progress(settings.progress, settings.user, false);
  const kolvex_status status = KolvexStatusOf([&] {
    KolvexPNGSettings s;
    if (!ToEngineSettings(settings, &s)) return KOLVEX_INVALID_ARGUMENT;
    s.log = &log;
    s.watch = progress.get();
    const std::vector<unsigned char> original(png, png + pngsize);
    // A small file may declare an image of gigabytes: refused from its header.
    const uint64_t limit = settings.max_memory == 0 ? UINT64_MAX
                           : uint64_t{settings.max_memory} > (UINT64_MAX >> 20)
                               ? UINT64_MAX
                               : uint64_t{settings.max_memory} << 20;
    if (KolvexPNGMemoryEstimate(original, s.lossy_8bit) > limit) return KOLVEX_OUT_OF_MEMORY;

    KolvexTaskPool pool(KolvexThreadsToRun(static_cast<unsigned>(settings.threads)));
    s.pool = &pool;
    std::vector<unsigned char> result;
    const KolvexStatus optimized = KolvexPNGRecompress(original, s, &result);
    // Only this code carries a codec number in detail; for out of memory it is a byte count, which
    // must not reach codec_error.
    if (optimized.code() == KolvexStatus::Code::kPngInput) {
      if (optimized.detail() == KOLVEX_PNG_LOSSY_KEY_COLOR) return KOLVEX_PNG_UNSUPPORTED;
      if (settings.codec_error) *settings.codec_error = static_cast<int>(optimized.detail());
    }
    if (!optimized.ok()) return KolvexApiStatus(optimized);
    // Compared under the same lossy options; a mismatch returns before out is set.
    if (!KolvexPNGSameImage(original, result, s.lossy_transparent, s.lossy_8bit, s.pool)) {
      return KOLVEX_PNG_VERIFY_FAILED;
    }
    // May still throw a cancel, so it comes before malloc, where no buffer can leak.
    if (s.watch != nullptr) s.watch->Finish();
    // malloc(0) may return null, which would look like memory running out.
    auto* buffer = static_cast<unsigned char*>(std::malloc(result.empty() ? 1 : result.size()));
    if (!buffer) return KOLVEX_OUT_OF_MEMORY;
    std::memcpy(buffer, result.data(), result.size());
    *out = buffer;
    *outsize = result.size();
    return KOLVEX_OK;
  });
  // Outside the lambda, so its early returns get here too.
  log.Flush();
  return status;
}

const char* kolvexpng_codec_error_text(int codec_error) {
  if (codec_error == KOLVEX_PNG_UNUSABLE_INPUT) return "the input's filter types cannot be used";
  return lodepng_error_text(static_cast<unsigned>(codec_error));
}
