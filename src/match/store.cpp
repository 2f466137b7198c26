// The symbol store: growing its arrays, copies, and histograms of spans.
#include "match/store.h"

#include <cstring>
#include <new>

#include "match/symbols.h"
#include "base/util.h"

namespace {

// Makes room in v for need elements, doubling the capacity like every
// growing array of the engine.
template <typename T>
[[gnu::noinline]] void GrowFor(KolvexStoreArray<T>* v, size_t need) {
  size_t cap = v->capacity();
  size_t newcap = cap ? cap * 2 : 1;
  // A request larger than double takes need itself: the first 288-entry chunk on an empty array
  // asks for 288 where doubling offers 1.
  if (newcap < need) newcap = need;
  v->reserve(newcap);
}

template <typename T>
inline void Push(KolvexStoreArray<T>* v, T value) {
  if (v->size() == v->capacity()) [[unlikely]] GrowFor(v, v->size() + 1);
  v->push_back(value);
}

// Opens a new cumulative chunk of chunk entries: zeros for the first chunk,
// otherwise a copy of the previous one.
inline void OpenChunk(KolvexStoreArray<size_t>* hist, size_t chunk) {
  size_t n = hist->size();
  // Reserving first keeps the doubling rule, and the resizes below then stay within capacity.
  if (n + chunk > hist->capacity()) GrowFor(hist, n + chunk);
  if (n == 0) {
    // The explicit 0 matters: with this allocator a plain resize leaves new elements unset.
    hist->resize(chunk, 0);
  } else {
    hist->resize(n + chunk);
    size_t* h = hist->data();
    // Starting from the previous chunk's totals is what makes the counts cumulative: each chunk
    // holds the counts from symbol 0 on.
    std::memcpy(h + n, h + n - chunk, chunk * sizeof(size_t));
  }
}

}  // namespace

// Releases whatever the store held before, so it must already be a constructed store. The data
// pointer is borrowed, not copied.
void KolvexStoreInit(const unsigned char* data, KolvexSymbolStore* store) {
  KolvexStoreFree(store);
  store->data = data;
}

// The size must drop to 0 together with the arrays: KolvexStoreAdd derives from it when to open a
// chunk, and at 0 it opens a zeroed one. The data pointer stays.
void KolvexStoreReset(KolvexSymbolStore* store) {
  store->litlens.clear();
  store->dists.clear();
  store->pos.clear();
  store->ll_syms.clear();
  store->d_syms.clear();
  store->ll_hist.clear();
  store->d_hist.clear();
  store->size = 0;
}

void KolvexStoreFree(KolvexSymbolStore* store) {
  KolvexReleaseVector(&store->litlens);
  KolvexReleaseVector(&store->dists);
  KolvexReleaseVector(&store->pos);
  KolvexReleaseVector(&store->ll_syms);
  KolvexReleaseVector(&store->d_syms);
  KolvexReleaseVector(&store->ll_hist);
  KolvexReleaseVector(&store->d_hist);
  store->size = 0;
}

// Deep copy with arrays sized exactly; running out of memory here ends the
// process silently with status -1.
void KolvexStoreCopy(const KolvexSymbolStore* source, KolvexSymbolStore* dest) {
  // Copying onto itself would free the source before it is read.
  if (source == dest) return;
  KolvexStoreInit(source->data, dest);  // frees dest's old arrays
  size_t n = source->size;
  // Histograms are copied in whole chunks, rounded up: 300 symbols need 2 literal/length chunks
  // (576 entries) and 10 distance chunks (320 entries).
  size_t llsize = KOLVEX_LL_SYMBOLS * ((n + KOLVEX_LL_SYMBOLS - 1) / KOLVEX_LL_SYMBOLS);
  size_t dsize = KOLVEX_D_SYMBOLS * ((n + KOLVEX_D_SYMBOLS - 1) / KOLVEX_D_SYMBOLS);
  KolvexQuietOutOfMemory([&] {
    dest->litlens.assign(source->litlens.begin(), source->litlens.begin() + n);
    dest->dists.assign(source->dists.begin(), source->dists.begin() + n);
    dest->pos.assign(source->pos.begin(), source->pos.begin() + n);
    dest->ll_syms.assign(source->ll_syms.begin(), source->ll_syms.begin() + n);
    dest->d_syms.assign(source->d_syms.begin(), source->d_syms.begin() + n);
    dest->ll_hist.assign(source->ll_hist.begin(), source->ll_hist.begin() + llsize);
    dest->d_hist.assign(source->d_hist.begin(), source->d_hist.begin() + dsize);
  });
  dest->size = n;
}

// Symbols are added again rather than copied, because the source's cumulative counts start from
// its own zero and not from the target's totals. Positions are taken over unchanged.
void KolvexStoreAppendAll(const KolvexSymbolStore* source, KolvexSymbolStore* target) {
  KolvexStoreWriter writer(target, source->size);
  for (size_t i = 0; i < source->size; i++) {
    writer.Add(source->litlens[i], source->dists[i], source->pos[i]);
  }
  writer.Finish();
}

