// PNG optimizer engine: the recompression entry.
#pragma once

#include <string>
#include <vector>

#include "png_settings.h"

// Returns 0 on success, else a LodePNG error code, or 1 when the input's
// filter types cannot be used. resultpng must be empty on entry.
unsigned KolvexPNGRecompress(const std::vector<unsigned char>& origpng,
                             const KolvexPNGSettings& settings, bool verbose,
                             std::vector<unsigned char>* resultpng);
