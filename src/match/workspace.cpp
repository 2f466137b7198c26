// The workspace's tables and the search record kept from a block's first
// pass for the passes after it.

#include "match/workspace.h"

#include "base/util.h"
#include "match/table_runs.h"

namespace {

// Side entries a record may hold beyond two per block position: overflowing
// positions are rare except on very repetitive data, where a pass with the
// chains is cheap anyway.
constexpr size_t kSideSlack = 65536;

// Positions whose per-block arrays a workspace keeps between blocks: small
// blocks, which come many to a part, reuse them rather than allocate anew.
constexpr size_t kKeptPositions = 65536;

// Kept in step with KolvexRecordWithinShare.
size_t SideBudget(const KolvexSearchRecord* r) { return 2 * (r->inend - r->instart) + kSideSlack; }

}  // namespace

// Tests capacity rather than size, because a cleared array still holds its memory.
void KolvexWorkspaceTrim(KolvexWorkspace* ws) {
  if (ws->costs.capacity() > kKeptPositions) KolvexReleaseVector(&ws->costs);
  if (ws->lengths.capacity() > kKeptPositions) KolvexReleaseVector(&ws->lengths);
  if (ws->path.capacity() > kKeptPositions) KolvexReleaseVector(&ws->path);
  // The literal/length array stands for the whole store here: its capacity decides for all the
  // arrays together.
  if (ws->current.litlens.capacity() > kKeptPositions) KolvexStoreFree(&ws->current);
  if (ws->record.runs.capacity() > kKeptPositions ||
      ws->record.side.capacity() > kKeptPositions) {
    // Clearing first also resets ready, so the record cannot match a block after its arrays are
    // gone.
    KolvexRecordClear(&ws->record);
    KolvexReleaseVector(&ws->record.runs);
    KolvexReleaseVector(&ws->record.side_pos);
    KolvexReleaseVector(&ws->record.side_length);
    KolvexReleaseVector(&ws->record.side_begin);
    KolvexReleaseVector(&ws->record.side);
  }
}

// This leaves side_begin without its leading 0, so a Begin call must come before side entries are
// added again.
void KolvexRecordClear(KolvexSearchRecord* r) {
  r->in = nullptr;
  r->lmc = nullptr;
  r->instart = 0;
  r->inend = 0;
  r->ready = false;
  r->runs.clear();
  r->side_pos.clear();
  r->side_length.clear();
  r->side_begin.clear();
  r->side.clear();
}

// The range start clears the record, so runs is sized after it. ready stays false, and
// KolvexRecordMatches refuses the record until it is set.
void KolvexRecordBegin(KolvexSearchRecord* r, const unsigned char* in, size_t instart,
                       size_t inend, const KolvexMatchCache* lmc) {
  KolvexRecordBeginRange(r, in, instart, inend, lmc);
  r->runs.resize(inend - instart);
}

void KolvexRecordBeginRange(KolvexSearchRecord* range, const unsigned char* in, size_t instart,
                            size_t inend, const KolvexMatchCache* lmc) {
  KolvexRecordClear(range);
  range->in = in;
  range->instart = instart;
  range->inend = inend;
  range->lmc = lmc;
  // With this leading 0, entry k spans side_begin[k] up to side_begin[k + 1], the first one
  // included.
  range->side_begin.push_back(0);
}

bool KolvexRecordWithinShare(const KolvexSearchRecord& range, size_t positions) {
  // Two entries per position, without the slack: ranges that split a block and each keep to this
  // add up to less than SideBudget.
  return range.side.size() <= 2 * positions;
}

bool KolvexRecordAppend(KolvexSearchRecord* r, const KolvexSearchRecord& range) {
  // Checked before anything is inserted, so a refusal leaves r unchanged.
  if (r->side.size() + range.side.size() > SideBudget(r)) return false;
  KOLVEX_ASSERT(range.side_pos.empty() || r->side_pos.empty() ||
                r->side_pos.back() < range.side_pos.front());
  const uint32_t offset = static_cast<uint32_t>(r->side.size());
  r->side_pos.insert(r->side_pos.end(), range.side_pos.begin(), range.side_pos.end());
  r->side_length.insert(r->side_length.end(), range.side_length.begin(), range.side_length.end());
  // Starts at 1 because r already ends with the boundary equal to offset: 0, 3 joined by 0, 2, 5
  // becomes 0, 3, 5, 8.
  for (size_t k = 1; k < range.side_begin.size(); k++) {
    r->side_begin.push_back(offset + range.side_begin[k]);
  }
  r->side.insert(r->side.end(), range.side.begin(), range.side.end());
  return true;
}

