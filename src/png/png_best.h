// The --best additions to the PNG optimization: more filter strategies,
// ranked with the full window, the engine's own --best mode on the winner,
// and the input itself without the chunks the optimizer drops anyway.
#pragma once

#include <vector>

#include "png/png_settings.h"
#include "lodepng.h"

// result holds the file the default flow made with strategy chosen (tried
// marks every strategy it encoded); it is replaced only by a smaller
// candidate. settings.best is set.
void KolvexPNGBestImprove(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                          const lodepng::State& inputstate, bool sixteen_bit,
                          const std::vector<unsigned char>& origpng,
                          const KolvexPNGSettings& settings, const bool* tried,
                          KolvexFilterStrategy chosen, bool verbose,
                          std::vector<unsigned char>* result);
