// Rolling hash: two hash chains and a run table over the 32768-byte window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/util.h"

struct KolvexMatchTree;

struct KolvexHashChains {
  KolvexVector<int32_t> heads;     // 32768: newest window index per hash, or -1
  KolvexVector<uint16_t> prev;     // 32768: next older index, or itself
  KolvexVector<int32_t> hashval;   // 32768: value the slot was entered with, or -1
  int32_t value = 0;
  KolvexVector<int32_t> heads2;    // the same for the run-length hash
  KolvexVector<uint16_t> prev2;
  KolvexVector<int32_t> hashval2;
  int32_t value2 = 0;
  KolvexVector<uint16_t> runs;     // 32768: equal bytes following each position
  KolvexMatchTree* tree = nullptr;  // borrowed; when set, entered and reset with the chains
  bool tree_on = false;  // the tree is kept for this bring-up (not for tiny ranges)
  bool tree_when_walks_cost = false;  // see KolvexTreeUse
  long walk_credit = 0;  // chain steps the walks may still take without the tree
  // Positions entered since the last init, lowest and highest: a span
  // shorter than the window touched only its own slots and their heads, so
  // the next init clears just those.
  size_t entered_low = SIZE_MAX;
  size_t entered_high = 0;
};

enum class KolvexTreeUse {
  kAlways,  // from the bring-up on (not for tiny ranges)
  // Without the tree until the walks have cost more than keeping it would
  // have: for passes that search only some of the positions they enter.
  kWhenWalksCost,
};

void KolvexChainsInit(KolvexHashChains* h);
void KolvexChainsFree(KolvexHashChains* h);
void KolvexChainsWarmup(const unsigned char* array, size_t windowstart, size_t end,
                        KolvexHashChains* h);
void KolvexChainsUpdate(const unsigned char* array, size_t pos, size_t end, KolvexHashChains* h);
// Starts the tree before pos, the next position to enter, from the window
// positions the chains hold.
void KolvexChainsStartTree(const unsigned char* array, size_t pos, size_t end,
                           KolvexHashChains* h);
// The calling protocol every parser starts with: init, warm-up from the window
// start (instart - 32768 or 0) and entering every position before instart.
void KolvexChainsBringUp(const unsigned char* array, size_t instart, size_t inend,
                         KolvexHashChains* h, KolvexTreeUse use = KolvexTreeUse::kAlways);
