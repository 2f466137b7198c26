// Trial encodes under one filter strategy, and the quick automatic choice.
#include <cstdio>
#include <new>

#include "png/png_internal.h"
#include "png/png_util.h"
#include "sys/task_pool.h"
#include "base/util.h"
#include "base/settings.h"

namespace {

// The automatic choice only has to rank the strategies, so a small window
// and LodePNG's own deflate are enough.
constexpr int kQuickWindow = 8192;

}  // namespace

// Translates a strategy into LodePNG encoder settings. LodePNG keeps only a raw pointer to the
// filter bytes, so the caller's filters vector must stay alive and unchanged until its last encode
// with this state. Returns false only when the input's own filters cannot be reused, and the state
// is then left as it was.
bool KolvexPNGSetFilters(KolvexFilterStrategy strategy, unsigned h,
                         const std::vector<unsigned char>& origfile, lodepng::State* state,
                         std::vector<unsigned char>* filters) {
  switch (strategy) {
    case KOLVEX_PNG_FILTER_ZERO:
      state->encoder.filter_strategy = LFS_ZERO;
      break;
    case KOLVEX_PNG_FILTER_ONE:
    case KOLVEX_PNG_FILTER_TWO:
    case KOLVEX_PNG_FILTER_THREE:
    case KOLVEX_PNG_FILTER_FOUR:
      // The enum value itself is the filter type byte, repeated once per row, so ONE to FOUR must
      // keep the values 1 to 4.
      filters->assign(h, static_cast<unsigned char>(strategy));
      state->encoder.filter_strategy = LFS_PREDEFINED;
      state->encoder.predefined_filters = filters->data();
      break;
    case KOLVEX_PNG_FILTER_MINIMUM_SUM:
      state->encoder.filter_strategy = LFS_MINSUM;
      break;
    case KOLVEX_PNG_FILTER_ENTROPY:
      state->encoder.filter_strategy = LFS_ENTROPY;
      break;
    case KOLVEX_PNG_FILTER_PREDEFINED:
      KolvexPNGFilterTypes(*filters, origfile);
      // LodePNG reads one byte per row through the pointer without knowing the list's length, so a
      // list that does not match the height is refused here.
      if (filters->size() != h) return false;
      state->encoder.filter_strategy = LFS_PREDEFINED;
      state->encoder.predefined_filters = filters->data();
      break;
    case KOLVEX_PNG_FILTER_BRUTE_FORCE:
    default:
      state->encoder.filter_strategy = LFS_BRUTE_FORCE;
      break;
  }
  return true;
}

/*
Encodes the image under one strategy, letting LodePNG choose the colour
mode. A small palette result is also tried as truecolour: below a few KiB
the PLTE and tRNS chunks can outweigh what the palette saves.
*/
unsigned KolvexPNGEncodeTrial(const std::vector<unsigned char>& image, unsigned w,
                              unsigned h, const lodepng::State& inputstate,
                              bool sixteen_bit, const std::vector<unsigned char>& origfile,
                              KolvexFilterStrategy strategy, KolvexPNGDeflater deflater,
                              int windowsize, const KolvexPNGSettings* settings,
                              std::vector<unsigned char>* out, std::string* messages) {
  lodepng::State state;
  state.encoder.zlibsettings.windowsize = static_cast<unsigned>(windowsize);
  // The encoder settings hold this object's address, so it has to live as long as the last encode
  // below.
  KolvexPNGDeflateContext engine;
  engine.settings = settings;
  // Asking for the engine without settings, or with optimal_deflate off, installs no callback, and
  // LodePNG's own deflate does the work.
  if (deflater == KolvexPNGDeflater::kEngine && settings != nullptr && settings->optimal_deflate) {
    state.encoder.zlibsettings.custom_deflate = KolvexPNGDeflateAdaptor;
    state.encoder.zlibsettings.custom_context = &engine;
  } else if (deflater == KolvexPNGDeflater::kQuick) {
    state.encoder.zlibsettings.custom_deflate = KolvexPNGQuickDeflate;
  }
  // Running out of memory ends the file, not just this trial.
  auto encode = [&](std::vector<unsigned char>* png) {
    unsigned status = lodepng::encode(*png, image, w, h, state);
    // Checked before the status is returned, so a failure recorded in the context takes precedence
    // over the codec's error number.
    engine.failure.ThrowIfFailed();
    return status;
  };
  if (inputstate.info_png.color.colortype == LCT_PALETTE) {
    // Copying brings the input's palette along but also its colour type and depth. Both are then
    // set back, because image holds RGBA samples whatever the file used.
    lodepng_color_mode_copy(&state.info_raw, &inputstate.info_png.color);
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
  }
  // Must follow the palette branch, which sets the depth to 8.
  if (sixteen_bit) state.info_raw.bitdepth = 16;
  // With its default, LodePNG ignores the chosen strategy for palette and low-depth images and
  // uses filter zero on every row.
  state.encoder.filter_palette_zero = 0;

  std::vector<unsigned char> filters;
  if (!KolvexPNGSetFilters(strategy, h, origfile, &state, &filters)) return KOLVEX_PNG_UNUSABLE_INPUT;
  state.encoder.add_id = 0;
  state.encoder.text_compression = 1;

  unsigned error = encode(out);
  if (!error && out->size() < KOLVEX_PNG_SMALL_OUTPUT) {
    std::vector<unsigned char> decoded;
    unsigned dw = 0, dh = 0;
    lodepng::State teststate;
    // The colour mode LodePNG picked is read back from the finished file, since state.info_png
    // still holds what was asked for.
    if (lodepng::decode(decoded, dw, dh, teststate, *out) == 0 &&
        teststate.info_png.color.colortype == LCT_PALETTE) {
      LodePNGColorProfile profile;
      lodepng_color_profile_init(&profile);
      lodepng_get_color_profile(&profile, image.data(), w, h, &state.info_raw);
      // Too few pixels to pay for a tRNS chunk.
      if (uint64_t{w} * h <= 16 && profile.key) profile.alpha = 1;
      // Without this LodePNG would choose the colour mode by itself again and ignore the one set
      // below.
      state.encoder.auto_convert = 0;
      LodePNGColorMode& color = state.info_png.color;
      // A tRNS key costs 18 bytes, 12 of framing and 6 of colour, while alpha adds one raw byte
      // per pixel. So 4 x 4 pixels with a key become RGBA, and 5 x 4 stay RGB with the key.
      color.colortype = profile.alpha ? LCT_RGBA : LCT_RGB;
      color.bitdepth = 8;
      color.key_defined = (profile.key && !profile.alpha) ? 1 : 0;
      // The low byte restores the 8-bit value: 200 is stored as 51400, and 51400 & 255 is 200.
      if (color.key_defined) {
        // The profile keeps its key colour in 16-bit form, v * 257.
        color.key_r = profile.key_r & 255;
        color.key_g = profile.key_g & 255;
        color.key_b = profile.key_b & 255;
      }
      std::vector<unsigned char> truecolor;
      error = encode(&truecolor);
      if (!error && out->size() > truecolor.size()) out->swap(truecolor);
    }
  }
  // A kept colour chunk that would not fit the codec's choice keeps the
  // input's own colour type instead.
  if (!error && settings != nullptr && out->size() > 25 &&
      !((settings->color_types >> (*out)[25]) & 1u)) {
    // Byte 25 is the colour type in IHDR, after 8 signature bytes, 8 of chunk length and type, and
    // 9 of width, height and depth. Bit t of color_types allows type t, so RGBA, type 6, needs bit
    // 64.
    state.encoder.auto_convert = 0;
    lodepng_color_mode_copy(&state.info_png.color, &inputstate.info_png.color);
    // The samples were decoded to 8 bits here, so a 16-bit output would only store padding.
    if (!sixteen_bit && state.info_png.color.bitdepth == 16) state.info_png.color.bitdepth = 8;
    // lodepng::encode appends to its output vector, so the rejected file has to go first. For the
    // same reason out must be empty on entry.
    out->clear();
    error = encode(out);
  }
  if (error) {
    char line[256];
    std::snprintf(line, sizeof(line), "Encoding error %u: %s\n", error, lodepng_error_text(error));
    // Trials that may run side by side collect their text here, and the caller prints it in order.
    if (messages != nullptr) {
      messages->append(line);
    } else if (settings != nullptr) {
      KolvexLogText(settings->log, KolvexLogStream::kOutput, line);
    }
    return error;
  }
  return 0;
}

