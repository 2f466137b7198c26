/*
 * Tries to shrink a finished PNG further, replacing *result only with a strictly smaller
 * candidate. Strategies not yet tried are ranked by the size of a trial encode, and the smallest
 * few are encoded again with best mode off. The strategy that stands after that is encoded once
 * more with the caller's own settings, and the input stripped to its essential chunks is offered
 * last.
 */
#include "png_best.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "png_internal.h"
#include "png_util.h"

namespace {

// Strategies re-encoded with the engine besides the default's choice, taken
// from the top of the full-window ranking.
constexpr size_t kExtraStrategies = 2;
// Brute force filtering is ranked only below this many raw bytes: it
// compresses every row five times.
constexpr size_t kBruteForceMaxBytes = 1 << 20;

constexpr int kFullWindow = 32768;

}  // namespace

void KolvexPNGBestImprove(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                          const lodepng::State& inputstate, bool sixteen_bit,
                          const std::vector<unsigned char>& origpng,
                          const KolvexPNGSettings& settings, const bool* tried,
                          KolvexFilterStrategy chosen, bool verbose,
                          std::vector<unsigned char>* result) {
  KolvexPNGSettings plain = settings;
  plain.best = false;

  // The quick trials rank with a small window, which misjudges long rows.
  std::vector<std::pair<size_t, int>> ranking;
  for (int i = 0; i < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++i) {
    if (tried[i]) continue;
    if (i == KOLVEX_PNG_FILTER_BRUTE_FORCE && image.size() >= kBruteForceMaxBytes) continue;
    std::vector<unsigned char> quick;
    if (KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origpng,
                             static_cast<KolvexFilterStrategy>(i), false, kFullWindow, nullptr,
                             &quick) == 0) {
      ranking.emplace_back(quick.size(), i);
    }
  }
  // Pairs order by size, then by strategy number, so ties resolve the same way on each run: (900,
  // 2) comes before (900, 4).
  std::sort(ranking.begin(), ranking.end());
  if (ranking.size() > kExtraStrategies) ranking.resize(kExtraStrategies);

  auto offer = [&](std::vector<unsigned char>* candidate, const char* what) {
    if (verbose) std::printf("Best: %s: %d bytes\n", what, static_cast<int>(candidate->size()));
    // A tie keeps the current file. An empty *result would stay empty, as no size is below 0.
    if (candidate->size() >= result->size()) return false;
    result->swap(*candidate);
    return true;
  };

  for (const auto& ranked : ranking) {
    const auto strategy = static_cast<KolvexFilterStrategy>(ranked.second);
    std::vector<unsigned char> encoded;
    // offer runs only after a successful trial, and chosen moves only when that file was adopted.
    if (KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origpng, strategy, true,
                             kFullWindow, &plain, &encoded) == 0 &&
        offer(&encoded, "another filter strategy")) {
      chosen = strategy;
    }
  }

  std::vector<unsigned char> encoded;
  if (KolvexPNGEncodeTrial(image, w, h, inputstate, sixteen_bit, origpng, chosen, true,
                           kFullWindow, &settings, &encoded) == 0) {
    offer(&encoded, "engine's best mode");
  }

  std::vector<unsigned char> stripped = kolvexpng::EssentialChunksOnly(origpng);
  // Empty means the chunks could not be read; offered, its size of 0 would beat any real file.
  if (!stripped.empty()) offer(&stripped, "input without dropped chunks");
}
