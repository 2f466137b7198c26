// The block context, the match finder and the greedy parse.
#include "match/lz77.h"

#include <algorithm>
#include <deque>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "match/cache.h"
#include "match/hash.h"
#include "match/matchtree.h"
#include "match/symbols.h"
#include "base/util.h"
#include "match/workspace.h"

void KolvexBlockContextInit(const KolvexSettings* settings, size_t block_begin, size_t block_end,
                            KolvexCacheUse cache, KolvexBlockContext* s) {
  s->settings = settings;
  s->block_begin = block_begin;
  s->block_end = block_end;
  s->lmc = nullptr;
  s->ws = nullptr;
  if (cache != KolvexCacheUse::kNone) {
    s->lmc = new (std::nothrow) KolvexMatchCache;
    if (!s->lmc) KolvexOutOfMemory(sizeof(KolvexMatchCache));
    KolvexCacheInit(block_end - block_begin, s->lmc, cache == KolvexCacheUse::kCleared);
  }
}

KolvexBlockContext::~KolvexBlockContext() { KolvexBlockContextFree(this); }

void KolvexBlockContextFree(KolvexBlockContext* s) {
  if (s->lmc) {
    KolvexCacheFree(s->lmc);
    delete s->lmc;
    s->lmc = nullptr;
  }
}

namespace {

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Advances scan and match past their common bytes, stopping at end. Eight
// bytes are compared at a time while at least eight remain before end.
inline const unsigned char* CommonEnd(const unsigned char* scan, const unsigned char* match,
                                      const unsigned char* end) {
  while (end - scan > 8) {
    uint64_t diff = Load64(scan) ^ Load64(match);
    if (diff != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return scan + (__builtin_ctzll(diff) >> 3);
      } else {
        break;  // the byte loop below finds the difference
      }
    }
    scan += 8;
    match += 8;
  }
  while (scan != end && *scan == *match) {
    scan++;
    match++;
  }
  return scan;
}

// What a walk costs besides its steps, counted in steps.
constexpr long kWalkCost = 8;

// Distance from window index pp back to the older index p; p == pp counts
// as a full window.
inline size_t Step(size_t p, size_t pp) {
  return p < pp ? pp - p : KOLVEX_WINDOW_SIZE - p + pp;
}

}  // namespace

namespace {

// Walks the chain of the current hash from the newest candidate to older
// ones. Inside long runs it switches once to the run-length chain, which only
// holds positions with an equally long run, so that a run of n bytes is not
// searched n times. Equal lengths keep the nearer candidate. Returns the
// number of chain steps taken.
long Walk(const KolvexHashChains* h, const unsigned char* array, size_t pos, size_t size,
          size_t limit, uint16_t* sublen, size_t* bestdist_out, size_t* bestlength_out) {
  const unsigned char* const scan_start = &array[pos];
  const unsigned char* const arrayend = scan_start + limit;

  int32_t hval = h->value;
  KOLVEX_ASSERT(hval < 65536);
  const size_t hpos = pos & KOLVEX_POS_MASK;
  const uint16_t* runs = h->runs.data();
  const uint16_t* hprev = h->prev.data();
  [[maybe_unused]] const int32_t* hhashval = h->hashval.data();
  bool on_second = false;
  const int32_t value2 = h->value2;
  const int32_t* const hashval2 = h->hashval2.data();

  size_t pp = static_cast<size_t>(h->heads[hval]);
  size_t p = hprev[pp];
  KOLVEX_ASSERT(pp == hpos);
  size_t dist = Step(p, pp);

  size_t bestlength = 1;
  size_t bestdist = 0;
  int chain_counter = KOLVEX_CHAIN_LIMIT;
  const size_t run_here = runs[hpos];

  while (dist < KOLVEX_WINDOW_SIZE) {
    KOLVEX_INNER_ASSERT(p < KOLVEX_WINDOW_SIZE);
    KOLVEX_INNER_ASSERT(p == hprev[pp]);
    KOLVEX_INNER_ASSERT(hhashval[p] == hval);
    KOLVEX_INNER_ASSERT(dist <= pos);

    if (pos + bestlength >= size || scan_start[bestlength] == (scan_start - dist)[bestlength]) {
      const unsigned char* scan = scan_start;
      const unsigned char* match = scan_start - dist;
      if (run_here > 2 && *scan == *match) {
        size_t n = runs[(pos - dist) & KOLVEX_POS_MASK];
        if (run_here < n) n = run_here;
        if (n > limit) n = limit;
        scan += n;
        match += n;
      }
      scan = CommonEnd(scan, match, arrayend);
      size_t currentlength = static_cast<size_t>(scan - scan_start);
      if (currentlength > bestlength) {
        if (sublen) {
          for (size_t k = bestlength + 1; k <= currentlength; k++) {
            sublen[k] = static_cast<uint16_t>(dist);
          }
        }
        bestdist = dist;
        bestlength = currentlength;
        if (currentlength >= limit) break;
      }
    }

    if (!on_second && bestlength >= run_here && value2 == hashval2[p]) {
      on_second = true;
      hprev = h->prev2.data();
      hhashval = hashval2;
      hval = value2;
    }

    pp = p;
    p = hprev[p];
    if (p == pp) break;
    dist += Step(p, pp);
    if (--chain_counter <= 0) break;
  }

  *bestdist_out = bestdist;
  *bestlength_out = bestlength;
  return KOLVEX_CHAIN_LIMIT - chain_counter;
}

}  // namespace