void KolvexStoreAdd(uint16_t length, uint16_t dist, size_t pos, KolvexSymbolStore* store) {
  size_t n = store->size;
  // Start of the chunk that counts symbol n. A chunk has as many entries as symbols it covers, so
  // for n = 330 the chunks start at entries 288 and 320.
  size_t llstart = KOLVEX_LL_SYMBOLS * (n / KOLVEX_LL_SYMBOLS);
  size_t dstart = KOLVEX_D_SYMBOLS * (n / KOLVEX_D_SYMBOLS);

  // Chunks must open before the counts below are raised, since at a multiple of the chunk size the
  // entries do not exist yet.
  if (n % KOLVEX_LL_SYMBOLS == 0) OpenChunk(&store->ll_hist, KOLVEX_LL_SYMBOLS);
  if (n % KOLVEX_D_SYMBOLS == 0) OpenChunk(&store->d_hist, KOLVEX_D_SYMBOLS);

  Push(&store->litlens, length);
  Push(&store->dists, dist);
  Push(&store->pos, pos);
  KOLVEX_ASSERT(length < 259);

  // A literal is its own symbol. It stores distance symbol 0 only to keep the arrays parallel and
  // leaves d_hist alone, because 0 is also the real symbol of distance 1.
  if (dist == 0) {
    Push(&store->ll_syms, length);
    Push(&store->d_syms, static_cast<uint16_t>(0));
    store->ll_hist[llstart + length]++;
  } else {
    uint16_t llsym = static_cast<uint16_t>(KolvexLengthCode(length));
    uint16_t dsym = static_cast<uint16_t>(KolvexDistCode(dist));
    Push(&store->ll_syms, llsym);
    Push(&store->d_syms, dsym);
    store->ll_hist[llstart + llsym]++;
    store->d_hist[dstart + dsym]++;
  }
  store->size = n + 1;
}

namespace {

// Rounds n up to whole chunks: 300 symbols in chunks of 32 give 320, and 0 stays 0.
size_t ChunkedSize(size_t n, size_t chunk) { return chunk * ((n + chunk - 1) / chunk); }

// Elements already present are kept and new ones are unset. The pointer holds only until the array
// is next reallocated.
template <typename T>
T* SizeFor(KolvexStoreArray<T>* v, size_t n) {
  v->resize(n);
  return v->data();
}

}  // namespace

// Until Finish runs, the arrays are longer than store->size and their tails are unset, so nothing
// else should append to the store meanwhile.
KolvexStoreWriter::KolvexStoreWriter(KolvexSymbolStore* store, size_t count)
    : store_(store), n_(store->size), end_(store->size + count) {
  litlens_ = SizeFor(&store->litlens, end_);
  dists_ = SizeFor(&store->dists, end_);
  pos_ = SizeFor(&store->pos, end_);
  ll_syms_ = SizeFor(&store->ll_syms, end_);
  d_syms_ = SizeFor(&store->d_syms, end_);
  ll_base_ = SizeFor(&store->ll_hist, ChunkedSize(end_, KOLVEX_LL_SYMBOLS));
  d_base_ = SizeFor(&store->d_hist, ChunkedSize(end_, KOLVEX_D_SYMBOLS));
  // Resumes inside a partly filled chunk. At an exact multiple the chunk is not filled yet, and
  // the first Add opens it.
  ll_chunk_ = ll_base_ + KOLVEX_LL_SYMBOLS * (n_ / KOLVEX_LL_SYMBOLS);
  d_chunk_ = d_base_ + KOLVEX_D_SYMBOLS * (n_ / KOLVEX_D_SYMBOLS);
  // With 300 symbols present, 12 are in the open distance chunk and 20 remain. The outer remainder
  // turns a full 32 into 0, which makes Add open a chunk first.
  d_left_ = (KOLVEX_D_SYMBOLS - n_ % KOLVEX_D_SYMBOLS) % KOLVEX_D_SYMBOLS;
}

KolvexStoreWriter::~KolvexStoreWriter() { Finish(); }

// A chunk opens at a multiple of its size, as a copy of the one before (zeros
// for the first). Every literal/length chunk starts where a distance chunk
// does, so one count serves both.
static_assert(KOLVEX_LL_SYMBOLS % KOLVEX_D_SYMBOLS == 0);

// Runs only when d_left_ is 0, so n_ is a multiple of the distance chunk size and serves directly
// as the histogram offset.
void KolvexStoreWriter::OpenChunks() {
  if (n_ % KOLVEX_LL_SYMBOLS == 0) {
    ll_chunk_ = ll_base_ + n_;
    if (n_ == 0) {
      std::memset(ll_chunk_, 0, KOLVEX_LL_SYMBOLS * sizeof(size_t));
    } else {
      std::memcpy(ll_chunk_, ll_chunk_ - KOLVEX_LL_SYMBOLS, KOLVEX_LL_SYMBOLS * sizeof(size_t));
    }
  }
  d_chunk_ = d_base_ + n_;
  if (n_ == 0) {
    std::memset(d_chunk_, 0, KOLVEX_D_SYMBOLS * sizeof(size_t));
  } else {
    std::memcpy(d_chunk_, d_chunk_ - KOLVEX_D_SYMBOLS, KOLVEX_D_SYMBOLS * sizeof(size_t));
  }
  d_left_ = KOLVEX_D_SYMBOLS;
}

