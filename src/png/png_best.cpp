// The --best candidates of the PNG optimization and the choice among them.

#include "png/png_best.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "base/settings.h"
#include "base/util.h"
#include "png/png_best_modes.h"
#include "png/png_internal.h"
#include "png/png_util.h"
#include "sys/task_pool.h"
#include "base/util.h"

namespace {

// Strategies re-encoded with the engine besides the default's choice, taken
// from the top of the full-window ranking.
constexpr size_t kExtraStrategies = 2;
// Brute force filtering is ranked only below this many raw bytes: it
// compresses every row five times.
constexpr size_t kBruteForceMaxBytes = 1 << 20;

// Colour modes are tried on 8-bit images of up to this many raw bytes, with
// these strategies ranked quickly and the best few re-encoded with the
// engine: on small images the mode matters more than the filters.
constexpr size_t kModesMaxBytes = 1 << 20;
constexpr KolvexFilterStrategy kModeStrategies[] = {
    KOLVEX_PNG_FILTER_ZERO, KOLVEX_PNG_FILTER_MINIMUM_SUM, KOLVEX_PNG_FILTER_ENTROPY};
constexpr size_t kModeCandidates = 2;
// The modes that rank best so far are also tried with one filter for every
// row: on a small image with soft edges, Sub on every row often beats the
// choices per row (a grey icon with alpha: 5 to 10 % smaller).
constexpr size_t kFixedFilterModes = 2;
constexpr KolvexFilterStrategy kFixedFilters[] = {KOLVEX_PNG_FILTER_ONE, KOLVEX_PNG_FILTER_TWO,
                                                  KOLVEX_PNG_FILTER_THREE, KOLVEX_PNG_FILTER_FOUR};

}  // namespace

