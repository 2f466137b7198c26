// Animated PNGs optimized frame by frame, keeping the animation.
#pragma once

#include <vector>

#include "png/png_settings.h"

// As KolvexPNGRecompress for a file whose acTL comes before its image data:
// every frame's image data (the default image's too) compressed again in
// the file's own colour mode, the animation's controls kept, renumbered in
// order. Returns 0, a codec error code, or one of kolvexpng's animation
// error codes. Prints its messages when settings.verbose is set.
unsigned KolvexPNGRecompressAnimated(const std::vector<unsigned char>& origpng,
                                     const KolvexPNGSettings& settings,
                                     std::vector<unsigned char>* resultpng);
