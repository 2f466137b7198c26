// Further starting points for the --best re-parse of a block with its own
// code's bit costs: parses priced first with the code an all-literal block
// would get. Where literals are few and evenly used (digits, bases, packed
// fields) the entropy model's fractional prices keep short matches that the
// whole-bit code of the block makes dearer than the literals; starting from
// the literals' own code finds the parse that code rewards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "match/lz77.h"

// The --best driver's own choices for a block, so that the starts price and
// judge a parse exactly as the rest of the refinement does.
struct KolvexBlockCoder {
  // Estimated size in bits of the block of the symbols [lstart, lend), and
  // the code lengths it would be written with.
  double (*code)(const KolvexSymbolStore* store, size_t lstart, size_t lend, unsigned* ll_lengths,
                 unsigned* d_lengths);
};

// Re-parses [begin, end) from each literal-code start; when a parse's
// estimate is below *cost, *block becomes that parse and *cost its estimate.
// s covers the range; lengths has end - begin + 1 entries. The same result on
// every run.
void KolvexLiteralCodeStarts(const KolvexBlockContext* s, const unsigned char* in, size_t begin,
                             size_t end, const KolvexBlockCoder& coder, uint16_t* lengths,
                             KolvexVector<uint16_t>* path, KolvexSymbolStore* block,
                             double* cost);

// Iterations of the first parse of a part's blocks from n: twice the
// default's, and for a small part more, up to 32 times for one of 4 KiB or
// less, whose parse costs little beside the program's own start. Variants
// after the first get a quarter of that, never fewer than n: their later
// rounds matter more than their first parse.
int KolvexFirstParseIterations(int n, size_t part_bytes, int variant = 0);

// How many refined encodings a part of part_bytes gets, each from a start of
// its own: the refinement ends in a local optimum that depends on where it
// starts, and for a small part another start costs little.
// At most most (at least 1).
int KolvexRefinedVariants(size_t part_bytes, int most);

// The first parse of a refined encoding's variant (1 and up): iterations
// from the greedy parse's statistics, perturbed and with a random state of
// the variant's own.
void KolvexVariantParse(const KolvexBlockContext* s, const unsigned char* in, size_t begin,
                        size_t end, int iterations, int variant, KolvexSymbolStore* store);
