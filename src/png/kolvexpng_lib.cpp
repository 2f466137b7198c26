// The optimization flow: decode, optional lossy transforms, strategy choice,
// final encodes with the engine, chunk copying.
#include "png/kolvexpng_lib.h"

#include <memory>
#include <string>

#include "png/apng_optimize.h"
#include "png/png_best.h"
#include "png/png_internal.h"
#include "png/png_keepcolor.h"
#include "png/png_util.h"
#include "base/settings.h"
#include "sys/task_pool.h"
#include "base/util.h"

namespace {

// Final encodes use the largest window DEFLATE allows.

constexpr KolvexLogStream kOut = KolvexLogStream::kOutput;

// Indexed by the strategy's enum value, so the order must match the enum: entry 5 is "minimum
// sum".
constexpr const char* kStrategyNames[KOLVEX_PNG_NUM_FILTER_STRATEGIES] = {
    "zero", "one", "two", "three", "four", "minimum sum", "entropy", "predefined", "brute force"};

}  // namespace

KolvexStatus KolvexPNGRecompress(const std::vector<unsigned char>& origpng,
                                 const KolvexPNGSettings& settings,
                                 std::vector<unsigned char>* resultpng) {
  const bool verbose = settings.verbose;
  // Animated files take a separate route, as LodePNG decodes only the still image.
  if (KolvexPNGIsAnimated(origpng)) {
    return KolvexPNGRecompressAnimated(origpng, settings, resultpng);
  }
  bool enabled[KOLVEX_PNG_NUM_FILTER_STRATEGIES] = {};
  for (KolvexFilterStrategy f : settings.filters) {
    // Flags turn the list into a set: duplicates collapse, values out of range are dropped, and
    // the encodes run in enum order whatever order was given.
    if (f >= 0 && f < KOLVEX_PNG_NUM_FILTER_STRATEGIES) enabled[f] = true;
  }

  std::vector<unsigned char> image;
  unsigned w = 0, h = 0;
  lodepng::State inputstate;
  const KolvexPNGInflateLimit limit(origpng, KolvexPNGKeepsText(settings.keepchunks));
  limit.Apply(&inputstate);
  // Faults this LodePNG release would miss or mishandle are caught first.
  unsigned error = KolvexPNGCheckBeforeDecode(origpng);
  // Decodes to 8-bit RGBA, the default raw mode. inputstate also receives the file's own colour
  // mode and palette, which later steps use.
  if (!error) error = lodepng::decode(image, w, h, inputstate, origpng);
  if (error) {
    if (verbose) KolvexLogText(settings.log, kOut, KolvexPNGDecodeErrorText(error));
    return KolvexPNGCodecStatus(error);
  }

  const KolvexPNGLossRule rule = KolvexPNGLossRuleFor(
      inputstate.info_png.color.bitdepth, settings.lossy_transparent, settings.lossy_8bit);
  const bool sixteen_bit = rule.keep_16_bit;
  if (sixteen_bit) {
    // The first decode cut the samples to 8 bits, so the pixels are read again at full depth.
    // lodepng::decode appends, hence the clear. inputstate keeps what the first decode found.
    image.clear();
    lodepng::State wide;
    limit.Apply(&wide);
    wide.info_raw.colortype = LCT_RGBA;
    wide.info_raw.bitdepth = 16;
    error = lodepng::decode(image, w, h, wide, origpng);
    if (error) return KolvexPNGCodecStatus(error);
  }

  // Has to come before any trial, since it changes the pixels and may shorten the palette in
  // inputstate that the trials copy. It steps through the image four bytes at a time, so it relies
  // on the rule not asking for it together with 16-bit samples.
  if (rule.clear_hidden) {
    KolvexPNGClearHiddenColors(&image, w, h, &inputstate);
  }

  if (settings.auto_choose_filter) {
    KolvexFilterStrategy picked;
    if (!KolvexPNGPickStrategy(image, w, h, inputstate, sixteen_bit, origpng, &picked, &error,
                               settings.pool, settings.log, settings.watch)) {
      return KolvexPNGCodecStatus(error);
    }
    // The picked strategy replaces whatever settings.filters enabled.
    for (bool& e : enabled) e = false;
    enabled[picked] = true;
  }

  // The default candidates are encoded exactly as without --best.
  KolvexPNGSettings plain = settings;
  plain.best = false;
  if (settings.keepcolor) {
    // KolvexPNGEncodeTrial tests its output against this mask and encodes again in the input's
    // colour type when the bit is missing.
    plain.color_types &= KolvexPNGColorTypesKeepingChunks(
        origpng, inputstate.info_png.color.colortype);
  }
  KolvexReportLines at_once(settings.log);
  // From here on plain.report is set, and it may point to the local at_once, which therefore has
  // to outlive the trials.
  if (plain.report == nullptr) plain.report = &at_once;
  unsigned status = 0;
  size_t best_size = 0;
  bool have_result = false;
  KolvexFilterStrategy chosen = KOLVEX_PNG_FILTER_ZERO;
  std::vector<int> strategies;
  for (int i = 0; i < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++i) {
    if (enabled[i]) strategies.push_back(i);
  }
  // Strategies run side by side only on images of up to one part: a larger
  // image already fills the pool with its own parts, and one encode at a time
  // keeps the memory of the parts in flight within its bound.
  const bool side_by_side = image.size() <= KOLVEX_PART_SIZE;
  // Each trial owns a copy of the settings because its report pointer can differ from the others'.
  struct Trial {
    KolvexPNGSettings settings;
    std::vector<unsigned char> encoded;
    KolvexReportLines report;  // the engine's lines (standard error)
    std::string messages;  // the trial's own (standard output)
    unsigned status = 0;
  };
  // --best's candidates that wait for nothing of the default's result run
  // beside its encodes.
  KolvexPNGSettings best_settings = settings;
  best_settings.color_types = plain.color_types;
  // Keeps references to image, inputstate, origpng, best_settings and enabled. Being declared
  // after them, it is destroyed first, and its destructor waits for running tasks, also when an
  // exception leaves this function.
  std::unique_ptr<KolvexPNGBest> best;
  if (settings.best) {
    best = std::make_unique<KolvexPNGBest>(image, w, h, inputstate, sixteen_bit, origpng,
                                           best_settings, enabled);
    // With a single strategy the winner is likely known already, so its longest encode may start
    // now; -1 says there are several.
    best->Start(strategies.size() == 1 ? strategies[0] : -1);
  }
  std::vector<Trial> trials(strategies.size());
  if (settings.watch) settings.watch->AddTotal(trials.size());
  KolvexRunInOrder(
      side_by_side ? settings.pool : nullptr, strategies.size(),
      KolvexPNGTrialsInFlight(image.size()),
      [&](size_t k) {
        Trial& t = trials[k];
        t.settings = plain;
        // Side by side, the report lines are held back per trial and passed on in order below.
        // Otherwise they go straight to plain.report.
        if (side_by_side) t.settings.report = &t.report;
        t.status = KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origpng,
                                        static_cast<KolvexFilterStrategy>(strategies[k]),
                                        KolvexPNGDeflater::kEngine,
                                        static_cast<int>(KOLVEX_WINDOW_SIZE), &t.settings,
                                        &t.encoded, &t.messages);
      },
      [&](size_t k) {
        Trial& t = trials[k];
        const int i = strategies[k];
        KolvexReportText(plain.report, t.report);
        KolvexLogText(settings.log, kOut, t.messages);
        KolvexTrialDone(settings.watch);
        status = t.status;
        // Returning true moves on to the next strategy, so one failure does not end the run as it
        // does in KolvexPNGPickStrategy.
        if (status) return true;
        if (verbose) {
          KolvexLogText(settings.log, kOut,
                        std::string("Filter strategy ") + kStrategyNames[i] + ": " +
                            std::to_string(static_cast<int>(t.encoded.size())) + " bytes\n");
        }
        // have_result marks the first success, since best_size starts at 0 and nothing could be
        // smaller. Sizes of 900, 850 and 850 leave the second file in place.
        if (!have_result || t.encoded.size() < best_size) {
          best_size = t.encoded.size();
          resultpng->swap(t.encoded);
          have_result = true;
          chosen = static_cast<KolvexFilterStrategy>(i);
        }
        // After a swap this frees the previous best, otherwise the losing file.
        KolvexReleaseVector(&t.encoded);
        return true;
      });
  // Runs before the kept chunks are inserted, because Improve compares file sizes and its own
  // encodes do not carry those chunks. Without a result there is nothing to compare with.
  if (best && have_result) best->Improve(chosen, verbose, resultpng);

  if (settings.keepcolor) {
    // The encodes start from pixels alone, so ancillary chunks have to be fetched from the
    // original file.
    KolvexPNGKeepChunks(origpng, settings.keepchunks, true, resultpng);
  } else if (!settings.keepchunks.empty()) {
    KolvexPNGCopyChunks(origpng, settings.keepchunks, resultpng);
  }
  return KolvexPNGCodecStatus(status);
}