bool KolvexPNGPickStrategy(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                           const lodepng::State& inputstate, bool sixteen_bit,
                           const std::vector<unsigned char>& origfile,
                           KolvexFilterStrategy* strategy, unsigned* status,
                           KolvexTaskPool* pool, KolvexLog* log, KolvexProgressWatch* watch) {
  // Counts on brute force coming after predefined in the enum, which leaves that slow strategy
  // out.
  constexpr size_t kTrials = KOLVEX_PNG_FILTER_PREDEFINED + 1;
  struct Trial {
    std::vector<unsigned char> out;
    std::string messages;
    unsigned error = 0;
  };
  // Sized before the run, so each trial writes only to its own slot and no element moves.
  std::vector<Trial> trials(kTrials);
  if (watch) watch->AddTotal(kTrials);
  size_t best_size = 0;
  KolvexFilterStrategy best = KOLVEX_PNG_FILTER_ZERO;
  unsigned error = 0;
  KolvexRunInOrder(
      pool, kTrials, KolvexPNGTrialsInFlight(image.size()),
      [&](size_t i) {
        Trial& t = trials[i];
        t.error = KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origfile,
                                       static_cast<KolvexFilterStrategy>(i),
                                       KolvexPNGDeflater::kCodec, kQuickWindow, nullptr, &t.out,
                                       &t.messages);
      },
      [&](size_t i) {
        Trial& t = trials[i];
        KolvexLogText(log, KolvexLogStream::kOutput, t.messages);
        KolvexTrialDone(watch);
        error = t.error;
        if (error) return false;
        // best_size starts at 0, so the first trial has to be accepted without comparison. On
        // equal sizes the earlier strategy stays.
        if (i == KOLVEX_PNG_FILTER_ZERO || t.out.size() < best_size) {
          best_size = t.out.size();
          best = static_cast<KolvexFilterStrategy>(i);
        }
        // Only the size is needed for ranking, so the file's memory is given back before later
        // trials need theirs.
        KolvexReleaseVector(&t.out);
        return true;
      });
  *status = error;
  if (error) return false;
  *strategy = best;
  return true;
}

// Divides the trial memory by an estimate of four image sizes per trial and clamps the result
// between 1 and the number of quick trials. An image of one sixteenth of that memory gets 4 at a
// time.
size_t KolvexPNGTrialsInFlight(size_t image_bytes) {
  // LodePNG holds the filtered image, a converted copy and the encoded file.
  constexpr size_t kCopiesPerTrial = 4;
  constexpr size_t kMost = KOLVEX_PNG_FILTER_PREDEFINED + 1;
  // An empty image counts as one byte, which avoids a division by zero.
  const size_t per_trial = kCopiesPerTrial * (image_bytes > 0 ? image_bytes : 1);
  const size_t n = KOLVEX_PNG_TRIAL_MEMORY / per_trial;
  return n < 1 ? 1 : n > kMost ? kMost : n;
}
