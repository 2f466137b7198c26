// Writing DEFLATE: the bit writer, stored blocks, the dynamic block header,
// block cost estimates and block output.
#include "block/deflate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "match/symbols.h"
#include "block/tree.h"
#include "base/util.h"

namespace {

// Run lengths at which smoothing leaves counts alone: long runs of zeros or
// of one value already code well in the header.
constexpr size_t kLongZeroRun = 5;
constexpr size_t kLongValueRun = 7;
// Counts within this distance of a stride's reference are flattened together.
constexpr size_t kStrideTolerance = 4;
// Fixed-code blocks only win on small stores; above this size pricing them
// in every estimate is not worth its time.
constexpr size_t kFixedPricingMaxStore = 1000;

}  // namespace

void KolvexPutBit(int bit, unsigned char* bp, unsigned char** out, size_t* outsize) {
  if (*bp == 0) KolvexAppend<unsigned char>(0, out, outsize);
  (*out)[*outsize - 1] |= static_cast<unsigned char>(bit << *bp);
  *bp = (*bp + 1) & 7;
}

void KolvexPutBits(unsigned value, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize) {
  if (n == 0) return;
  if (n < 32) value &= (1u << n) - 1;
  // Whatever fits in the last byte, then whole bytes.
  if (*bp != 0) {
    (*out)[*outsize - 1] |= static_cast<unsigned char>(value << *bp);
    const unsigned room = 8 - *bp;
    if (n <= room) {
      *bp = (*bp + n) & 7;
      return;
    }
    value >>= room;
    n -= room;
  }
  for (unsigned left = n; left > 0; left = left > 8 ? left - 8 : 0, value >>= 8) {
    KolvexAppend<unsigned char>(static_cast<unsigned char>(value), out, outsize);
  }
  *bp = n & 7;
}

