// Boundary package-merge: optimal code lengths under a length limit, in time
// proportional to maxbits x symbols, without recursion or node pools.
#include "packagemerge.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util.h"

namespace {

// DEFLATE only needs limits of 15 (block codes) and 7 (code-length code), and
// alphabets of at most 288 symbols; such calls work entirely on the stack.
constexpr int kStackLevels = 15;
constexpr int kStackLeaves = 288;

struct KolvexLeaf {
  uint64_t weight;
  int32_t symbol;
};

// What a package continues: the newest chain of the list below at the time,
// as its leaf count and its own continuation (-1 for none).
struct KolvexBelow {
  int32_t leaf_count;
  int32_t below;
};

// A list's two newest chains: their weights, and the leaf count and the
// continuation of the newer one.
struct KolvexList {
  uint64_t older_weight;
  uint64_t newer_weight;
  int32_t leaf_count;
  int32_t below;
  // A step would change nothing: its leaves are used up or heavier than the
  // package, and the lists below are settled too.
  bool settled;
};

// Packages per call. A list never takes more steps than its leaves plus half
// the steps of the list below, which stays under twice the leaves, once
// settled lists are no longer refilled; the margin covers the look-ahead
// refills after the last package that counts.
inline size_t MaxPackages(int numleaves, int maxbits) {
  return static_cast<size_t>(maxbits) * (2 * static_cast<size_t>(numleaves) + 8);
}

// Equal weights keep ascending symbol order so every platform agrees on which
// symbol gets the longer code. The leaves arrive in symbol order, so any
// stable sort by weight gives it: insertion sort for short runs, then merges
// that take from the left on ties.
void SortLeaves(KolvexLeaf* leaves, int numleaves, KolvexLeaf* scratch) {
  constexpr int kRun = 8;
  for (int begin = 0; begin < numleaves; begin += kRun) {
    int end = begin + kRun < numleaves ? begin + kRun : numleaves;
    for (int i = begin + 1; i < end; ++i) {
      KolvexLeaf x = leaves[i];
      int j = i;
      for (; j > begin && leaves[j - 1].weight > x.weight; --j) leaves[j] = leaves[j - 1];
      leaves[j] = x;
    }
  }
  KolvexLeaf* from = leaves;
  KolvexLeaf* to = scratch;
  for (int width = kRun; width < numleaves; width *= 2) {
    for (int begin = 0; begin < numleaves; begin += 2 * width) {
      int mid = begin + width < numleaves ? begin + width : numleaves;
      int end = mid + width < numleaves ? mid + width : numleaves;
      int a = begin, b = mid, out = begin;
      while (a < mid && b < end) to[out++] = from[b].weight < from[a].weight ? from[b++] : from[a++];
      while (a < mid) to[out++] = from[a++];
      while (b < end) to[out++] = from[b++];
    }
    KolvexLeaf* t = from;
    from = to;
    to = t;
  }
  if (from != leaves) {
    for (int i = 0; i < numleaves; ++i) leaves[i] = from[i];
  }
}

// The lowest list holds leaves only: two steps add the next two, as far as
// there are any.
inline void RefillLeafList(const uint64_t* weights, int numleaves, KolvexList* list) {
  for (int step = 0; step < 2 && list->leaf_count < numleaves; ++step) {
    list->older_weight = list->newer_weight;
    list->newer_weight = weights[list->leaf_count++];
  }
  list->settled = list->leaf_count >= numleaves;
}

}  // namespace

