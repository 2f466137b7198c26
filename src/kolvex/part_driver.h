// The part driver: one part of the input as a run of DEFLATE blocks.
#pragma once

#include <cstddef>

#include "lz77.h"
#include "settings.h"

// Compresses [instart, inend) of the whole buffer in (matches may reach back
// before instart) as DEFLATE blocks continuing the bit stream at *bp. The
// working memory is ws's, or the call's own without one.
void KolvexEncodePart(const KolvexSettings* settings, int final, const unsigned char* in,
                      size_t instart, size_t inend, unsigned char* bp, unsigned char** out,
                      size_t* outsize, KolvexWorkspace* ws = nullptr);
void KolvexWriteBlockAuto(const KolvexSettings* settings, int final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          unsigned char* bp, unsigned char** out, size_t* outsize,
                          KolvexWorkspace* ws = nullptr);