// On false, *strategy is left untouched.
bool KolvexPNGFilterLetter(char c, KolvexFilterStrategy* strategy) {
  switch (c) {
    case '0': *strategy = KOLVEX_PNG_FILTER_ZERO; return true;
    case '1': *strategy = KOLVEX_PNG_FILTER_ONE; return true;
    case '2': *strategy = KOLVEX_PNG_FILTER_TWO; return true;
    case '3': *strategy = KOLVEX_PNG_FILTER_THREE; return true;
    case '4': *strategy = KOLVEX_PNG_FILTER_FOUR; return true;
    case 'm': *strategy = KOLVEX_PNG_FILTER_MINIMUM_SUM; return true;
    case 'e': *strategy = KOLVEX_PNG_FILTER_ENTROPY; return true;
    case 'p': *strategy = KOLVEX_PNG_FILTER_PREDEFINED; return true;
    case 'b': *strategy = KOLVEX_PNG_FILTER_BRUTE_FORCE; return true;
    default: return false;
  }
}

// The name at i is taken when the separator before it was a comma.
bool KolvexPNGParseKeepchunks(const std::string& value, std::vector<std::string>* names) {
  const size_t len = value.size();
  // A list of n names has 5n - 1 characters: "tEXt,iCCP" has 9, and 10 % 5 is 0. An empty string
  // gives 1 % 5 and is refused without entering the loop.
  bool ok = (len + 1) % 5 == 0;
  for (size_t i = 0; i + 4 <= len; i += 5) {
    if (!ok) return false;
    names->push_back(value.substr(i, 4));
    ok = i <= 4 || value[i - 1] == ',';
  }
  return ok;
}
