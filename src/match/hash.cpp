// The rolling hash chains the match finder walks, with the run-length chain.
#include "match/hash.h"

#include "match/matchtree.h"
#include "base/util.h"

constexpr int KOLVEX_CHAIN_SHIFT = 5;
constexpr int KOLVEX_CHAIN_MASK = 32767;
// One head per value a hash can take: both hashes are masked to 15 bits.
constexpr size_t kHeadEntries = KOLVEX_CHAIN_MASK + 1;
// Longest run the 16-bit run table can record.
constexpr size_t kMaxRun = 65535;

// Ranges (with their window) shorter than this are searched without the tree.
constexpr size_t kTreeMinSpan = 1024;

// Keeping the tree costs about as much per entered position as this many
// walk steps. Once the walks have taken kTreeStartDebt steps more than that,
// the tree is filled from the window and kept: where walks turn expensive
// they tend to stay so. Steps saved count only up to kTreeSavings, so that a
// long cheap stretch does not hide an expensive one. (Measured on text,
// source code, binaries, images, runs and random data.)
constexpr long kTreeStepsPerPosition = 31;
constexpr long kTreeStartDebt = 1L << 17;
constexpr long kTreeSavings = 1L << 16;

namespace {

template <typename T>
void Fill(KolvexVector<T>* v, size_t n, T value) {
  v->assign(n, value);
}

inline int32_t Roll(int32_t value, int32_t byte) {
  return ((value << KOLVEX_CHAIN_SHIFT) ^ byte) & KOLVEX_CHAIN_MASK;
}

}  // namespace

namespace {

// Puts the slots of the positions entered since the last init, and the heads
// they were entered under, back as a full init leaves them. Exact only while
// no two entered positions share a slot: then every head written is still
// named by its slot's value.
void ClearEntered(KolvexHashChains* h) {
  for (size_t q = h->entered_low; q <= h->entered_high; ++q) {
    const size_t slot = q & KOLVEX_POS_MASK;
    if (h->hashval[slot] >= 0) h->heads[static_cast<size_t>(h->hashval[slot])] = -1;
    if (h->hashval2[slot] >= 0) h->heads2[static_cast<size_t>(h->hashval2[slot])] = -1;
    h->hashval[slot] = -1;
    h->hashval2[slot] = -1;
    h->prev[slot] = static_cast<uint16_t>(slot);
    h->prev2[slot] = static_cast<uint16_t>(slot);
    h->runs[slot] = 0;
  }
}

}  // namespace

void KolvexChainsInit(KolvexHashChains* h) {
  const bool allocated = h->heads.size() == kHeadEntries && h->heads2.size() == kHeadEntries &&
                         h->prev.size() == KOLVEX_WINDOW_SIZE &&
                         h->prev2.size() == KOLVEX_WINDOW_SIZE &&
                         h->hashval.size() == KOLVEX_WINDOW_SIZE &&
                         h->hashval2.size() == KOLVEX_WINDOW_SIZE &&
                         h->runs.size() == KOLVEX_WINDOW_SIZE;
  if (allocated && h->entered_low > h->entered_high) {
    // Nothing entered since the last init.
  } else if (allocated && h->entered_high - h->entered_low < KOLVEX_WINDOW_SIZE) {
    ClearEntered(h);
  } else {
    Fill<int32_t>(&h->heads, kHeadEntries, -1);
    Fill<int32_t>(&h->heads2, kHeadEntries, -1);
    Fill<uint16_t>(&h->prev, KOLVEX_WINDOW_SIZE, 0);
    Fill<uint16_t>(&h->prev2, KOLVEX_WINDOW_SIZE, 0);
    for (size_t i = 0; i < KOLVEX_WINDOW_SIZE; i++) {
      h->prev[i] = static_cast<uint16_t>(i);
      h->prev2[i] = static_cast<uint16_t>(i);
    }
    Fill<int32_t>(&h->hashval, KOLVEX_WINDOW_SIZE, -1);
    Fill<int32_t>(&h->hashval2, KOLVEX_WINDOW_SIZE, -1);
    Fill<uint16_t>(&h->runs, KOLVEX_WINDOW_SIZE, 0);
  }
  h->entered_low = SIZE_MAX;
  h->entered_high = 0;
  h->value = 0;
  h->value2 = 0;
  h->walk_credit = 0;
  if (h->tree_on) KolvexTreeReset(h->tree);
}

