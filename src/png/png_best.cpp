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

// The window only matters to brute force filtering here (the ranking and
// the engine have their own): it compresses each row alone, five times,
// and the codec clears tables the window's size for every one of them. A
// window that holds the widest row (8 bytes a pixel) finds the same
// matches, with the same chain limit from 8 KiB on, at a quarter of the
// clearing on small images.
int BruteForceWindow(unsigned w) {
  size_t window = 8192;
  while (window < KOLVEX_WINDOW_SIZE && window < size_t{w} * 8 + 1) window *= 2;
  return static_cast<int>(window);
}

}  // namespace

struct KolvexPNGBest::Candidate {
  KolvexFilterStrategy strategy;
  const KolvexPNGSettings* settings;  // null: a quick trial, ranked with zlib's deflate
  std::vector<unsigned char> png;
  std::string messages;  // the encode's own lines, printed in candidate order
  unsigned status = KOLVEX_PNG_UNUSABLE_INPUT;
  const KolvexPNGMode* mode = nullptr;  // null: the mode LodePNG picks
};

// What Start makes, kept for Improve's choices.
struct KolvexPNGBest::Stages {
  std::vector<Candidate> quick;
  std::vector<Candidate> engine;  // the runners-up with the default engine
  std::vector<KolvexPNGMode> modes;
  std::vector<Candidate> quick_modes;
  std::vector<Candidate> fixed;
  std::vector<Candidate> engine_modes;
  // The engine's --best mode on the likely winner, started at once.
  std::vector<Candidate> ahead;
};

KolvexPNGBest::KolvexPNGBest(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                             const lodepng::State& inputstate, bool sixteen_bit,
                             const std::vector<unsigned char>& origpng,
                             const KolvexPNGSettings& settings, const bool* tried)
    : image_(image), w_(w), h_(h), inputstate_(inputstate), sixteen_bit_(sixteen_bit),
      origpng_(origpng), settings_(settings), tried_(tried), stages_(std::make_unique<Stages>()),
      group_(std::make_unique<KolvexTaskGroup>(settings.pool)) {
  // Candidates run side by side, so the engine keeps its report lines to
  // itself; each candidate's line is printed in a fixed order afterwards.
  plain_ = settings;
  plain_.best = false;
  plain_.verbose = false;
  best_ = plain_;
  best_.best = true;
}

KolvexPNGBest::~KolvexPNGBest() = default;

// Candidates run side by side, on a large image within the trials' memory:
// its engine encodes fill the pool with their parts, but its quick trials
// keep to one thread each, and each engine encode waits for its last part
// alone. The lines of each stage wait for Improve.
void KolvexPNGBest::EncodeAll(std::vector<Candidate>* candidates) {
  if (settings_.watch) settings_.watch->AddTotal(candidates->size());
  const size_t n = candidates->size();
  const size_t window =
      image_.size() <= KOLVEX_PART_SIZE ? n : KolvexPNGTrialsInFlight(image_.size());
  KolvexRunInOrder(
      settings_.pool, n, window,
      [&](size_t k) {
        Candidate* cand = &(*candidates)[k];
        if (cand->mode != nullptr) {
          cand->status = KolvexPNGEncodeInMode(image_, w_, h_, *cand->mode, cand->strategy,
                                               origpng_, cand->settings, &cand->png);
          return;
        }
        cand->status = KolvexPNGEncodeTrial(
            image_, w_, h_, inputstate_, sixteen_bit_, origpng_, cand->strategy,
            cand->settings != nullptr ? KolvexPNGDeflater::kEngine : KolvexPNGDeflater::kQuick,
            BruteForceWindow(w_), cand->settings, &cand->png, &cand->messages);
      },
      [&](size_t) {
        KolvexTrialDone(settings_.watch);
        return true;
      });
}

