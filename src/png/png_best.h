// The --best additions to the PNG optimization: more filter strategies,
// ranked with the full window, the engine's own --best mode on the winner,
// and the input itself without the chunks the optimizer drops anyway.
#pragma once

#include <memory>
#include <vector>

#include "png/png_settings.h"
#include "lodepng.h"

class KolvexTaskGroup;

/*
The candidates are made in two steps. Start runs, on settings.pool and
beside the default's own encodes, everything that needs nothing of their
result: every ranked candidate and the engine encodes of the best ranked.
Only the engine's --best mode waits for the winner, which the default's
result decides; where no colour mode is tried (a large or 16-bit image) it
is started at once on the strategy the default tries, the likely winner,
since it is the longest path. Improve then makes the choices in a fixed
order, so the file and the messages are the same on any number of threads. Everything given to the constructor
must outlive the object; its destructor waits for whatever still runs.
*/
class KolvexPNGBest {
 public:
  // settings.best is set; tried marks every strategy the default encodes.
  KolvexPNGBest(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                const lodepng::State& inputstate, bool sixteen_bit,
                const std::vector<unsigned char>& origpng, const KolvexPNGSettings& settings,
                const bool* tried);
  ~KolvexPNGBest();
  KolvexPNGBest(const KolvexPNGBest&) = delete;
  KolvexPNGBest& operator=(const KolvexPNGBest&) = delete;

  // likely: the one strategy the default encodes, or -1 when it tries
  // several.
  void Start(int likely);
  // result holds the file the default flow made with strategy chosen; it is
  // replaced only by a smaller candidate.
  void Improve(KolvexFilterStrategy chosen, bool verbose, std::vector<unsigned char>* result);


 private:
  struct Candidate;
  struct Stages;
  void EncodeAll(std::vector<Candidate>* candidates);
  void RankAndEncode();  // every stage that waits for no result of the default's
  void EncodeLast(Candidate* last);

  const std::vector<unsigned char>& image_;
  unsigned w_, h_;
  const lodepng::State& inputstate_;
  bool sixteen_bit_;
  const std::vector<unsigned char>& origpng_;
  const KolvexPNGSettings& settings_;
  const bool* tried_;
  KolvexPNGSettings plain_;  // the engine's default mode, quiet
  KolvexPNGSettings best_;   // its --best mode, quiet
  std::unique_ptr<Stages> stages_;
  std::unique_ptr<KolvexTaskGroup> group_;
  bool started_ = false;
};