void KolvexPNGBestImprove(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                          const lodepng::State& inputstate, bool sixteen_bit,
                          const std::vector<unsigned char>& origpng,
                          const KolvexPNGSettings& settings, const bool* tried,
                          KolvexFilterStrategy chosen, bool verbose,
                          std::vector<unsigned char>* result) {
  // Candidates run side by side, so the engine keeps its report lines to
  // itself; each candidate's line is printed in a fixed order afterwards.
  KolvexPNGSettings plain = settings;
  plain.best = false;
  plain.verbose = false;
  KolvexPNGSettings best = plain;
  best.best = true;

  struct Candidate {
    KolvexFilterStrategy strategy;
    const KolvexPNGSettings* settings;  // null: a quick trial, ranked with zlib's deflate
    std::vector<unsigned char> png;
    std::string messages;  // the encode's own lines, printed in candidate order
    unsigned status = KOLVEX_PNG_UNUSABLE_INPUT;
    const KolvexPNGMode* mode = nullptr;  // null: the mode LodePNG picks
  };
  // Candidates run side by side, on a large image within the trials'
  // memory: its engine encodes fill the pool with their parts, but its quick
  // trials keep to one thread each, and each engine encode waits for its
  // last part alone. Each candidate's lines are printed in candidate order.
  auto encode_all = [&](std::vector<Candidate>* candidates) {
    if (settings.watch) settings.watch->AddTotal(candidates->size());
    const size_t n = candidates->size();
    const size_t window =
        image.size() <= KOLVEX_PART_SIZE ? n : KolvexPNGTrialsInFlight(image.size());
    KolvexRunInOrder(
        settings.pool, n, window,
        [&](size_t k) {
          Candidate* cand = &(*candidates)[k];
          if (cand->mode != nullptr) {
            cand->status = KolvexPNGEncodeInMode(image, w, h, *cand->mode, cand->strategy,
                                                 origpng, cand->settings, &cand->png);
            return;
          }
          cand->status =
              KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origpng, cand->strategy,
                                   cand->settings != nullptr ? KolvexPNGDeflater::kEngine
                                                             : KolvexPNGDeflater::kQuick,
                                   static_cast<int>(KOLVEX_WINDOW_SIZE),
                                   cand->settings, &cand->png, &cand->messages);
        },
        [&](size_t k) {
          KolvexLogText(settings.log, KolvexLogStream::kOutput, (*candidates)[k].messages);
          KolvexTrialDone(settings.watch);
          return true;
        });
  };
  auto offer = [&](std::vector<unsigned char>* candidate, const char* what) {
    if (verbose) {
      KolvexLogText(settings.log, KolvexLogStream::kOutput,
                    std::string("Best: ") + what + ": " +
                        std::to_string(static_cast<int>(candidate->size())) + " bytes\n");
    }
    if (candidate->size() >= result->size()) return false;
    result->swap(*candidate);
    return true;
  };

  // The quick trials rank with a small window, which misjudges long rows.
  std::vector<Candidate> quick;
  for (int i = 0; i < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++i) {
    if (tried[i]) continue;
    if (i == KOLVEX_PNG_FILTER_BRUTE_FORCE && image.size() >= kBruteForceMaxBytes) continue;
    quick.push_back({static_cast<KolvexFilterStrategy>(i), nullptr, {}, {}});
  }
  encode_all(&quick);
  std::vector<std::pair<size_t, KolvexFilterStrategy>> ranking;
  for (const Candidate& c : quick) {
    if (c.status == 0) ranking.emplace_back(c.png.size(), c.strategy);
  }
  std::sort(ranking.begin(), ranking.end());
  if (ranking.size() > kExtraStrategies) ranking.resize(kExtraStrategies);

  // The runners-up with the default engine; the winner then gets the best
  // mode. (Running the best mode on every candidate would pay off rarely at
  // several times the time.)
  std::vector<Candidate> engine;
  for (const auto& ranked : ranking) engine.push_back({ranked.second, &plain, {}, {}});
  encode_all(&engine);
  for (Candidate& c : engine) {
    if (c.status == 0 && offer(&c.png, "another filter strategy")) chosen = c.strategy;
  }

  // Every exact colour mode, ranked quickly; the best few with the engine.
  std::vector<KolvexPNGMode> modes;
  if (!sixteen_bit && image.size() <= kModesMaxBytes) {
    for (KolvexPNGMode& mode : KolvexPNGExactModes(image, w, h)) {
      // Only the colour types the chunks kept along allow.
      if ((settings.color_types >> mode.type) & 1u) modes.push_back(std::move(mode));
    }
  }
  const KolvexPNGMode* chosen_mode = nullptr;
  if (!modes.empty()) {
    std::vector<Candidate> quick_modes;
    for (const KolvexPNGMode& mode : modes) {
      for (KolvexFilterStrategy strategy : kModeStrategies) {
        quick_modes.push_back({strategy, nullptr, {}, {}, 1, &mode});
      }
    }
    encode_all(&quick_modes);
    {
      std::vector<std::pair<size_t, size_t>> by_size;  // size, candidate
      for (size_t k = 0; k < quick_modes.size(); ++k) {
        if (quick_modes[k].status == 0) by_size.emplace_back(quick_modes[k].png.size(), k);
      }
      std::sort(by_size.begin(), by_size.end());
      std::vector<const KolvexPNGMode*> leaders;
      for (const auto& ranked : by_size) {
        const KolvexPNGMode* mode = quick_modes[ranked.second].mode;
        if (leaders.size() < kFixedFilterModes &&
            std::find(leaders.begin(), leaders.end(), mode) == leaders.end()) {
          leaders.push_back(mode);
        }
      }
      std::vector<Candidate> fixed;
      for (const KolvexPNGMode* mode : leaders) {
        for (KolvexFilterStrategy strategy : kFixedFilters) {
          fixed.push_back({strategy, nullptr, {}, {}, 1, mode});
        }
      }
      encode_all(&fixed);
      for (Candidate& c : fixed) quick_modes.push_back(std::move(c));
    }
    std::vector<std::pair<size_t, size_t>> mode_ranking;  // size, candidate
    for (size_t k = 0; k < quick_modes.size(); ++k) {
      if (quick_modes[k].status == 0) mode_ranking.emplace_back(quick_modes[k].png.size(), k);
    }
    std::sort(mode_ranking.begin(), mode_ranking.end());
    if (mode_ranking.size() > kModeCandidates) mode_ranking.resize(kModeCandidates);
    std::vector<Candidate> engine_modes;
    for (const auto& ranked : mode_ranking) {
      const Candidate& q = quick_modes[ranked.second];
      engine_modes.push_back({q.strategy, &plain, {}, {}, 1, q.mode});
    }
    encode_all(&engine_modes);
    for (Candidate& c : engine_modes) {
      const std::string what = std::string("colour mode ") + c.mode->name;
      if (c.status == 0 && offer(&c.png, what.c_str())) {
        chosen = c.strategy;
        chosen_mode = c.mode;
      }
    }
  }

  std::vector<Candidate> last;
  last.push_back({chosen, &best, {}, {}, 1, chosen_mode});
  encode_all(&last);
  if (last[0].status == 0) offer(&last[0].png, "engine's best mode");

  std::vector<unsigned char> stripped = KolvexPNGEssentialChunksOnly(origpng);
  if (!stripped.empty()) offer(&stripped, "input without dropped chunks");
}