namespace {

// A Huffman code's n bits in the order the stream sends them.
unsigned Reversed(unsigned code, unsigned n) {
  unsigned r = 0;
  for (unsigned i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
  return r;
}

}  // namespace

void KolvexPutCode(unsigned code, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize) {
  KolvexPutBits(Reversed(code, n), n, bp, out, outsize);
}

void KolvexPutBitsOf(const unsigned char* src, size_t nbits, unsigned char* bp,
                     unsigned char** out, size_t* outsize) {
  if (nbits == 0) return;
  const unsigned shift = *bp;
  const size_t bytes = (nbits + 7) / 8;
  if (shift == 0) {
    std::memcpy(KolvexAppendRoom(bytes, out, outsize), src, bytes);
  } else {
    // Each byte's low bits fill the last byte; its high ones start the next.
    unsigned char* last = *out + *outsize - 1;
    *last = static_cast<unsigned char>(*last | (src[0] << shift));
    const size_t more = (shift + nbits + 7) / 8 - 1;
    unsigned char* dst = KolvexAppendRoom(more, out, outsize);
    for (size_t i = 0; i < more; ++i) {
      const unsigned next = i + 1 < bytes ? src[i + 1] : 0;
      dst[i] = static_cast<unsigned char>((src[i] >> (8 - shift)) | (next << shift));
    }
  }
  *bp = static_cast<unsigned char>((shift + nbits) & 7);
}

void KolvexFixedCodeLengths(unsigned* ll_lengths, unsigned* d_lengths) {
  for (int i = 0; i < 144; ++i) ll_lengths[i] = 8;
  for (int i = 144; i < 256; ++i) ll_lengths[i] = 9;
  for (int i = 256; i < 280; ++i) ll_lengths[i] = 7;
  for (int i = 280; i < 288; ++i) ll_lengths[i] = 8;
  for (int i = 0; i < 32; ++i) d_lengths[i] = 5;
}

// 65535, not 65536: LEN is a 16-bit field.
constexpr size_t KOLVEX_STORED_BLOCK_MAX = 65535;

void KolvexWriteStoredBlocks(int final, const unsigned char* in, size_t instart, size_t inend,
                             unsigned char* bp, unsigned char** out, size_t* outsize) {
  size_t pos = instart;
  do {
    size_t size = inend - pos < KOLVEX_STORED_BLOCK_MAX ? inend - pos : KOLVEX_STORED_BLOCK_MAX;
    int blockfinal = final && pos + size >= inend;
    KolvexPutBit(blockfinal, bp, out, outsize);
    KolvexPutBit(0, bp, out, outsize);
    KolvexPutBit(0, bp, out, outsize);
    *bp = 0;  // the rest of the byte is padding
    KolvexAppend<unsigned char>(size & 0xff, out, outsize);
    KolvexAppend<unsigned char>((size >> 8) & 0xff, out, outsize);
    KolvexAppend<unsigned char>(~size & 0xff, out, outsize);
    KolvexAppend<unsigned char>((~size >> 8) & 0xff, out, outsize);
    std::memcpy(KolvexAppendRoom(size, out, outsize), in + pos, size);
    pos += size;
  } while (pos < inend);
}

// ---- Dynamic block header and code-length choice ----

namespace {

// Order in which the code-length code's own lengths are sent (RFC 1951).
constexpr unsigned kClOrder[19] = {16, 17, 18, 0,  8, 7,  9, 6,  10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

// The code-length symbols a header sends and their extra-bit values, in
// growing arrays; only the writer keeps them.
struct RleRecorder {
  RleRecorder() = default;
  RleRecorder(const RleRecorder&) = delete;
  RleRecorder& operator=(const RleRecorder&) = delete;
  ~RleRecorder() {
    std::free(symbols);
    std::free(extra);
  }
  unsigned* symbols = nullptr;
  unsigned* extra = nullptr;
  size_t size = 0;
  size_t extra_size = 0;
};

// Counts one code-length symbol and records it when writing.
inline void Send(unsigned sym, unsigned extra, size_t* cl_counts, RleRecorder* rec) {
  ++cl_counts[sym];
  if (rec) {
    KolvexAppend(sym, &rec->symbols, &rec->size);
    KolvexAppend(extra, &rec->extra, &rec->extra_size);
  }
}

// The lengths a dynamic header sends (up to HLIT and HDIST) as runs of equal
// values; at most 286 + 30 of them.
struct LengthRun {
  unsigned value;
  unsigned count;
};
size_t HeaderLengthRuns(const unsigned* ll_lengths, const unsigned* d_lengths, LengthRun* runs,
                        unsigned* hlit_out, unsigned* hdist_out) {
  unsigned hlit = 29;
  while (hlit > 0 && ll_lengths[257 + hlit - 1] == 0) --hlit;
  unsigned hdist = 29;
  while (hdist > 0 && d_lengths[hdist] == 0) --hdist;

  unsigned seq[286 + 30];
  size_t total = 0;
  for (unsigned i = 0; i < hlit + 257; ++i) seq[total++] = ll_lengths[i];
  for (unsigned i = 0; i < hdist + 1; ++i) seq[total++] = d_lengths[i];

  size_t nruns = 0;
  for (size_t i = 0; i < total;) {
    size_t count = 1;
    while (i + count < total && seq[i + count] == seq[i]) ++count;
    runs[nruns++] = LengthRun{seq[i], static_cast<unsigned>(count)};
    i += count;
  }
  *hlit_out = hlit;
  *hdist_out = hdist;
  return nruns;
}

// Run-length codes the header's lengths, counting the code-length symbols
// into cl_counts. Sizing and writing share it so that both see exactly the
// same sequence. Without a code for runs, a run is sent value by value.
void CountRunSymbols(const LengthRun* runs, size_t nruns, int with_16, int with_17, int with_18,
                     size_t* cl_counts, RleRecorder* rec) {
  for (size_t i = 0; i < 19; ++i) cl_counts[i] = 0;
  for (size_t r = 0; r < nruns; ++r) {
    const unsigned x = runs[r].value;
    size_t count = runs[r].count;
    if (x == 0 && count >= 3) {
      if (with_18) {
        while (count >= 11) {
          size_t run = count > 138 ? 138 : count;
          Send(18, static_cast<unsigned>(run - 11), cl_counts, rec);
          count -= run;
        }
      }
      if (with_17) {
        while (count >= 3) {
          size_t run = count > 10 ? 10 : count;
          Send(17, static_cast<unsigned>(run - 3), cl_counts, rec);
          count -= run;
        }
      }
    }
    if (with_16 && count >= 4) {
      Send(x, 0, cl_counts, rec);
      --count;
      while (count >= 3) {
        size_t run = count > 6 ? 6 : count;
        Send(16, static_cast<unsigned>(run - 3), cl_counts, rec);
        count -= run;
      }
    }
    if (!rec) {
      cl_counts[x] += count;
      continue;
    }
    for (; count > 0; --count) Send(x, 0, cl_counts, rec);
  }
}

void CountCodeLengthSymbols(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                            int with_17, int with_18, size_t* cl_counts, unsigned* hlit_out,
                            unsigned* hdist_out, RleRecorder* rec) {
  LengthRun runs[286 + 30];
  size_t nruns = HeaderLengthRuns(ll_lengths, d_lengths, runs, hlit_out, hdist_out);
  CountRunSymbols(runs, nruns, with_16, with_17, with_18, cl_counts, rec);
}

// The code-length code for the counted symbols, and how many of its lengths
// the header sends.
void CodeLengthCode(const size_t* cl_counts, unsigned* cl_lengths, unsigned* hclen_out) {
  KolvexCodeLengthsFromCounts(cl_counts, 19, 7, cl_lengths);
  unsigned hclen = 15;
  while (hclen > 0 && cl_counts[kClOrder[hclen + 4 - 1]] == 0) --hclen;
  *hclen_out = hclen;
}

void RunLengthCodeLengths(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                          int with_17, int with_18, size_t* cl_counts, unsigned* cl_lengths,
                          unsigned* hlit_out, unsigned* hdist_out, unsigned* hclen_out,
                          RleRecorder* rec) {
  CountCodeLengthSymbols(ll_lengths, d_lengths, with_16, with_17, with_18, cl_counts, hlit_out,
                         hdist_out, rec);
  CodeLengthCode(cl_counts, cl_lengths, hclen_out);
}

// Header size once the code-length symbols are counted.
size_t HeaderBitsFromCounts(const size_t* cl_counts) {
  unsigned cl_lengths[19];
  unsigned hclen;
  CodeLengthCode(cl_counts, cl_lengths, &hclen);
  size_t bits = 14 + 3 * (hclen + 4);
  for (int i = 0; i < 19; ++i) bits += cl_lengths[i] * cl_counts[i];
  bits += cl_counts[16] * 2 + cl_counts[17] * 3 + cl_counts[18] * 7;
  return bits;
}

}  // namespace

namespace {

// Code lengths from the span's symbol counts (which are left as they are).
void CodeLengthsFromHistogram(const size_t* ll_hist, const size_t* d_hist, unsigned* ll_lengths,
                              unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  std::memcpy(ll_counts, ll_hist, sizeof(ll_counts));
  std::memcpy(d_counts, d_hist, sizeof(d_counts));
  ll_counts[256] = 1;
  KolvexSmoothCountsForRuns(ll_counts, KOLVEX_LL_SYMBOLS);
  KolvexSmoothCountsForRuns(d_counts, KOLVEX_D_SYMBOLS);
  KolvexCodeLengthsFromCounts(ll_counts, KOLVEX_LL_SYMBOLS, 15, ll_lengths);
  KolvexCodeLengthsFromCounts(d_counts, KOLVEX_D_SYMBOLS, 15, d_lengths);
  KolvexEnsureTwoDistanceCodes(d_lengths);
}

// Symbol bits of a span from its counts: the same integer sum as symbol by
// symbol.
size_t SymbolBitsFromHistogram(const unsigned* ll_lengths, const unsigned* d_lengths,
                               const size_t* ll_counts, const size_t* d_counts) {
  size_t result = 0;
  for (int i = 0; i < 256; ++i) result += ll_lengths[i] * ll_counts[i];
  for (int i = 257; i < 286; ++i) {
    result += (ll_lengths[i] + static_cast<size_t>(KolvexLengthCodeExtraCount(i))) * ll_counts[i];
  }
  for (int i = 0; i < 30; ++i) {
    result += (d_lengths[i] + static_cast<size_t>(KolvexDistCodeExtraCount(i))) * d_counts[i];
  }
  return result + ll_lengths[256];
}

}  // namespace

void KolvexBlockCodeLengths(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                            unsigned* ll_lengths, unsigned* d_lengths) {
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  CodeLengthsFromHistogram(ll_counts, d_counts, ll_lengths, d_lengths);
}

// Evens out neighbouring counts so the code lengths come out in runs that the
// header codes cheaply; the small loss in symbol bits is usually more than
// repaid. Runs that are already long are kept as they are, and trailing
// zeros are never touched (they decide HLIT and HDIST).
void KolvexSmoothCountsForRuns(size_t* counts, size_t n) {
  size_t length = n;
  while (length > 0 && counts[length - 1] == 0) --length;
  if (length == 0) return;

  unsigned char stack_marks[KOLVEX_LL_SYMBOLS];
  KolvexVector<unsigned char> heap_marks;
  unsigned char* in_long_run = stack_marks;
  if (length > KOLVEX_LL_SYMBOLS) {
    heap_marks.resize(length);
    in_long_run = heap_marks.data();
  }
  for (size_t i = 0; i < length; ++i) in_long_run[i] = 0;

  size_t value = counts[0];
  size_t run = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && counts[i] == value) {
      ++run;
      continue;
    }
    if ((value == 0 && run >= kLongZeroRun) || (value != 0 && run >= kLongValueRun)) {
      for (size_t k = i - run; k < i; ++k) in_long_run[k] = 1;
    }
    run = 1;
    if (i < length) value = counts[i];
  }

