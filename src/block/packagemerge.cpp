// Boundary package-merge: optimal code lengths under a length limit, in time
// proportional to maxbits x symbols, without recursion or node pools.
#include "block/packagemerge.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/util.h"

namespace {

// DEFLATE only needs limits of 15 (block codes) and 7 (code-length code), and
// alphabets of at most 288 symbols; such calls work entirely on the stack.
constexpr int kStackLevels = 15;
constexpr int kStackLeaves = 288;

struct KolvexLeaf {
  uint64_t weight;
  int32_t symbol;
};

// Equal weights keep ascending symbol order so every platform agrees on which
// symbol gets the longer code. The leaves arrive in symbol order, so any
// stable sort by weight gives it: insertion sort for short runs, then merges
// that take from the left on ties; or, for many leaves of small weights, a
// stable radix sort by bytes, lowest first.
void SortLeaves(KolvexLeaf* leaves, int numleaves, KolvexLeaf* scratch, uint64_t all_bits) {
  constexpr int kRadixFrom = 32;
  if (numleaves >= kRadixFrom && all_bits < (uint64_t{1} << 16)) {
    // With one pass, the weights go up to all_bits only.
    const int passes = all_bits < 256 ? 1 : 2;
    const size_t buckets = passes == 1 ? static_cast<size_t>(all_bits) + 1 : 256;
    KolvexLeaf* from = leaves;
    KolvexLeaf* to = scratch;
    for (int pass = 0; pass < passes; ++pass) {
      const int shift = 8 * pass;
      uint32_t start[256];
      std::fill(start, start + buckets, 0u);
      for (int i = 0; i < numleaves; ++i) ++start[(from[i].weight >> shift) & 255];
      uint32_t sum = 0;
      for (size_t b = 0; b < buckets; ++b) {
        uint32_t n = start[b];
        start[b] = sum;
        sum += n;
      }
      for (int i = 0; i < numleaves; ++i) to[start[(from[i].weight >> shift) & 255]++] = from[i];
      KolvexLeaf* t = from;
      from = to;
      to = t;
    }
    if (from != leaves) {
      for (int i = 0; i < numleaves; ++i) leaves[i] = from[i];
    }
    return;
  }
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

// Every list, and the tree's queue, opens with the two lightest leaves: their
// weights, and 0 in the per-chain marks. Returns the next leaf to take.
inline int32_t OpenWithTwoLeaves(const uint64_t* leaf_weights, uint64_t* weights, int32_t* marks) {
  weights[0] = leaf_weights[0];
  weights[1] = leaf_weights[1];
  marks[0] = 0;
  marks[1] = 0;
  return 2;
}

// The two-queue Huffman tree of the sorted leaves: the next chain is the next
// leaf when strictly lighter than the next pair of chains (0 and 1, 2 and 3,
// ...), else that pair's package. Writes its depths as lengths and returns
// true when no leaf is deeper than maxbits. Needs room for 2 x numleaves
// chains in weights and depths; the leaf weights end with a sentinel.
bool HuffmanDepths(const KolvexLeaf* leaves, const uint64_t* leaf_weights, int numleaves,
                   int maxbits, uint64_t* weights, int32_t* depths, unsigned* lengths) {
  const size_t chains = 2 * static_cast<size_t>(numleaves) - 1;
  // A package's entry in depths is minus one minus its depth, a leaf's its
  // depth; until the depths are known, -1 and 0 mark them.
  int32_t last = OpenWithTwoLeaves(leaf_weights, weights, depths);
  size_t pair = 0;
  for (size_t j = 2; j < chains; ++j) {
    // A pair still being built would outweigh the next leaf.
    if (pair + 1 < j) {
      const uint64_t sum = weights[pair] + weights[pair + 1];
      if (!(leaf_weights[last] < sum)) {
        weights[j] = sum;
        depths[j] = -1;
        pair += 2;
        continue;
      }
    }
    KOLVEX_ASSERT(last < numleaves);
    weights[j] = leaf_weights[last++];
    depths[j] = 0;
  }
  // From the root (the last chain) down: a package's two chains sit one
  // deeper. Leaves come in weight order, the heaviest last.
  int32_t leaf = numleaves - 1;
  int32_t deepest = 0;
  for (size_t j = chains; j-- > 0;) {
    if (depths[j] < 0) {
      const int32_t child = -depths[j];
      pair -= 2;
      depths[pair] = depths[pair] < 0 ? -1 - child : child;
      depths[pair + 1] = depths[pair + 1] < 0 ? -1 - child : child;
      continue;
    }
    if (depths[j] > deepest) deepest = depths[j];
    lengths[leaves[leaf--].symbol] = static_cast<unsigned>(depths[j]);
  }
  return deepest <= maxbits;
}

}  // namespace

/*
Boundary package-merge steps list k once per chain: the next leaf when it is
strictly lighter than the package of list k-1's two newest chains, else that
package (ties go to the package), after which list k-1 steps twice. So list k
pairs the chains of list k-1 in order (0 and 1, 2 and 3, ...), and every list
can be built whole, one after the other from the bottom. The lowest list has
only the leaves; once they run out its newest two stay the last two leaves,
so its pair repeats. A list whose pair repeats and whose next leaf is not
lighter repeats that package forever: it ends in a tail of equal chains,
which is where its own pairs start repeating. Two equal neighbouring lists
make every list above equal too.

A chain is followed down by its count of packages: the m-th package of list
k continues chain 2m+1 of list k-1, and a leaf continues what the package
before it did. Each list on the way adds one bit to the leaves it counts.

With enough lists they all agree with one sequence, which pairs its own
chains: a Huffman tree built by two queues, ties to the package. List k agrees
with it up to its first subtree more than k high, so when that tree is no
deeper than the limit, the final chain only ever meets agreeing lists, and
following it down counts, list by list, the leaves at least that deep: the
lengths are the tree's depths. The tree is built first, and the lists only
when it is too deep.
*/
int KolvexPackageMergeLengths(const size_t* counts, int n, int maxbits, unsigned* lengths) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) lengths[i] = 0;

  KolvexLeaf stack_leaves[2 * kStackLeaves];
  KolvexVector<KolvexLeaf> heap_leaves;
  KolvexLeaf* leaves = stack_leaves;
  if (n > kStackLeaves) {
    heap_leaves.resize(2 * static_cast<size_t>(n));
    leaves = heap_leaves.data();
  }
  int numleaves = 0;
  uint64_t all_bits = 0;
  for (int i = 0; i < n; ++i) {
    if (counts[i]) leaves[numleaves++] = KolvexLeaf{counts[i], i};
    all_bits |= counts[i];
  }

  if (maxbits < 31 && numleaves > (1 << maxbits)) return 1;
  if (numleaves == 0) return 0;
  if (numleaves <= 2) {
    for (int i = 0; i < numleaves; ++i) lengths[leaves[i].symbol] = 1;
    return 0;
  }
  SortLeaves(leaves, numleaves, leaves + numleaves, all_bits);

  const int levels = maxbits;
  const int top = levels - 1;
  // A list never holds more chains before its tail than its leaves plus half
  // the chains of the list below before that one's tail, so under twice the
  // leaves.
  const size_t cap = 2 * static_cast<size_t>(numleaves) + 8;
  const size_t chains_wanted = 2 * static_cast<size_t>(numleaves) - 2;  // of the top list
  constexpr size_t kStackCap = 2 * kStackLeaves + 8;
  uint64_t stack_weights[3 * (kStackCap + 2)];
  int32_t stack_packages[kStackLevels * kStackCap];
  struct ListShape {
    int32_t size;
    int32_t tail;  // first chain of the tail, or -1
  };
  ListShape stack_shapes[kStackLevels];
  KolvexVector<uint64_t> heap_weights;
  KolvexVector<int32_t> heap_packages;
  KolvexVector<ListShape> heap_shapes;
  uint64_t* weights = stack_weights;
  int32_t* packages = stack_packages;  // per list: packages among chains 0..j
  ListShape* shapes = stack_shapes;
  if (numleaves > kStackLeaves || levels > kStackLevels) {
    heap_weights.resize(3 * (cap + 2));
    heap_packages.resize(cap * static_cast<size_t>(levels));
    heap_shapes.resize(static_cast<size_t>(levels));
    weights = heap_weights.data();
    packages = heap_packages.data();
    shapes = heap_shapes.data();
  }
  uint64_t* leaf_weights = weights;
  uint64_t* lower_weights = weights + (cap + 2);
  uint64_t* list_weights = weights + 2 * (cap + 2);
  for (int i = 0; i < numleaves; ++i) leaf_weights[i] = leaves[i].weight;
  leaf_weights[numleaves] = UINT64_MAX;

  if (HuffmanDepths(leaves, leaf_weights, numleaves, maxbits, list_weights, packages, lengths)) {
    return 0;
  }

  // Pairs of the list below start at chain 2m; from repeat_at on they are all
  // the pair at repeat_at.
  const uint64_t* below = leaf_weights;
  size_t repeat_at = static_cast<size_t>(numleaves) - 2;
  bool below_has_tail = true;
  int stable = levels;  // lists from here up equal the one below
  for (int k = 1; k <= top; ++k) {
    int32_t* pk = packages + cap * static_cast<size_t>(k);
    uint64_t* wk = list_weights;
    const size_t limit = k == top ? chains_wanted : cap;
    int32_t last = OpenWithTwoLeaves(leaf_weights, wk, pk);
    int32_t p = 0;
    size_t at = 0;
    uint64_t sum = below[0] + below[1];
    int32_t tail = -1;
    size_t j = 2;
    for (; j < limit; ++j) {
      // The sentinel after the leaves is never lighter.
      if (leaf_weights[last] < sum) {
        wk[j] = leaf_weights[last++];
        pk[j] = p;
        continue;
      }
      wk[j] = sum;
      pk[j] = ++p;
      if (at == repeat_at) {
        tail = static_cast<int32_t>(j++);
        wk[j] = sum;  // the tail's second chain, read by the pair at the tail
        break;
      }
      at += 2;
      if (at >= repeat_at) {
        KOLVEX_ASSERT(below_has_tail);
        at = repeat_at;
      }
      sum = below[at] + below[at + 1];
    }
    shapes[k] = ListShape{static_cast<int32_t>(j), tail};
    if (k >= 2 && k < top && shapes[k].size == shapes[k - 1].size &&
        shapes[k].tail == shapes[k - 1].tail &&
        std::equal(pk, pk + j, pk - cap) && std::equal(wk, wk + j, lower_weights)) {
      stable = k;
      break;
    }
    below_has_tail = tail >= 0;
    repeat_at = below_has_tail ? static_cast<size_t>(tail) : j - 1;
    std::swap(list_weights, lower_weights);
    below = lower_weights;
  }

  // Follow the final chain down: chain j of list k counts j + 1 - packages
  // leaves, and its last package continues chain 2m+1 of list k-1.
  int32_t counted[kStackLevels + 1];
  KolvexVector<int32_t> heap_counted;
  int32_t* chain_counts = counted;
  if (levels > kStackLevels) {
    heap_counted.resize(static_cast<size_t>(levels) + 1);
    chain_counts = heap_counted.data();
  }
  int ncounted = 0;
  size_t j = chains_wanted - 1;
  for (int k = top;; --k) {
    const int list = k < stable ? k : stable;
    const ListShape& shape = shapes[list];
    if (shape.tail >= 0 && j > static_cast<size_t>(shape.tail)) j = static_cast<size_t>(shape.tail);
    KOLVEX_ASSERT(j < static_cast<size_t>(shape.size));
    const int32_t p = packages[cap * static_cast<size_t>(list) + j];
    chain_counts[ncounted++] = static_cast<int32_t>(j) + 1 - p;
    if (p == 0) break;
    const size_t m = static_cast<size_t>(p) - 1;
    if (k == 1) {
      // The lowest list after 2m steps.
      size_t c = 2 + 2 * m;
      chain_counts[ncounted++] = static_cast<int32_t>(c < static_cast<size_t>(numleaves) ? c : numleaves);
      break;
    }
    j = 2 * m + 1;
  }
  std::sort(chain_counts, chain_counts + ncounted, [](int32_t a, int32_t b) { return a > b; });
  int i = 0;
  for (int bits = ncounted; bits > 0; --bits) {
    for (; i < chain_counts[bits - 1]; ++i) lengths[leaves[i].symbol] = static_cast<unsigned>(bits);
  }
  return 0;
}