void KolvexChainsFree(KolvexHashChains* h) {
  KolvexReleaseVector(&h->heads);
  KolvexReleaseVector(&h->prev);
  KolvexReleaseVector(&h->hashval);
  KolvexReleaseVector(&h->heads2);
  KolvexReleaseVector(&h->prev2);
  KolvexReleaseVector(&h->hashval2);
  KolvexReleaseVector(&h->runs);
}

void KolvexChainsWarmup(const unsigned char* array, size_t windowstart, size_t end,
                        KolvexHashChains* h) {
  h->value = Roll(h->value, array[windowstart]);
  if (windowstart + 1 < end) h->value = Roll(h->value, array[windowstart + 1]);
}

// Enters pos into both chains and the run table. A slot is linked only when
// its recorded value still matches, so reused window slots need no clearing.
// The run length starts from the previous position's run, which is why the
// positions must be entered one after another.
void KolvexChainsUpdate(const unsigned char* array, size_t pos, size_t end, KolvexHashChains* h) {
  if (h->tree_when_walks_cost && !h->tree_on && h->tree != nullptr) {
    if (h->walk_credit < -kTreeStartDebt) {
      KolvexChainsStartTree(array, pos, end, h);
    } else if (h->walk_credit < kTreeSavings) {
      h->walk_credit += kTreeStepsPerPosition;
    }
  }
  if (pos < h->entered_low) h->entered_low = pos;
  if (pos > h->entered_high) h->entered_high = pos;
  const uint16_t hpos = static_cast<uint16_t>(pos & KOLVEX_POS_MASK);
  int32_t* heads = h->heads.data();
  uint16_t* prev = h->prev.data();
  int32_t* hashval = h->hashval.data();
  uint16_t* runs = h->runs.data();

  int32_t value = Roll(h->value, pos + KOLVEX_MIN_MATCH <= end ? array[pos + 2] : 0);
  h->value = value;
  hashval[hpos] = value;
  int32_t t = heads[value];
  prev[hpos] = (t != -1 && hashval[t] == value) ? static_cast<uint16_t>(t) : hpos;
  heads[value] = hpos;

  size_t r = runs[(pos - 1) & KOLVEX_POS_MASK];
  size_t amount = r >= 2 ? r - 1 : 0;
  const unsigned char c = array[pos];
  while (pos + amount + 1 < end && array[pos + amount + 1] == c && amount < kMaxRun) amount++;
  runs[hpos] = static_cast<uint16_t>(amount);

  int32_t* heads2 = h->heads2.data();
  uint16_t* prev2 = h->prev2.data();
  int32_t* hashval2 = h->hashval2.data();
  int32_t value2 = static_cast<int32_t>((amount - KOLVEX_MIN_MATCH) & 255) ^ value;
  h->value2 = value2;
  hashval2[hpos] = value2;
  int32_t t2 = heads2[value2];
  prev2[hpos] = (t2 != -1 && hashval2[t2] == value2) ? static_cast<uint16_t>(t2) : hpos;
  heads2[value2] = hpos;
  if (h->tree_on) KolvexTreeInsert(h->tree, array, pos, end, value, value2, runs);
}

// Every window position the chains hold is a candidate for pos and later
// positions; older slots were never entered in this bring-up.
void KolvexChainsStartTree(const unsigned char* array, size_t pos, size_t end,
                           KolvexHashChains* h) {
  h->tree_on = true;
  KolvexTreeReset(h->tree);
  const size_t from = pos >= KOLVEX_WINDOW_SIZE ? pos - KOLVEX_WINDOW_SIZE + 1 : 0;
  for (size_t q = from; q < pos; q++) {
    const size_t slot = q & KOLVEX_POS_MASK;
    if (h->hashval[slot] < 0) continue;
    KolvexTreeInsert(h->tree, array, q, end, h->hashval[slot], h->hashval2[slot], h->runs.data());
  }
}

void KolvexChainsBringUp(const unsigned char* array, size_t instart, size_t inend,
                         KolvexHashChains* h, KolvexTreeUse use) {
  size_t windowstart = instart > KOLVEX_WINDOW_SIZE ? instart - KOLVEX_WINDOW_SIZE : 0;
  h->tree_when_walks_cost = use == KolvexTreeUse::kWhenWalksCost;
  // Resetting the tree costs more than its answers save on tiny ranges.
  h->tree_on =
      h->tree != nullptr && !h->tree_when_walks_cost && inend - windowstart >= kTreeMinSpan;
  KolvexChainsInit(h);
  KolvexChainsWarmup(array, windowstart, inend, h);
  for (size_t i = windowstart; i < instart; i++) KolvexChainsUpdate(array, i, inend, h);
}