  size_t stride = 0;
  size_t sum = 0;
  size_t limit = counts[0];
  for (size_t i = 0; i <= length; ++i) {
    bool ends = i == length || in_long_run[i] ||
                (counts[i] > limit ? counts[i] - limit : limit - counts[i]) >= kStrideTolerance;
    if (ends) {
      if (stride >= 4 || (stride == 3 && sum == 0)) {
        size_t v = 0;
        if (sum != 0) {
          v = (sum + stride / 2) / stride;
          if (v < 1) v = 1;
        }
        for (size_t k = i - stride; k < i; ++k) counts[k] = v;
      }
      stride = 0;
      sum = 0;
      if (i + 3 < length) {
        limit = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
      } else if (i < length) {
        limit = counts[i];
      } else {
        limit = 0;
      }
    }
    ++stride;
    if (i < length) sum += counts[i];
  }
}

// Inflaters reject or mishandle a distance code with fewer than two codes, so
// a block without matches, or with a single distance symbol, gets a second one.
void KolvexEnsureTwoDistanceCodes(unsigned* d_lengths) {
  int used = 0;
  for (int i = 0; i < 30; ++i) {
    if (d_lengths[i]) ++used;
  }
  if (used >= 2) return;
  if (used == 0) {
    d_lengths[0] = 1;
    d_lengths[1] = 1;
  } else if (d_lengths[0] == 0) {
    d_lengths[0] = 1;
  } else {
    d_lengths[1] = 1;
  }
}