// Answers from the cache, else from the match tree where its answer is
// exact, else by walking the chains.
void KolvexSearchMatch(const KolvexBlockContext* s, KolvexHashChains* h,
                       const unsigned char* array, size_t pos, size_t size, size_t limit,
                       uint16_t* sublen, uint16_t* distance, uint16_t* length) {
  if (KolvexCacheLookup(s->lmc, s->block_begin, pos, &limit, sublen, distance, length)) {
    KOLVEX_ASSERT(pos + *length <= size);
    return;
  }

  KOLVEX_ASSERT(limit <= KOLVEX_MAX_MATCH);
  KOLVEX_ASSERT(limit >= KOLVEX_MIN_MATCH);
  KOLVEX_ASSERT(pos < size);

  if (size - pos < KOLVEX_MIN_MATCH) {
    *length = 0;
    *distance = 0;
    return;
  }
  if (pos + limit > size) limit = size - pos;
  size_t bestlength = 0;
  size_t bestdist = 0;
  const KolvexMatchTree* t = h->tree;
  if (h->tree_on && t->exact && t->pos == pos) {
    bestlength = t->length < limit ? t->length : limit;
    bestdist = KolvexTreeDistance(t, bestlength);
    if (sublen) KolvexTreeTable(t, bestlength, sublen);
#ifdef KOLVEX_INNER_CHECKS
    uint16_t walked[KOLVEX_MAX_MATCH + 1];
    size_t wdist = 0;
    size_t wlength = 0;
    Walk(h, array, pos, size, limit, walked, &wdist, &wlength);
    KOLVEX_ASSERT(wlength == bestlength && wdist == bestdist);
    for (size_t k = KOLVEX_MIN_MATCH; k <= bestlength; k++) {
      KOLVEX_ASSERT(walked[k] == KolvexTreeDistance(t, k));
    }
#endif
  } else {
    h->walk_credit -= kWalkCost + Walk(h, array, pos, size, limit, sublen, &bestdist, &bestlength);
  }

  KolvexCacheFill(s->lmc, s->block_begin, pos, limit, sublen, static_cast<uint16_t>(bestdist),
                  static_cast<uint16_t>(bestlength));

  KOLVEX_ASSERT(bestlength <= limit);
  *distance = static_cast<uint16_t>(bestdist);
  *length = static_cast<uint16_t>(bestlength);
  KOLVEX_ASSERT(pos + *length <= size);
}

bool KolvexSearchMatchRuns(const KolvexBlockContext* s, const KolvexHashChains* h,
                           const unsigned char* array, size_t pos, size_t size, uint16_t* end,
                           uint16_t* dist, unsigned* count, uint16_t* length) {
  if (const KolvexMatchCache* lmc = s->lmc) {
    const size_t lmcpos = pos - s->block_begin;
    const uint16_t cl = lmc->length[lmcpos];
    if (cl == 0) {
      *count = 0;
      *length = 0;
      return true;
    }
    if (lmc->dist[lmcpos] != 0 && cl <= KolvexMaxCachedSublen(lmc, lmcpos, cl)) {
      *count = KolvexCacheRuns(lmc, lmcpos, end, dist);
      *length = cl;
      return true;
    }
  }
  const KolvexMatchTree* t = h->tree;
  if (!h->tree_on || !t->exact || t->pos != pos) return false;
  // The tree caps its answer at the end as the search caps its limit.
  KOLVEX_ASSERT(t->length >= KOLVEX_MIN_MATCH && pos + t->length <= size);
  *count = static_cast<unsigned>(t->segments);
  std::memcpy(end, t->segment_end, t->segments * sizeof(uint16_t));
  std::memcpy(dist, t->segment_dist, t->segments * sizeof(uint16_t));
  *length = static_cast<uint16_t>(t->length);
#ifdef KOLVEX_INNER_CHECKS
  uint16_t walked[KOLVEX_MAX_MATCH + 1];
  size_t wdist = 0;
  size_t wlength = 0;
  size_t limit = size - pos < KOLVEX_MAX_MATCH ? size - pos : KOLVEX_MAX_MATCH;
  Walk(h, array, pos, size, limit, walked, &wdist, &wlength);
  KOLVEX_ASSERT(wlength == t->length && wdist == dist[*count - 1]);
  for (size_t k = KOLVEX_MIN_MATCH; k <= wlength; k++) {
    KOLVEX_ASSERT(walked[k] == KolvexTreeDistance(t, k));
  }
#else
  (void)array;
#endif
  if (size - pos >= KOLVEX_MAX_MATCH) {
    KolvexCacheFillRuns(s->lmc, s->block_begin, pos, end, dist, *count, *length);
  }
  return true;
}

