#include "deflate.h"

// Interim part driver: stored blocks, and the empty fixed-code block for an
// empty range. Replaced by the optimizing driver.
void KolvexEncodePart(const KolvexSettings* settings, int final, const unsigned char* in,
                      size_t instart, size_t inend, unsigned char* bp, unsigned char** out,
                      size_t* outsize) {
  (void)settings;
  if (instart == inend) {
    KolvexPutBit(final, bp, out, outsize);
    KolvexPutBits(1, 2, bp, out, outsize);
    KolvexPutBits(0, 7, bp, out, outsize);
    return;
  }
  KolvexWriteStoredBlocks(final, in, instart, inend, bp, out, outsize);
}
