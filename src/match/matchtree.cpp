// The match tree's insertion and descent, and the bookkeeping that tells
// when its answer is exact.

#include "match/matchtree.h"

#include <bit>
#include <cstring>

#include "base/util.h"

namespace {

constexpr size_t kNone = SIZE_MAX;
// Hash values index these tables; they stay below 32768, the run-length
// chain's too, with the same margin the chain heads keep.
constexpr size_t kValues = 65536;
// A descent longer than this drops the rest of its subtree; the positions
// that could have matched a dropped entry then use the walk.
constexpr size_t kMaxDescent = 1024;

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Length of the common prefix of a and b, known to be at least len, up to cap.
inline size_t Extend(const unsigned char* a, const unsigned char* b, size_t len, size_t cap) {
  if constexpr (std::endian::native == std::endian::little) {
    while (len + 8 <= cap) {
      uint64_t diff = Load64(a + len) ^ Load64(b + len);
      if (diff != 0) return len + (static_cast<size_t>(__builtin_ctzll(diff)) >> 3);
      len += 8;
    }
  }
  while (len < cap && a[len] == b[len]) len++;
  return len;
}

inline void Count(KolvexVector<int32_t>* slotvalue, KolvexVector<uint16_t>* count, size_t slot,
                  int32_t value) {
  int32_t old = (*slotvalue)[slot];
  if (old >= 0) (*count)[static_cast<size_t>(old)]--;
  (*slotvalue)[slot] = value;
  (*count)[static_cast<size_t>(value)]++;
}

}  // namespace

void KolvexTreeReset(KolvexMatchTree* t) {
  t->roots.assign(kValues, kNone);
  t->left.resize(KOLVEX_WINDOW_SIZE);
  t->right.resize(KOLVEX_WINDOW_SIZE);
  t->count.assign(kValues, 0);
  t->count2.assign(kValues, 0);
  t->slotvalue.assign(KOLVEX_WINDOW_SIZE, -1);
  t->slotvalue2.assign(KOLVEX_WINDOW_SIZE, -1);
  t->entered.assign(kValues, 0);
  t->rank.resize(KOLVEX_WINDOW_SIZE);
  t->inexact_until = 0;
  t->pos = 0;
  t->exact = false;
  t->length = 0;
}

/*
The new position becomes the root of its hash value's tree; the old tree is
split around it into its two subtrees while descending. Every node is newer
than the nodes below it, so the descent meets candidates nearest first, and
for every length the nearest position matching that long lies on it (any
other one sits below a newer node that sorts between it and the new suffix
and so matches at least as long). A candidate equal up to the cap is
replaced: for every later position it matches exactly as the new one does.
*/
void KolvexTreeInsert(KolvexMatchTree* t, const unsigned char* array, size_t pos, size_t end,
                      int32_t value, int32_t value2, const uint16_t* runs) {
  const size_t slot = pos & KOLVEX_POS_MASK;
  Count(&t->slotvalue, &t->count, slot, value);
  Count(&t->slotvalue2, &t->count2, slot, value2);
  t->rank[slot] = ++t->entered[static_cast<size_t>(value)];
  t->pos = pos;
  t->exact = false;
  t->length = 0;
  const size_t cap = end - pos < KOLVEX_MAX_MATCH ? end - pos : KOLVEX_MAX_MATCH;
  // Too close to the end for a match: no later position can use it either.
  if (cap < KOLVEX_MIN_MATCH) return;

  size_t* left = t->left.data();
  size_t* right = t->right.data();
  size_t* ltail = &left[slot];
  size_t* rtail = &right[slot];
  size_t cur = t->roots[static_cast<size_t>(value)];
  t->roots[static_cast<size_t>(value)] = pos;
  const unsigned char* s = array + pos;
  const size_t run_here = runs[slot];
  size_t lenl = 0;
  size_t lenr = 0;
  size_t best = KOLVEX_MIN_MATCH - 1;
  size_t segments = 0;
  size_t steps = 0;
  bool cut = false;
  while (cur != kNone && pos - cur < KOLVEX_WINDOW_SIZE) {
    if (++steps > kMaxDescent) {
      cut = true;
      if (t->inexact_until < cur + KOLVEX_WINDOW_SIZE) t->inexact_until = cur + KOLVEX_WINDOW_SIZE;
      break;
    }
    const unsigned char* m = array + cur;
    const size_t cslot = cur & KOLVEX_POS_MASK;
    size_t len = lenl < lenr ? lenl : lenr;
    if (run_here != 0 && *m == *s) {
      // Both start a run of the same byte: the shorter run is common.
      size_t r = (run_here < runs[cslot] ? run_here : runs[cslot]) + size_t{1};
      if (r > cap) r = cap;
      if (r > len) len = r;
    }
    len = Extend(s, m, len, cap);
    if (len > best) {
      t->segment_end[segments] = static_cast<uint16_t>(len);
      t->segment_dist[segments] = static_cast<uint16_t>(pos - cur);
      segments++;
      best = len;
    }
    if (len == cap) {
      *ltail = left[cslot];
      *rtail = right[cslot];
      ltail = nullptr;
      break;
    }
    if (m[len] < s[len]) {
      size_t next = right[cslot];
      *ltail = cur;
      ltail = &right[cslot];
      lenl = len;
      cur = next;
    } else {
      size_t next = left[cslot];
      *rtail = cur;
      rtail = &left[cslot];
      lenr = len;
      cur = next;
    }
  }
  if (ltail) {
    *ltail = kNone;
    *rtail = kNone;
  }
  t->segments = segments;
  if (best < KOLVEX_MIN_MATCH) return;  // the walk's own short answer is kept
  t->length = best;
  // The walk cannot have been cut short before its last improvement when its
  // two chains hold fewer candidates than its step limit, or when that
  // improvement is at most the limit away: candidates come at distinct,
  // growing distances, so it is among the first that many. Nor when fewer
  // come before it: on the first chain the positions of this hash value
  // entered since the improvement's, then at most the whole second chain.
  const size_t limit = static_cast<size_t>(KOLVEX_CHAIN_LIMIT);
  const size_t candidates = static_cast<size_t>(t->count[static_cast<size_t>(value)]) - 1 +
                            t->count2[static_cast<size_t>(value2)] - 1;
  const size_t far = t->segment_dist[segments - 1];
  bool within = candidates < limit || far <= limit;
  if (!within) {
    const size_t before = t->rank[slot] - t->rank[(pos - far) & KOLVEX_POS_MASK] - 1;
    within = before + t->count2[static_cast<size_t>(value2)] - 1 < limit;
  }
  t->exact = !cut && pos >= t->inexact_until && within;
}

void KolvexTreeTable(const KolvexMatchTree* t, size_t upto, uint16_t* sublen) {
  size_t from = KOLVEX_MIN_MATCH;
  for (size_t i = 0; from <= upto; i++) {
    KOLVEX_INNER_ASSERT(i < t->segments);
    size_t to = t->segment_end[i] < upto ? t->segment_end[i] : upto;
    KolvexFillDistance(sublen, from, to, t->segment_dist[i]);
    from = to + 1;
  }
}

uint16_t KolvexTreeDistance(const KolvexMatchTree* t, size_t length) {
  size_t i = 0;
  while (t->segment_end[i] < length) i++;
  KOLVEX_INNER_ASSERT(i < t->segments);
  return t->segment_dist[i];
}