// Compares the addresses of the input and cache and the bounds, not the bytes behind them.
bool KolvexRecordMatches(const KolvexSearchRecord* r, const unsigned char* in, size_t instart,
                         size_t inend, const KolvexMatchCache* lmc) {
  return r->ready && r->in == in && r->instart == instart && r->inend == inend && r->lmc == lmc;
}

bool KolvexRecordSide(KolvexSearchRecord* r, size_t pos, const uint16_t* sublen, size_t length) {
  uint16_t end[KOLVEX_MAX_MATCH + 1];
  uint16_t dist[KOLVEX_MAX_MATCH + 1];
  // There is at most one run per length, so this limit never cuts the table short. A length below
  // 3 gives no runs but is still recorded, as an answer without a match.
  const unsigned count = KolvexTableRuns(sublen, length, KOLVEX_MAX_MATCH + 1, end, dist);
  return KolvexRecordSideRuns(r, pos, end, dist, count, length);
}

bool KolvexRecordSideRuns(KolvexSearchRecord* r, size_t pos, const uint16_t* end,
                          const uint16_t* dist, unsigned count, size_t length) {
  const size_t budget = SideBudget(r);
  // Refuses before writing, so the side arrays stay consistent with each other.
  if (r->side.size() + count > budget) return false;
  const uint32_t blockpos = static_cast<uint32_t>(pos - r->instart);
  KOLVEX_ASSERT(r->side_pos.empty() || r->side_pos.back() < blockpos);
  for (unsigned k = 0; k < count; k++) {
    // A run ending at length 10 with distance 5 is stored as (10 << 16) | 5; distances up to 32768
    // fit the low half.
    r->side.push_back(static_cast<uint32_t>(end[k]) << 16 | dist[k]);
  }
  r->side_pos.push_back(blockpos);
  r->side_length.push_back(static_cast<uint16_t>(length));
  r->side_begin.push_back(static_cast<uint32_t>(r->side.size()));
  return true;
}

// The cursor only moves forward and rests on the entry found, so asking for the same position
// again still works, while an earlier one would be missed.
long KolvexRecordFind(const KolvexSearchRecord* r, size_t pos, size_t* cursor) {
  const uint32_t blockpos = static_cast<uint32_t>(pos - r->instart);
  size_t c = *cursor;
  const size_t n = r->side_pos.size();
  while (c < n && r->side_pos[c] < blockpos) c++;
  *cursor = c;
  return c < n && r->side_pos[c] == blockpos ? static_cast<long>(c) : -1;
}

size_t KolvexRecordLength(const KolvexSearchRecord* r, long k) {
  return r->side_length[k];
}

// With runs ending at 5 (distance 4) and 9 (distance 20) and upto = 7, lengths 3 to 5 get 4, and 6
// and 7 get 20. Elements beyond upto or the last run are left untouched.
void KolvexRecordUnpack(const KolvexSearchRecord* r, long k, size_t upto, uint16_t* sublen) {
  size_t from = KOLVEX_MIN_MATCH;
  for (uint32_t e = r->side_begin[k]; e < r->side_begin[k + 1] && from <= upto; e++) {
    const size_t len = r->side[e] >> 16;
    const uint16_t dist = static_cast<uint16_t>(r->side[e] & 0xffff);
    for (size_t i = from; i <= len && i <= upto; i++) sublen[i] = dist;
    from = len + 1;
  }
}

uint16_t KolvexRecordDistance(const KolvexSearchRecord* r, long k, size_t length) {
  for (uint32_t e = r->side_begin[k]; e < r->side_begin[k + 1]; e++) {
    // Ends ascend, so the first run reaching length is the one that covers it: with ends 5 and 9,
    // length 6 takes the second.
    if ((r->side[e] >> 16) >= length) return static_cast<uint16_t>(r->side[e] & 0xffff);
  }
  KOLVEX_ASSERT(false);
  return 0;
}

// Both arrays need room for every run of the entry; KOLVEX_MAX_MATCH + 1 elements, as
// KolvexRunsDecode passes, are enough.
unsigned KolvexRecordRuns(const KolvexSearchRecord* r, long k, uint16_t* end, uint16_t* dist) {
  unsigned n = 0;
  for (uint32_t e = r->side_begin[k]; e < r->side_begin[k + 1]; e++, n++) {
    end[n] = static_cast<uint16_t>(r->side[e] >> 16);
    dist[n] = static_cast<uint16_t>(r->side[e] & 0xffff);
  }
  return n;
}
