// The PNG optimizer's settings and filter strategies, shared by the
// optimization flow and the pieces it calls.
#pragma once

#include <string>
#include <vector>

enum KolvexFilterStrategy {
  KOLVEX_PNG_FILTER_ZERO = 0,
  KOLVEX_PNG_FILTER_ONE,
  KOLVEX_PNG_FILTER_TWO,
  KOLVEX_PNG_FILTER_THREE,
  KOLVEX_PNG_FILTER_FOUR,
  KOLVEX_PNG_FILTER_MINIMUM_SUM,
  KOLVEX_PNG_FILTER_ENTROPY,
  KOLVEX_PNG_FILTER_PREDEFINED,
  KOLVEX_PNG_FILTER_BRUTE_FORCE,
  KOLVEX_PNG_NUM_FILTER_STRATEGIES
};

class KolvexTaskPool;
class KolvexReportLines;
class KolvexLog;
class KolvexProgressWatch;

struct KolvexPNGSettings {
  bool verbose = false;
  bool lossy_transparent = false;
  bool lossy_8bit = false;
  std::vector<KolvexFilterStrategy> filters;
  bool auto_choose_filter = true;
  std::vector<std::string> keepchunks;
  bool optimal_deflate = true;
  int iterations_small = 15;
  int iterations_large = 5;
  // Trials and the engine's parts and blocks run on its threads; null runs
  // everything on the calling thread. The result is the same either way.
  KolvexTaskPool* pool = nullptr;
  // Where the engine's report lines go; null: to log, at once.
  KolvexReportLines* report = nullptr;
  // Where the flow's lines go (null: dropped): the programs print them.
  KolvexLog* log = nullptr;
  // The caller's progress callback and the cancellation it may ask for.
  KolvexProgressWatch* watch = nullptr;
  bool best = false;  // try costlier candidates too, keep the smallest
  // Keep the chunks that change how the image is shown (gAMA, iCCP, eXIf...).
  bool keepcolor = false;
  // The PNG colour types a result may have, one bit per type (1 << type);
  // the flow narrows it so that the colour chunks it keeps stay valid.
  unsigned color_types = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6);
};
