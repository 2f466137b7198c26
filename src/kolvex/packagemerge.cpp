// Boundary package-merge: optimal code lengths under a length limit, in time
// proportional to maxbits x symbols and with a fixed node pool per call.
#include "packagemerge.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// DEFLATE only needs limits of 15 (block codes) and 7 (code-length code);
// pools and lists up to the larger one live on the stack.
constexpr int kMaxBitsLimit = 15;
constexpr int kPoolCapacity = 2 * kMaxBitsLimit * (kMaxBitsLimit + 1);
// Alphabets up to this size keep their leaves on the stack too, so the
// header sizer (19 symbols) and block codes (288) never allocate.
constexpr int kStackLeaves = 288;

struct KolvexLeaf {
  uint64_t weight;
  int32_t symbol;
};

struct KolvexChainNode {
  uint64_t weight;
  KolvexChainNode* below;
  int32_t leaf_count;
  unsigned char marked;
};

struct KolvexChainPool {
  KolvexChainNode* nodes;
  int cursor;
  int size;
};

struct KolvexLists {
  KolvexChainNode* (*chain_pair)[2];
};

struct MergeState {
  const KolvexLeaf* leaves;
  int numleaves;
  int maxbits;
  KolvexChainPool pool;
  KolvexLists lists;
};

void MarkReachable(KolvexChainNode* node) {
  for (; node; node = node->below) node->marked = 1;
}

// Hands out the next unmarked node. When the pool is exhausted only the nodes
// still reachable from the lists are kept: at most maxbits x (maxbits + 1),
// so at least half the pool comes free.
KolvexChainNode* TakeNode(MergeState* st) {
  KolvexChainPool* pool = &st->pool;
  for (;;) {
    if (pool->cursor >= pool->size) {
      for (int i = 0; i < pool->size; ++i) pool->nodes[i].marked = 0;
      for (int k = 0; k < st->maxbits; ++k) {
        MarkReachable(st->lists.chain_pair[k][0]);
        MarkReachable(st->lists.chain_pair[k][1]);
      }
      pool->cursor = 0;
    }
    KolvexChainNode* node = &pool->nodes[pool->cursor++];
    if (!node->marked) return node;
  }
}

// Adds the next chain to list k: the next leaf when it is strictly lighter
// than the package of the two lightest chains of list k-1, else that package
// (ties go to the package), after which list k-1 is refilled twice. The final
// run skips that refill since it cannot change the result.
void BoundaryStep(MergeState* st, int k, bool final) {
  int last = st->lists.chain_pair[k][1]->leaf_count;
  if (k == 0 && last >= st->numleaves) return;
  KolvexChainNode* node = TakeNode(st);
  KolvexChainNode* old = st->lists.chain_pair[k][1];
  st->lists.chain_pair[k][0] = old;
  st->lists.chain_pair[k][1] = node;
  node->marked = 1;
  if (k == 0) {
    node->weight = st->leaves[last].weight;
    node->leaf_count = last + 1;
    node->below = nullptr;
    return;
  }
  uint64_t sum = st->lists.chain_pair[k - 1][0]->weight + st->lists.chain_pair[k - 1][1]->weight;
  if (last < st->numleaves && st->leaves[last].weight < sum) {
    node->weight = st->leaves[last].weight;
    node->leaf_count = last + 1;
    node->below = old->below;
    return;
  }
  node->weight = sum;
  node->leaf_count = last;
  node->below = st->lists.chain_pair[k - 1][1];
  if (!final) {
    BoundaryStep(st, k - 1, false);
    BoundaryStep(st, k - 1, false);
  }
}

}  // namespace

int KolvexPackageMergeLengths(const size_t* counts, int n, int maxbits, unsigned* lengths) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) lengths[i] = 0;

  KolvexLeaf stack_leaves[kStackLeaves];
  std::vector<KolvexLeaf> heap_leaves;
  KolvexLeaf* leaves = stack_leaves;
  if (n > kStackLeaves) {
    heap_leaves.resize(static_cast<size_t>(n));
    leaves = heap_leaves.data();
  }
  int numleaves = 0;
  for (int i = 0; i < n; ++i) {
    if (counts[i]) leaves[numleaves++] = KolvexLeaf{counts[i], i};
  }

  if (maxbits < 31 && numleaves > (1 << maxbits)) return 1;
  if (numleaves == 0) return 0;
  if (numleaves == 1) {
    lengths[leaves[0].symbol] = 1;
    return 0;
  }
  // Equal weights keep ascending symbol order so every platform agrees on
  // which symbol gets the longer code. Symbols are unique, so sorting by
  // (weight, symbol) gives exactly the stable order, without the temporary
  // buffer a stable sort would allocate on every call.
  std::sort(leaves, leaves + numleaves, [](const KolvexLeaf& a, const KolvexLeaf& b) {
    return a.weight != b.weight ? a.weight < b.weight : a.symbol < b.symbol;
  });

  MergeState st;
  st.leaves = leaves;
  st.numleaves = numleaves;
  st.maxbits = maxbits;
  st.pool.size = 2 * maxbits * (maxbits + 1);
  st.pool.cursor = 0;
  KolvexChainNode stack_nodes[kPoolCapacity];
  KolvexChainNode* stack_lists[kMaxBitsLimit][2];
  std::vector<KolvexChainNode> heap_nodes;
  std::unique_ptr<KolvexChainNode* [][2]> heap_lists;
  st.pool.nodes = stack_nodes;
  st.lists.chain_pair = stack_lists;
  if (maxbits > kMaxBitsLimit) {
    heap_nodes.resize(static_cast<size_t>(st.pool.size));
    heap_lists = std::make_unique<KolvexChainNode* [][2]>(static_cast<size_t>(maxbits));
    st.pool.nodes = heap_nodes.data();
    st.lists.chain_pair = heap_lists.get();
  }
  for (int i = 0; i < st.pool.size; ++i) st.pool.nodes[i].marked = 0;

  KolvexChainNode* a = TakeNode(&st);
  a->weight = leaves[0].weight;
  a->leaf_count = 1;
  a->below = nullptr;
  KolvexChainNode* b = TakeNode(&st);
  b->weight = leaves[1].weight;
  b->leaf_count = 2;
  b->below = nullptr;
  for (int k = 0; k < maxbits; ++k) {
    st.lists.chain_pair[k][0] = a;
    st.lists.chain_pair[k][1] = b;
  }

  int runs = 2 * numleaves - 4;
  for (int i = 0; i < runs; ++i) BoundaryStep(&st, maxbits - 1, i == runs - 1);

  for (KolvexChainNode* node = st.lists.chain_pair[maxbits - 1][1]; node; node = node->below) {
    for (int i = 0; i < node->leaf_count; ++i) ++lengths[leaves[i].symbol];
  }
  return 0;
}
