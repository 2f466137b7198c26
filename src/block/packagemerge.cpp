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
// stable radix sort by bytes, lowest first. The sorted weights go to
// weights and their symbols to symbols; leaves and scratch are left mixed.
void SortLeaves(KolvexLeaf* leaves, int numleaves, KolvexLeaf* scratch, uint64_t all_bits,
                uint64_t* weights, int32_t* symbols) {
  constexpr int kRadixFrom = 32;
  if (numleaves >= kRadixFrom && all_bits < (uint64_t{1} << 16)) {
    // With one pass, the weights go up to all_bits only.
    const int passes = all_bits < 256 ? 1 : 2;
    const size_t buckets = passes == 1 ? static_cast<size_t>(all_bits) + 1 : 256;
    const KolvexLeaf* from = leaves;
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
      if (pass + 1 == passes) {
        for (int i = 0; i < numleaves; ++i) {
          const uint32_t at = start[(from[i].weight >> shift) & 255]++;
          weights[at] = from[i].weight;
          symbols[at] = from[i].symbol;
        }
        return;
      }
      for (int i = 0; i < numleaves; ++i) scratch[start[(from[i].weight >> shift) & 255]++] = from[i];
      from = scratch;
    }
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
  for (int i = 0; i < numleaves; ++i) {
    weights[i] = from[i].weight;
    symbols[i] = from[i].symbol;
  }
}

// Every list opens with the two lightest leaves: their weights, and 0 in the
// per-chain marks. Returns the next leaf to take.
inline int32_t OpenWithTwoLeaves(const uint64_t* leaf_weights, uint64_t* weights, int32_t* marks) {
  weights[0] = leaf_weights[0];
  weights[1] = leaf_weights[1];
  marks[0] = 0;
  marks[1] = 0;
  return 2;
}

/*
The Huffman tree of the sorted leaves, built in place over their weights in
a: node after node, each takes as its children the lightest of the next
leaf and the next unpaired node, the node on a tie. That is the two-queue
tree whose chains are the leaves and packages in the order they are made,
each package pairing the next two (0 and 1, 2 and 3, ...), the leaf taken
only when strictly lighter. A node's entry then holds its parent's index,
then its depth (parents come after their children); a leaf's parent goes
to parents; a has room for one weight after the leaves. Writes the leaves'
depths as the lengths of their symbols and returns true when none is deeper
than maxbits.
*/
bool HuffmanDepths(uint64_t* a, const int32_t* symbols, int32_t* parents, int numleaves,
                   int maxbits, unsigned* lengths) {
  const int n = numleaves;
  a[n] = UINT64_MAX;  // past the leaves: never lighter
  a[0] += a[1];
  parents[0] = 0;
  parents[1] = 0;
  int root = 0;
  int leaf = 2;
  for (int next = 1; next < n - 1; ++next) {
    // The node made just before is still unpaired, so the first child has
    // one to weigh against.
    if (a[root] <= a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<uint64_t>(next);
    } else {
      parents[leaf] = next;
      a[next] = a[leaf++];
    }
    if (root < next && a[root] <= a[leaf]) {
      a[next] += a[root];
      a[root++] = static_cast<uint64_t>(next);
    } else {
      parents[leaf] = next;
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  uint64_t deepest = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t depth = a[parents[i]] + 1;
    deepest = depth > deepest ? depth : deepest;
    lengths[symbols[i]] = static_cast<unsigned>(depth);
  }
  return deepest <= static_cast<uint64_t>(maxbits);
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
  // Four counts at a time: the alphabets have long runs of zeros, and the
  // others are written without a branch (a leaf written is kept only when
  // its count is not zero; there is room for n leaves).
  int at = 0;
  for (; at + 4 <= n; at += 4) {
    const uint64_t c0 = counts[at], c1 = counts[at + 1], c2 = counts[at + 2], c3 = counts[at + 3];
    const uint64_t any = c0 | c1 | c2 | c3;
    if (any == 0) continue;
    all_bits |= any;
    leaves[numleaves] = KolvexLeaf{c0, at};
    numleaves += c0 != 0;
    leaves[numleaves] = KolvexLeaf{c1, at + 1};
    numleaves += c1 != 0;
    leaves[numleaves] = KolvexLeaf{c2, at + 2};
    numleaves += c2 != 0;
    leaves[numleaves] = KolvexLeaf{c3, at + 3};
    numleaves += c3 != 0;
  }
  for (; at < n; ++at) {
    if (counts[at]) leaves[numleaves++] = KolvexLeaf{counts[at], at};
    all_bits |= counts[at];
  }

  if (maxbits < 31 && numleaves > (1 << maxbits)) return 1;
  if (numleaves == 0) return 0;
  if (numleaves <= 2) {
    for (int i = 0; i < numleaves; ++i) lengths[leaves[i].symbol] = 1;
    return 0;
  }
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
  // The lists use packages from list 1 up; list 0's room holds the sorted
  // symbols, and the leaves' parents while the tree is built.
  int32_t* symbols = packages;
  SortLeaves(leaves, numleaves, leaves + numleaves, all_bits, list_weights, symbols);
  if (HuffmanDepths(list_weights, symbols, packages + numleaves, numleaves, maxbits, lengths)) {
    return 0;
  }
  for (int i = 0; i < numleaves; ++i) leaf_weights[i] = counts[symbols[i]];
  leaf_weights[numleaves] = UINT64_MAX;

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
    for (; i < chain_counts[bits - 1]; ++i) lengths[symbols[i]] = static_cast<unsigned>(bits);
  }
  return 0;
}
