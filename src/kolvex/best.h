// The --best part driver: several complete encodings of a part, of which the
// smallest is kept. The default encoding is always one of them, so the
// result is never larger than the default.
#pragma once

#include <cstddef>

#include "lz77.h"
#include "settings.h"

// Same contract as KolvexEncodePart.
void KolvexBestEncodePart(const KolvexSettings* settings, int final, const unsigned char* in,
                          size_t instart, size_t inend, unsigned char* bp, unsigned char** out,
                          size_t* outsize, KolvexWorkspace* ws = nullptr);
