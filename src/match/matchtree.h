// Exact match finder: per hash value a binary search tree of the window's
// positions ordered by the bytes that follow them, newest at the root. The
// descent that enters a position meets, for every length, the nearest earlier
// position matching at least that long, so one descent yields what a full
// chain walk does. Where the walk's step limit could have cut a walk short,
// or a descent was cut short itself, the answer is marked inexact and the
// walk runs instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/util.h"

struct KolvexMatchTree {
  KolvexVector<size_t> roots;      // per hash value: newest position, or kNone
  KolvexVector<size_t> left;       // per window slot: subtree of smaller suffixes
  KolvexVector<size_t> right;      // per window slot: subtree of larger suffixes
  KolvexVector<uint16_t> count;    // per hash value: window entries of the first chain
  KolvexVector<uint16_t> count2;   // the same for the run-length chain
  KolvexVector<int32_t> slotvalue;   // value each slot entered the first chain with, or -1
  KolvexVector<int32_t> slotvalue2;  // and the run-length chain
  KolvexVector<uint32_t> entered;  // per hash value: positions entered with it so far
  KolvexVector<uint32_t> rank;     // per window slot: its position's count in entered
  size_t inexact_until = 0;  // positions before this may miss dropped entries

  // The answer for the position entered last.
  size_t pos = 0;
  bool exact = false;
  size_t length = 0;  // longest match, capped at the block end and 258
  // The nearest distance for every length 3..length, as the lengths at which
  // it changes: most entered positions are never searched, so the full table
  // is only written out on request.
  size_t segments = 0;
  uint16_t segment_end[KOLVEX_MAX_MATCH + 1] = {};   // last length of each
  uint16_t segment_dist[KOLVEX_MAX_MATCH + 1] = {};  // its nearest distance
};

void KolvexTreeReset(KolvexMatchTree* t);
// Enters pos (hash values and run table as the chains entered it) and
// records its answer.
void KolvexTreeInsert(KolvexMatchTree* t, const unsigned char* array, size_t pos, size_t end,
                      int32_t value, int32_t value2, const uint16_t* runs);
// The last answer's nearest distance for lengths 3..upto (upto <= length),
// written to sublen[3..upto], and for one length.
void KolvexTreeTable(const KolvexMatchTree* t, size_t upto, uint16_t* sublen);
uint16_t KolvexTreeDistance(const KolvexMatchTree* t, size_t length);