void KolvexCheckMatch(const unsigned char* data, size_t datasize, size_t pos, uint16_t dist,
                      uint16_t length) {
  KOLVEX_ASSERT(pos + length <= datasize);
  KOLVEX_ASSERT(std::memcmp(data + pos - dist, data + pos, length) == 0);
}

// Far matches need more extra bits, so they score one less.
int KolvexMatchScore(int length, int distance) {
  return distance > 1024 ? length - 1 : length;
}

namespace {

struct NeverStop {
  bool operator()(size_t) const { return false; }
};

struct StoreSink {
  KolvexSymbolStore* store;
  void Add(uint16_t length, uint16_t dist, size_t pos) const {
    KolvexStoreAdd(length, dist, pos, store);
  }
};

// Symbols kept apart from a store, for slices joined into one later.
struct SymbolSink {
  KolvexVector<KolvexGreedySymbol>* out;
  void Add(uint16_t length, uint16_t dist, size_t pos) const {
    out->push_back(KolvexGreedySymbol{pos, length, dist});
  }
};

/*
Greedy parse with one step of lazy matching: a match is held back for one
position and replaced only when the next position scores at least 2 more.
Parses from `from` with no match held and chains h brought up there (when
walk); stops at the first position after from where no match is held and
stop(position) is true, and gives that position (inend when none). At such a
position the parse's state is the position alone, since the searches depend
only on the input and the position.
*/
template <typename Sink, typename Stop>
size_t GreedyLoop(const KolvexBlockContext* s, const unsigned char* in, size_t from,
                  size_t inend, KolvexHashChains* h, bool walk, const Sink& store,
                  Stop&& stop) {
  const KolvexLongestMatches* found = s->found;
  auto enter = [&](size_t i) {
    if (walk) KolvexChainsUpdate(in, i, inend, h);
  };

  uint16_t dummysublen[KOLVEX_MAX_MATCH + 1];
  uint16_t prev_length = 0;
  uint16_t prev_match = 0;
  bool match_available = false;

  for (size_t i = from; i < inend; i++) {
    if (!match_available && i != from && stop(i)) return i;
    enter(i);
    uint16_t dist = 0;
    uint16_t leng = 0;
    if (found) {
      leng = found->length[i - found->instart];
      dist = found->dist[i - found->instart];
#ifdef KOLVEX_INNER_CHECKS
      KolvexBlockContext plain;  // a walk that neither reads nor fills the cache
      plain.settings = s->settings;
      uint16_t wdist = 0;
      uint16_t wleng = 0;
      KolvexSearchMatch(&plain, h, in, i, inend, KOLVEX_MAX_MATCH, dummysublen, &wdist, &wleng);
      KOLVEX_ASSERT(wleng == leng && wdist == dist);
#endif
    } else {
      KolvexSearchMatch(s, h, in, i, inend, KOLVEX_MAX_MATCH, dummysublen, &dist, &leng);
    }
    int lengthscore = KolvexMatchScore(leng, dist);
    int prevlengthscore = KolvexMatchScore(prev_length, prev_match);

    if (match_available) {
      match_available = false;
      if (lengthscore > prevlengthscore + 1) {
        store.Add(in[i - 1], 0, i - 1);
        if (lengthscore >= KOLVEX_MIN_MATCH && leng < KOLVEX_MAX_MATCH) {
          match_available = true;
          prev_length = leng;
          prev_match = dist;
          continue;
        }
      } else {
        leng = prev_length;
        dist = prev_match;
        KolvexCheckMatch(in, inend, i - 1, dist, leng);
        store.Add(leng, dist, i - 1);
        for (size_t j = 2; j < leng; j++) {
          KOLVEX_ASSERT(i < inend);
          i++;
          enter(i);
        }
        continue;
      }
    } else if (lengthscore >= KOLVEX_MIN_MATCH && leng < KOLVEX_MAX_MATCH) {
      match_available = true;
      prev_length = leng;
      prev_match = dist;
      continue;
    }

    if (lengthscore >= KOLVEX_MIN_MATCH) {
      KolvexCheckMatch(in, inend, i, dist, leng);
      store.Add(leng, dist, i);
    } else {
      leng = 1;
      store.Add(in[i], 0, i);
    }
    for (size_t j = 1; j < leng; j++) {
      KOLVEX_ASSERT(i < inend);
      i++;
      enter(i);
    }
  }
  return inend;
}

}  // namespace

void KolvexGreedyParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                       size_t inend, KolvexSymbolStore* store) {
  if (instart == inend) return;
  const KolvexLongestMatches* found = s->found;
  KOLVEX_ASSERT(!found || (found->in == in && found->instart == instart && found->inend == inend));
  KolvexHashChains local;
  KolvexHashChains* h = s->ws ? &s->ws->chains : &local;
#ifdef KOLVEX_INNER_CHECKS
  const bool walk = true;  // found answers are compared with walks
#else
  const bool walk = found == nullptr;
#endif
  // Most positions a greedy parse enters are inside matches and never searched.
  if (walk) KolvexChainsBringUp(in, instart, inend, h, KolvexTreeUse::kWhenWalksCost);
  GreedyLoop(s, in, instart, inend, h, walk, StoreSink{store}, NeverStop{});
}

size_t KolvexGreedyRun(const KolvexBlockContext* s, const unsigned char* in, size_t from,
                       size_t inend, KolvexHashChains* h, KolvexVector<KolvexGreedySymbol>* out,
                       const std::function<bool(size_t)>& stop) {
  KOLVEX_ASSERT(s->found == nullptr);
  if (from == inend) return inend;
  KolvexChainsBringUp(in, from, inend, h, KolvexTreeUse::kWhenWalksCost);
  return GreedyLoop(s, in, from, inend, h, true, SymbolSink{out}, stop);
}

void KolvexGreedySliceParse(const KolvexBlockContext* s, const unsigned char* in, size_t inend,
                            KolvexHashChains* h, KolvexGreedySlice* p) {
  p->symbols.clear();
  p->fresh.assign(p->end - p->begin, 0);
  if (p->begin == p->end) {
    p->reached = p->end;
    return;
  }
  p->fresh[0] = 1;
  p->reached = KolvexGreedyRun(s, in, p->begin, inend, h, &p->symbols, [p](size_t i) {
    if (i >= p->end) return true;
    p->fresh[i - p->begin] = 1;
    return false;
  });
}

/*
The first slice's parse is the whole parse's up to where it stopped. Wherever
the whole parse stands with no match held, at a position where the parse of
that position's slice held none either, the two go on alike: the rest of
that slice's symbols are the whole parse's. Elsewhere the whole parse goes
on by itself until such a position.
*/
void KolvexGreedyJoin(const KolvexBlockContext* s, const unsigned char* in, size_t inend,
                      KolvexVector<KolvexGreedySlice>* slices, KolvexHashChains* h,
                      KolvexSymbolStore* store) {
  KolvexVector<KolvexGreedySlice>& ps = *slices;
  KOLVEX_ASSERT(!ps.empty() && ps.back().end == inend);
  size_t k = 0;  // the slice holding pos
  auto owner = [&](size_t pos) {
    while (ps[k].end <= pos) ++k;
    return &ps[k];
  };
  auto fresh_there = [&](size_t pos) {
    const KolvexGreedySlice* p = owner(pos);
    return p->fresh[pos - p->begin] != 0;
  };
  // The whole parse as spans of the slices' symbols and of its own.
  struct Span {
    const KolvexGreedySymbol* first;
    const KolvexGreedySymbol* end;
  };
  KolvexVector<Span> spans;
  std::deque<KolvexVector<KolvexGreedySymbol>> own;
  size_t count = 0;
  size_t pos = ps.front().begin;
  while (pos < inend) {
    if (!fresh_there(pos)) {
      own.emplace_back();
      pos = KolvexGreedyRun(s, in, pos, inend, h, &own.back(), fresh_there);
      spans.push_back(Span{own.back().data(), own.back().data() + own.back().size()});
      count += own.back().size();
      continue;
    }
    const KolvexGreedySlice* p = owner(pos);
    const KolvexGreedySymbol* first = std::lower_bound(
        p->symbols.data(), p->symbols.data() + p->symbols.size(), pos,
        [](const KolvexGreedySymbol& a, size_t b) { return a.pos < b; });
    KOLVEX_ASSERT(first < p->symbols.data() + p->symbols.size() && first->pos == pos);
    spans.push_back(Span{first, p->symbols.data() + p->symbols.size()});
    count += static_cast<size_t>(spans.back().end - first);
    pos = p->reached;
  }
  KolvexStoreWriter writer(store, count);
  for (const Span& span : spans) {
    for (const KolvexGreedySymbol* x = span.first; x != span.end; ++x) {
      writer.Add(x->litlen, x->dist, x->pos);
    }
  }
  writer.Finish();
}