size_t KolvexDynamicHeaderBits(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                               int with_17, int with_18) {
  size_t cl_counts[19];
  unsigned hlit, hdist;
  CountCodeLengthSymbols(ll_lengths, d_lengths, with_16, with_17, with_18, cl_counts, &hlit,
                         &hdist, nullptr);
  return HeaderBitsFromCounts(cl_counts);
}

// Tries all eight combinations of the run codes 16, 17 and 18; only a
// strictly smaller header replaces the best, so ties keep the lowest number.
// The size depends on the symbol counts alone, and combinations often count
// the same (17 and 18 change nothing without runs of zeros), so those are
// sized once.
size_t KolvexBestDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                               int* combination) {
  size_t best = 0;
  int best_combination = 0;
  size_t counts[8][19];
  size_t sizes[8];
  LengthRun runs[286 + 30];
  unsigned hlit, hdist;
  const size_t nruns = HeaderLengthRuns(ll_lengths, d_lengths, runs, &hlit, &hdist);
  for (int i = 0; i < 8; ++i) {
    CountRunSymbols(runs, nruns, i & 1, i & 2, i & 4, counts[i], nullptr);
    int same = 0;
    while (same < i && !std::equal(counts[i], counts[i] + 19, counts[same])) ++same;
    sizes[i] = same < i ? sizes[same] : HeaderBitsFromCounts(counts[i]);
    size_t bits = sizes[i];
    if (i == 0 || bits < best) {
      best = bits;
      best_combination = i;
    }
  }
  *combination = best_combination;
  return best;
}

void KolvexWriteDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                              int with_17, int with_18, unsigned char* bp, unsigned char** out,
                              size_t* outsize) {
  size_t cl_counts[19];
  unsigned cl_lengths[19];
  unsigned cl_codes[19];
  unsigned hlit, hdist, hclen;
  RleRecorder rec;
  RunLengthCodeLengths(ll_lengths, d_lengths, with_16, with_17, with_18, cl_counts, cl_lengths,
                       &hlit, &hdist, &hclen, &rec);
  KolvexCanonicalCodes(cl_lengths, 19, 7, cl_codes);

  KolvexPutBits(hlit, 5, bp, out, outsize);
  KolvexPutBits(hdist, 5, bp, out, outsize);
  KolvexPutBits(hclen, 4, bp, out, outsize);
  for (unsigned i = 0; i < hclen + 4; ++i) {
    KolvexPutBits(cl_lengths[kClOrder[i]], 3, bp, out, outsize);
  }

  for (size_t i = 0; i < rec.size; ++i) {
    unsigned sym = rec.symbols[i];
    KolvexPutCode(cl_codes[sym], cl_lengths[sym], bp, out, outsize);
    if (sym == 16) KolvexPutBits(rec.extra[i], 2, bp, out, outsize);
    if (sym == 17) KolvexPutBits(rec.extra[i], 3, bp, out, outsize);
    if (sym == 18) KolvexPutBits(rec.extra[i], 7, bp, out, outsize);
  }
}

// ---- Block cost and block output ----

size_t KolvexSymbolBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                        const KolvexSymbolStore* lz77, size_t lstart, size_t lend) {
  size_t result = 0;
  if (lstart + KOLVEX_HISTOGRAM_DIRECT_LIMIT > lend) {
    for (size_t i = lstart; i < lend; ++i) {
      KOLVEX_ASSERT(i < lz77->size);
      KOLVEX_ASSERT(lz77->litlens[i] < 259);
      if (lz77->dists[i] == 0) {
        result += ll_lengths[lz77->litlens[i]];
      } else {
        int ll_symbol = KolvexLengthCode(lz77->litlens[i]);
        int d_symbol = KolvexDistCode(lz77->dists[i]);
        result += ll_lengths[ll_symbol];
        result += static_cast<size_t>(KolvexLengthCodeExtraCount(ll_symbol));
        result += d_lengths[d_symbol];
        result += static_cast<size_t>(KolvexDistCodeExtraCount(d_symbol));
      }
    }
  } else {
    size_t ll_counts[KOLVEX_LL_SYMBOLS];
    size_t d_counts[KOLVEX_D_SYMBOLS];
    KolvexStoreHistogram(lz77, lstart, lend, ll_counts, d_counts);
    return SymbolBitsFromHistogram(ll_lengths, d_lengths, ll_counts, d_counts);
  }
  result += ll_lengths[256];
  return result;
}

double KolvexStoredBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  if (lstart == lend) return 0;
  size_t begin, end;
  KolvexStoreByteRange(store, lstart, lend, &begin, &end);
  size_t length = end - begin;
  size_t blocks = (length + KOLVEX_STORED_BLOCK_MAX - 1) / KOLVEX_STORED_BLOCK_MAX;
  return static_cast<double>(8 * (length + 5 * blocks));
}

double KolvexFixedBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  KolvexFixedCodeLengths(ll_lengths, d_lengths);
  return static_cast<double>(3 + KolvexSymbolBits(ll_lengths, d_lengths, store, lstart, lend));
}

double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  // One histogram serves the code lengths and the symbol bits.
  size_t ll_counts[KOLVEX_LL_SYMBOLS];
  size_t d_counts[KOLVEX_D_SYMBOLS];
  KolvexStoreHistogram(store, lstart, lend, ll_counts, d_counts);
  CodeLengthsFromHistogram(ll_counts, d_counts, ll_lengths, d_lengths);
  int combination;
  size_t header = KolvexBestDynamicHeader(ll_lengths, d_lengths, &combination);
  return static_cast<double>(
      header + SymbolBitsFromHistogram(ll_lengths, d_lengths, ll_counts, d_counts) + 3);
}

double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend) {
  double best = KolvexStoredBits(store, lstart, lend);
  if (store->size <= kFixedPricingMaxStore) {
    double fixed = KolvexFixedBlockBits(store, lstart, lend);
    if (fixed < best) best = fixed;
  }
  double dynamic = KolvexDynamicBlockBits(store, lstart, lend);
  if (dynamic < best) best = dynamic;
  return best;
}

// The histogram of [0, n) that the range functions take is the store's prefix
// histogram at n - 1 from KOLVEX_HISTOGRAM_DIRECT_LIMIT entries on, so the
// range functions serve here.
double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, int btype) {
  if (btype == 0) return KolvexStoredBits(store, 0, n);
  if (btype == 1) return KolvexFixedBlockBits(store, 0, n);
  KOLVEX_ASSERT(btype == 2);
  return KolvexDynamicBlockBits(store, 0, n);
}

namespace {

// The symbol loop's writer: bits gather in a word and go to the stream 32 at
// a time, since a call per field would cost more than the rest of the loop.
class GatheredBits {
 public:
  GatheredBits(unsigned char* bp, unsigned char** out, size_t* outsize)
      : bp_(bp), out_(out), outsize_(outsize) {}
  // value's n low bits, n at most 32, least significant first.
  void Put(unsigned value, unsigned n) {
    gathered_ |= static_cast<uint64_t>(value & ((uint64_t{1} << n) - 1)) << count_;
    count_ += n;
    if (count_ >= 32) {
      KolvexPutBits(static_cast<unsigned>(gathered_), 32, bp_, out_, outsize_);
      gathered_ >>= 32;
      count_ -= 32;
    }
  }
  void Flush() {
    KolvexPutBits(static_cast<unsigned>(gathered_), count_, bp_, out_, outsize_);
    gathered_ = 0;
    count_ = 0;
  }

 private:
  unsigned char* bp_;
  unsigned char** out_;
  size_t* outsize_;
  uint64_t gathered_ = 0;
  unsigned count_ = 0;
};

}  // namespace

void KolvexReportBlockSpan(const KolvexSettings* settings, const KolvexBlockSpan& span,
                           size_t shift, std::string* report) {
  if (!settings->verbose) return;
  // Bytes started between two bit positions.
  auto bytes = [shift](size_t from, size_t to) {
    return static_cast<int>((to + shift + 7) / 8 - (from + shift + 7) / 8);
  };
  if (span.dynamic) {
    KolvexReport(report, "treesize: %d\n", bytes(span.header_begin, span.data_begin));
  }
  const int compressed = bytes(span.data_begin, span.data_end);
  KolvexReport(report, "compressed block size: %d (%dk) (unc: %d)\n", compressed,
               compressed / 1024, static_cast<int>(span.uncompressed));
}

