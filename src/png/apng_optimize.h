// Animated PNGs optimized frame by frame, keeping the animation.
#pragma once

#include <vector>

#include "base/status.h"
#include "png/png_settings.h"

// As KolvexPNGRecompress for a file whose acTL comes before its image data:
// every frame's image data (the default image's too) compressed again in
// the file's own colour mode, the animation's controls kept, renumbered in
// order. A failure's detail is a codec error code or one of kolvexpng's
// animation error codes. Logs its messages when settings.verbose is set.
KolvexStatus KolvexPNGRecompressAnimated(const std::vector<unsigned char>& origpng,
                                         const KolvexPNGSettings& settings,
                                         std::vector<unsigned char>* resultpng);