void KolvexPNGBest::RankAndEncode() {
  Stages& st = *stages_;
  // The quick trials rank with a small window, which misjudges long rows.
  for (int i = 0; i < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++i) {
    if (tried_[i]) continue;
    if (i == KOLVEX_PNG_FILTER_BRUTE_FORCE && image_.size() >= kBruteForceMaxBytes) continue;
    st.quick.push_back({static_cast<KolvexFilterStrategy>(i), nullptr, {}, {}});
  }
  EncodeAll(&st.quick);
  std::vector<std::pair<size_t, KolvexFilterStrategy>> ranking;
  for (const Candidate& c : st.quick) {
    if (c.status == 0) ranking.emplace_back(c.png.size(), c.strategy);
  }
  std::sort(ranking.begin(), ranking.end());
  if (ranking.size() > kExtraStrategies) ranking.resize(kExtraStrategies);

  // The runners-up with the default engine; the winner then gets the best
  // mode. (Running the best mode on every candidate would pay off rarely at
  // several times the time.)
  for (const auto& ranked : ranking) st.engine.push_back({ranked.second, &plain_, {}, {}});
  EncodeAll(&st.engine);

  // Every exact colour mode, ranked quickly; the best few with the engine.
  if (!sixteen_bit_ && image_.size() <= kModesMaxBytes) {
    for (KolvexPNGMode& mode : KolvexPNGExactModes(image_, w_, h_)) {
      // Only the colour types the chunks kept along allow.
      if ((settings_.color_types >> mode.type) & 1u) st.modes.push_back(std::move(mode));
    }
  }
  if (st.modes.empty()) return;
  for (const KolvexPNGMode& mode : st.modes) {
    for (KolvexFilterStrategy strategy : kModeStrategies) {
      st.quick_modes.push_back({strategy, nullptr, {}, {}, 1, &mode});
    }
  }
  EncodeAll(&st.quick_modes);
  std::vector<std::pair<size_t, size_t>> by_size;  // size, candidate
  for (size_t k = 0; k < st.quick_modes.size(); ++k) {
    if (st.quick_modes[k].status == 0) by_size.emplace_back(st.quick_modes[k].png.size(), k);
  }
  std::sort(by_size.begin(), by_size.end());
  std::vector<const KolvexPNGMode*> leaders;
  for (const auto& ranked : by_size) {
    const KolvexPNGMode* mode = st.quick_modes[ranked.second].mode;
    if (leaders.size() < kFixedFilterModes &&
        std::find(leaders.begin(), leaders.end(), mode) == leaders.end()) {
      leaders.push_back(mode);
    }
  }
  for (const KolvexPNGMode* mode : leaders) {
    for (KolvexFilterStrategy strategy : kFixedFilters) {
      st.fixed.push_back({strategy, nullptr, {}, {}, 1, mode});
    }
  }
  EncodeAll(&st.fixed);
  std::vector<std::pair<size_t, size_t>> mode_ranking;  // size, candidate
  for (size_t k = 0; k < st.quick_modes.size() + st.fixed.size(); ++k) {
    const Candidate& c =
        k < st.quick_modes.size() ? st.quick_modes[k] : st.fixed[k - st.quick_modes.size()];
    if (c.status == 0) mode_ranking.emplace_back(c.png.size(), k);
  }
  std::sort(mode_ranking.begin(), mode_ranking.end());
  if (mode_ranking.size() > kModeCandidates) mode_ranking.resize(kModeCandidates);
  for (const auto& ranked : mode_ranking) {
    const size_t k = ranked.second;
    const Candidate& q =
        k < st.quick_modes.size() ? st.quick_modes[k] : st.fixed[k - st.quick_modes.size()];
    st.engine_modes.push_back({q.strategy, &plain_, {}, {}, 1, q.mode});
  }
  EncodeAll(&st.engine_modes);
}

void KolvexPNGBest::EncodeLast(Candidate* last) {
  std::vector<Candidate> one;
  one.push_back(std::move(*last));
  EncodeAll(&one);
  *last = std::move(one[0]);
}

void KolvexPNGBest::Start(int likely) {
  started_ = true;
  // The engine's best mode on the likely winner goes first, as the longest
  // path, where no colour mode can win instead (a runner-up that wins
  // leaves it unused).
  const bool modes = !sixteen_bit_ && image_.size() <= kModesMaxBytes;
  if (likely >= 0 && !modes) {
    stages_->ahead.push_back({static_cast<KolvexFilterStrategy>(likely), &best_, {}, {}});
    group_->Run([this] { EncodeLast(&stages_->ahead[0]); }, 1);
  }
  group_->Run([this] { RankAndEncode(); });
}

void KolvexPNGBest::Improve(KolvexFilterStrategy chosen, bool verbose,
                            std::vector<unsigned char>* result) {
  if (!started_) {
    started_ = true;
    RankAndEncode();
  } else {
    group_->Wait();
  }
  Stages& st = *stages_;
  auto print = [&](const std::vector<Candidate>& candidates) {
    for (const Candidate& c : candidates) {
      KolvexLogText(settings_.log, KolvexLogStream::kOutput, c.messages);
    }
  };
  auto offer = [&](std::vector<unsigned char>* candidate, const char* what) {
    if (verbose) {
      KolvexLogText(settings_.log, KolvexLogStream::kOutput,
                    std::string("Best: ") + what + ": " +
                        std::to_string(static_cast<int>(candidate->size())) + " bytes\n");
    }
    if (candidate->size() >= result->size()) return false;
    result->swap(*candidate);
    return true;
  };

  print(st.quick);
  print(st.engine);
  for (Candidate& c : st.engine) {
    if (c.status == 0 && offer(&c.png, "another filter strategy")) chosen = c.strategy;
  }
  const KolvexPNGMode* chosen_mode = nullptr;
  if (!st.modes.empty()) {
    print(st.quick_modes);
    print(st.fixed);
    print(st.engine_modes);
    for (Candidate& c : st.engine_modes) {
      const std::string what = std::string("colour mode ") + c.mode->name;
      if (c.status == 0 && offer(&c.png, what.c_str())) {
        chosen = c.strategy;
        chosen_mode = c.mode;
      }
    }
  }

  Candidate last{chosen, &best_, {}, {}, 1, chosen_mode};
  if (!st.ahead.empty() && st.ahead[0].strategy == chosen && chosen_mode == nullptr) {
    last = std::move(st.ahead[0]);
  } else {
    EncodeLast(&last);
  }
  KolvexLogText(settings_.log, KolvexLogStream::kOutput, last.messages);
  if (last.status == 0) offer(&last.png, "engine's best mode");

  std::vector<unsigned char> stripped = KolvexPNGEssentialChunksOnly(origpng_);
  if (!stripped.empty()) offer(&stripped, "input without dropped chunks");
}