void KolvexWriteLZ77Block(const KolvexSettings* settings, int btype, int final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          unsigned char* bp, unsigned char** out, size_t* outsize,
                          std::string* report, KolvexBlockSpan* span) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  if (btype == 1) {
    KolvexFixedCodeLengths(ll_lengths, d_lengths);
  } else {
    KOLVEX_ASSERT(btype == 2);
    KolvexBlockCodeLengths(store, lstart, lend, ll_lengths, d_lengths);
  }
  KolvexWriteLZ77BlockWith(settings, btype, final, ll_lengths, d_lengths, store, lstart, lend,
                           bp, out, outsize, report, span);
}

void KolvexWriteLZ77BlockWith(const KolvexSettings* settings, int btype, int final,
                              const unsigned* ll_lengths, const unsigned* d_lengths,
                              const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              unsigned char* bp, unsigned char** out, size_t* outsize,
                              std::string* report, KolvexBlockSpan* span) {
  unsigned ll_codes[KOLVEX_LL_SYMBOLS];
  unsigned d_codes[KOLVEX_D_SYMBOLS];
  KolvexBlockSpan own;
  KolvexBlockSpan* at = span != nullptr ? span : &own;

  KolvexPutBit(final, bp, out, outsize);
  KolvexPutBit(btype & 1, bp, out, outsize);
  KolvexPutBit((btype & 2) >> 1, bp, out, outsize);

  at->dynamic = btype == 2;
  at->header_begin = KolvexBitsWritten(*bp, *outsize);
  if (btype == 2) {
    int combination;
    KolvexBestDynamicHeader(ll_lengths, d_lengths, &combination);
    KolvexWriteDynamicHeader(ll_lengths, d_lengths, combination & 1, combination & 2,
                             combination & 4, bp, out, outsize);
  }
  at->data_begin = KolvexBitsWritten(*bp, *outsize);

  KolvexCanonicalCodes(ll_lengths, KOLVEX_LL_SYMBOLS, 15, ll_codes);
  KolvexCanonicalCodes(d_lengths, KOLVEX_D_SYMBOLS, 15, d_codes);
  // Reversed once here rather than for every symbol.
  for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) ll_codes[i] = Reversed(ll_codes[i], ll_lengths[i]);
  for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) d_codes[i] = Reversed(d_codes[i], d_lengths[i]);

  size_t uncompressed = 0;
  GatheredBits bits(bp, out, outsize);
  for (size_t i = lstart; i < lend; ++i) {
    unsigned dist = store->dists[i];
    unsigned litlen = store->litlens[i];
    if (dist == 0) {
      KOLVEX_ASSERT(litlen < 256);
      KOLVEX_ASSERT(ll_lengths[litlen] > 0);
      bits.Put(ll_codes[litlen], ll_lengths[litlen]);
      ++uncompressed;
    } else {
      KOLVEX_ASSERT(litlen >= 3 && litlen <= 288);
      int lls = KolvexLengthCode(static_cast<int>(litlen));
      int ds = KolvexDistCode(static_cast<int>(dist));
      KOLVEX_ASSERT(ll_lengths[lls] > 0);
      KOLVEX_ASSERT(d_lengths[ds] > 0);
      bits.Put(ll_codes[lls], ll_lengths[lls]);
      bits.Put(static_cast<unsigned>(KolvexLengthExtraValue(static_cast<int>(litlen))),
               static_cast<unsigned>(KolvexLengthExtraCount(static_cast<int>(litlen))));
      bits.Put(d_codes[ds], d_lengths[ds]);
      bits.Put(static_cast<unsigned>(KolvexDistExtraValue(static_cast<int>(dist))),
               static_cast<unsigned>(KolvexDistExtraCount(static_cast<int>(dist))));
      uncompressed += litlen;
    }
  }
  bits.Put(ll_codes[256], ll_lengths[256]);
  bits.Flush();

  at->data_end = KolvexBitsWritten(*bp, *outsize);
  at->uncompressed = uncompressed;
  if (span == nullptr) KolvexReportBlockSpan(settings, own, 0, report);
}