/*
List k adds the next leaf when it is strictly lighter than the package of
list k-1's two newest chains, else that package (ties go to the package),
after which list k-1 takes two steps of its own, depth first. The last step
of the top list skips the refill since it cannot change the result, and a
settled list is not refilled since that cannot either. Each package records
what it continues, so the final chain can be followed down the lists without
keeping chain nodes alive.
*/
int KolvexPackageMergeLengths(const size_t* counts, int n, int maxbits, unsigned* lengths) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) lengths[i] = 0;

  KolvexLeaf stack_leaves[2 * kStackLeaves];
  std::vector<KolvexLeaf> heap_leaves;
  KolvexLeaf* leaves = stack_leaves;
  if (n > kStackLeaves) {
    KolvexAllocateOrReport(2 * static_cast<size_t>(n) * sizeof(KolvexLeaf),
                           [&] { heap_leaves.resize(2 * static_cast<size_t>(n)); });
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
  SortLeaves(leaves, numleaves, leaves + numleaves);

  const int levels = maxbits;
  const size_t max_packages = MaxPackages(numleaves, maxbits);
  uint64_t stack_weights[kStackLeaves];
  KolvexBelow stack_packages[MaxPackages(kStackLeaves, kStackLevels)];
  KolvexList stack_lists[kStackLevels];
  int stack_todo[2 * kStackLevels + 2];
  std::vector<uint64_t> heap_weights;
  std::vector<KolvexBelow> heap_packages;
  std::vector<KolvexList> heap_lists;
  std::vector<int> heap_todo;
  uint64_t* weights = stack_weights;
  KolvexBelow* packages = stack_packages;
  KolvexList* lists = stack_lists;
  int* todo = stack_todo;
  if (numleaves > kStackLeaves || levels > kStackLevels) {
    KolvexAllocateOrReport(max_packages * sizeof(KolvexBelow), [&] {
      heap_weights.resize(static_cast<size_t>(numleaves));
      heap_packages.resize(max_packages);
      heap_lists.resize(static_cast<size_t>(levels));
      heap_todo.resize(2 * static_cast<size_t>(levels) + 2);
    });
    weights = heap_weights.data();
    packages = heap_packages.data();
    lists = heap_lists.data();
    todo = heap_todo.data();
  }
  for (int i = 0; i < numleaves; ++i) weights[i] = leaves[i].weight;

  // Every list starts with the two lightest leaves.
  for (int k = 0; k < levels; ++k) lists[k] = KolvexList{weights[0], weights[1], 2, -1, false};
  lists[0].settled = numleaves == 2;

  const int top = levels - 1;
  const int runs = 2 * numleaves - 4;
  size_t npackages = 0;
  for (int run = 0; run < runs; ++run) {
    const bool final = run == runs - 1;
    int ntodo = 0;
    todo[ntodo++] = top;
    while (ntodo > 0) {
      const int k = todo[--ntodo];
      KolvexList& list = lists[k];
      // The second of two refills finds the list settled by the first.
      if (list.settled) continue;
      KolvexList& lower = lists[k - 1];
      const int32_t last = list.leaf_count;
      const uint64_t sum = lower.older_weight + lower.newer_weight;
      list.older_weight = list.newer_weight;
      if (last < numleaves && weights[last] < sum) {
        list.newer_weight = weights[last];
        list.leaf_count = last + 1;
        continue;
      }
      list.newer_weight = sum;
      if (lower.settled) {
        // The same package as the one before, when that one was settled below.
        bool same = list.below >= 0 && packages[list.below].leaf_count == lower.leaf_count &&
                    packages[list.below].below == lower.below;
        if (!same) {
          KOLVEX_ASSERT(npackages < max_packages);
          packages[npackages] = KolvexBelow{lower.leaf_count, lower.below};
          list.below = static_cast<int32_t>(npackages++);
        }
        list.settled = same && list.older_weight == sum;
        continue;
      }
      KOLVEX_ASSERT(npackages < max_packages);
      packages[npackages] = KolvexBelow{lower.leaf_count, lower.below};
      list.below = static_cast<int32_t>(npackages++);
      if (final && k == top) continue;
      if (k == 1) {
        RefillLeafList(weights, numleaves, &lower);
      } else {
        todo[ntodo++] = k - 1;
        todo[ntodo++] = k - 1;
      }
    }
  }

  // Each list on the final chain's way down adds one bit to the leaves it
  // counts, the lightest ones: leaf i gets one bit per count above i.
  int32_t counted[kStackLevels + 1];
  std::vector<int32_t> heap_counted;
  int32_t* chain_counts = counted;
  if (levels > kStackLevels) {
    KolvexAllocateOrReport(static_cast<size_t>(levels) * sizeof(int32_t),
                           [&] { heap_counted.resize(static_cast<size_t>(levels)); });
    chain_counts = heap_counted.data();
  }
  int ncounted = 0;
  int32_t leaf_count = lists[top].leaf_count;
  int32_t below = lists[top].below;
  for (;;) {
    // Insert keeping descending order.
    int j = ncounted++;
    for (; j > 0 && chain_counts[j - 1] < leaf_count; --j) chain_counts[j] = chain_counts[j - 1];
    chain_counts[j] = leaf_count;
    if (below < 0) break;
    leaf_count = packages[below].leaf_count;
    below = packages[below].below;
  }
  int i = 0;
  for (int bits = ncounted; bits > 0; --bits) {
    for (; i < chain_counts[bits - 1]; ++i) lengths[leaves[i].symbol] = static_cast<unsigned>(bits);
  }
  return 0;
}
