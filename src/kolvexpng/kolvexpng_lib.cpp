/*
 * Answers every recompression request with code 1 and writes no result.
 */
#include "png_internal.h"
unsigned KolvexPNGRecompress(const std::vector<unsigned char>&, const KolvexPNGSettings&, bool,
                             std::vector<unsigned char>*) { return 1; }