// Trims the arrays to the symbols written (shrinking never allocates).
void KolvexStoreWriter::Finish() {
  // A null store_ marks a finished writer, so the destructor does nothing after an explicit
  // Finish.
  if (!store_) return;
  KolvexSymbolStore* s = store_;
  s->litlens.resize(n_);
  s->dists.resize(n_);
  s->pos.resize(n_);
  s->ll_syms.resize(n_);
  s->d_syms.resize(n_);
  // When fewer symbols came than announced, this also drops chunks that were never opened and hold
  // unset counts.
  s->ll_hist.resize(ChunkedSize(n_, KOLVEX_LL_SYMBOLS));
  s->d_hist.resize(ChunkedSize(n_, KOLVEX_D_SYMBOLS));
  s->size = n_;
  store_ = nullptr;
}

void KolvexStoreByteRange(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          size_t* begin, size_t* end) {
  // An empty span has no last symbol, and lend - 1 would wrap at 0.
  if (lstart == lend) {
    *begin = 0;
    *end = 0;
    return;
  }
  // The end comes from the last symbol alone: a match of length 5 at position 100 ends at 105, a
  // literal there at 101.
  size_t l = lend - 1;
  *begin = store->pos[lstart];
  *end = store->pos[l] + (store->dists[l] == 0 ? 1 : store->litlens[l]);
}

// One stored chunk minus the symbols of that chunk that come after lpos.
void KolvexStoreHistogramAt(const KolvexSymbolStore* store, size_t lpos, size_t* ll_hist,
                            size_t* d_hist) {
  // The result includes lpos itself. For lpos = 300 the literal/length chunk covers symbols 288 to
  // 575, so 301 onwards are taken off again, stopping at size when the chunk is partly filled.
  size_t llpos = KOLVEX_LL_SYMBOLS * (lpos / KOLVEX_LL_SYMBOLS);
  size_t dpos = KOLVEX_D_SYMBOLS * (lpos / KOLVEX_D_SYMBOLS);
  const uint16_t* ll_syms = store->ll_syms.data();
  const uint16_t* d_syms = store->d_syms.data();
  const uint16_t* dists = store->dists.data();
  size_t size = store->size;

  std::memcpy(ll_hist, store->ll_hist.data() + llpos, KOLVEX_LL_SYMBOLS * sizeof(size_t));
  for (size_t i = lpos + 1; i < llpos + KOLVEX_LL_SYMBOLS && i < size; i++) {
    ll_hist[ll_syms[i]]--;
  }
  std::memcpy(d_hist, store->d_hist.data() + dpos, KOLVEX_D_SYMBOLS * sizeof(size_t));
  for (size_t i = lpos + 1; i < dpos + KOLVEX_D_SYMBOLS && i < size; i++) {
    // Literals were never counted here, so subtracting their placeholder 0 would corrupt the count
    // of distance symbol 0.
    if (dists[i] != 0) d_hist[d_syms[i]]--;
  }
}

void KolvexStoreHistogram(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          size_t* ll_hist, size_t* d_hist) {
  // Written as a sum to avoid an unsigned subtraction. An empty span lands here and gives all
  // zeros.
  if (lstart + KOLVEX_HISTOGRAM_DIRECT_LIMIT > lend) {
    std::memset(ll_hist, 0, KOLVEX_LL_SYMBOLS * sizeof(size_t));
    std::memset(d_hist, 0, KOLVEX_D_SYMBOLS * sizeof(size_t));
    const uint16_t* ll_syms = store->ll_syms.data();
    const uint16_t* d_syms = store->d_syms.data();
    const uint16_t* dists = store->dists.data();
    for (size_t i = lstart; i < lend; i++) {
      ll_hist[ll_syms[i]]++;
      if (dists[i] != 0) d_hist[d_syms[i]]++;
    }
    return;
  }
  // Counts of symbols 0 to lend - 1, less those before lstart. With lstart at 0 there is nothing
  // to subtract, and lstart - 1 would wrap.
  KolvexStoreHistogramAt(store, lend - 1, ll_hist, d_hist);
  if (lstart > 0) {
    size_t ll_hist2[KOLVEX_LL_SYMBOLS];
    size_t d_hist2[KOLVEX_D_SYMBOLS];
    KolvexStoreHistogramAt(store, lstart - 1, ll_hist2, d_hist2);
    for (int i = 0; i < KOLVEX_LL_SYMBOLS; i++) ll_hist[i] -= ll_hist2[i];
    for (int i = 0; i < KOLVEX_D_SYMBOLS; i++) d_hist[i] -= d_hist2[i];
  }
}
