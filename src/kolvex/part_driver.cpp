// The part driver: splits a part into blocks, parses each block optimally and
// writes every block with its cheapest block type.
#include "part_driver.h"

#include <vector>

#include "blocksplitter.h"
#include "deflate.h"
#include "squeeze.h"
#include "util.h"
#include "workspace.h"

namespace {

// Below this many entries the fixed-code re-parse is always tried; it is
// cheap there and small blocks are where the fixed code tends to win.
constexpr size_t kAlwaysTryFixedBelow = 1000;

// Otherwise the re-parse is tried when the fixed estimate comes within this
// factor of the dynamic one: the re-parse often closes such a gap.
constexpr double kTryFixedFactor = 1.1;

// Total estimate of the combined store cut at the given store indexes.
double SplitCost(const KolvexSymbolStore* store, const std::vector<size_t>& points) {
  double total = 0;
  for (size_t k = 0; k <= points.size(); ++k) {
    size_t lstart = k == 0 ? 0 : points[k - 1];
    size_t lend = k == points.size() ? store->size : points[k];
    total += KolvexAutoBlockBits(store, lstart, lend);
  }
  return total;
}

}  // namespace

/*
Stored blocks only win when strictly below both coded estimates, and the
dynamic code wins ties against the fixed code. The fixed estimate of the
optimal parse is pessimistic, because that parse was tuned for a dynamic
code, so where the fixed code may win the block is re-parsed for it first.
*/
void KolvexWriteBlockAuto(const KolvexSettings* settings, int final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          unsigned char* bp, unsigned char** out, size_t* outsize,
                          KolvexWorkspace* ws) {
  if (lstart == lend) {
    // An empty block with the fixed code: the end-of-block code is seven 0s.
    KolvexPutBit(final, bp, out, outsize);
    KolvexPutBit(1, bp, out, outsize);
    KolvexPutBit(0, bp, out, outsize);
    KolvexPutBits(0, 7, bp, out, outsize);
    return;
  }

  size_t begin = 0;
  size_t end = 0;
  KolvexStoreByteRange(store, lstart, lend, &begin, &end);

  double storedcost = KolvexStoredBits(store, lstart, lend);
  double fixedcost = KolvexFixedBlockBits(store, lstart, lend);
  double dyncost = KolvexDynamicBlockBits(store, lstart, lend);

  bool tryfixed = store->size < kAlwaysTryFixedBelow || kTryFixedFactor * dyncost >= fixedcost;
  KolvexSymbolStore fixedstore;
  KolvexStoreInit(store->data, &fixedstore);
  if (tryfixed) {
    KolvexBlockContext s;
    KolvexBlockContextInit(settings, begin, end, 1, &s);
    s.ws = ws;
    KolvexFixedCostParse(&s, store->data, begin, end, &fixedstore);
    KolvexBlockContextFree(&s);
    fixedcost = KolvexBlockBits(&fixedstore, fixedstore.size, 1);
  }

  if (storedcost < fixedcost && storedcost < dyncost) {
    KolvexWriteStoredBlocks(final, store->data, begin, end, bp, out, outsize);
  } else if (dyncost <= fixedcost) {
    KolvexWriteLZ77Block(settings, 2, final, store, lstart, lend, bp, out, outsize);
  } else if (tryfixed) {
    KolvexWriteLZ77Block(settings, 1, final, &fixedstore, 0, fixedstore.size, bp, out, outsize);
  } else {
    KolvexWriteLZ77Block(settings, 1, final, store, lstart, lend, bp, out, outsize);
  }
  KolvexStoreFree(&fixedstore);
}

/*
The first split works on a fast greedy parse, so that each block then gets an
optimal parse with statistics and a cache of its own; only one block's cache
exists at a time. The second split may move boundaries within the combined
optimal parse but never re-parses; it is kept only when strictly cheaper.
*/
void KolvexEncodePart(const KolvexSettings* settings, int final, const unsigned char* in,
                      size_t instart, size_t inend, unsigned char* bp, unsigned char** out,
                      size_t* outsize, KolvexWorkspace* ws) {
  KolvexWorkspace localws;
  if (!ws) ws = &localws;
  const size_t max_blocks = static_cast<size_t>(settings->max_blocks);

  std::vector<size_t> byte_points;
  if (settings->split_blocks) {
    KolvexSplitInput(settings, in, instart, inend, max_blocks, &byte_points);
  }
  size_t npoints = byte_points.size();
  std::vector<size_t> store_points(npoints);

  KolvexSymbolStore combined;
  KolvexStoreInit(in, &combined);
  double totalcost = 0;
  for (size_t i = 0; i <= npoints; ++i) {
    size_t start = i == 0 ? instart : byte_points[i - 1];
    size_t end = i == npoints ? inend : byte_points[i];

    KolvexBlockContext s;
    KolvexBlockContextInit(settings, start, end, 1, &s);
    s.ws = ws;
    KolvexSymbolStore store;
    KolvexStoreInit(in, &store);
    KolvexOptimalParse(&s, in, start, end, settings->iterations, &store);
    totalcost += KolvexAutoBlockBits(&store, 0, store.size);
    KolvexStoreAppendAll(&store, &combined);
    if (i < npoints) store_points[i] = combined.size;
    KolvexBlockContextFree(&s);
    KolvexStoreFree(&store);
  }

  if (settings->split_blocks && npoints > 1) {
    std::vector<size_t> splitpoints2;
    KolvexSplitStore(settings, &combined, max_blocks, &splitpoints2);
    double totalcost2 = SplitCost(&combined, splitpoints2);
    if (totalcost > totalcost2) {
      store_points.swap(splitpoints2);
      npoints = store_points.size();
    }
  }

  for (size_t k = 0; k <= npoints; ++k) {
    size_t lstart = k == 0 ? 0 : store_points[k - 1];
    size_t lend = k == npoints ? combined.size : store_points[k];
    int blockfinal = k == npoints ? final : 0;
    KolvexWriteBlockAuto(settings, blockfinal, &combined, lstart, lend, bp, out, outsize, ws);
  }

  KolvexStoreFree(&combined);
}
