// Bit writer, stored blocks, dynamic block header, block cost and block
// output.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "match/lz77.h"

// ---- Bit writer and fixed code ----
// bp is the position 0..7 of the next bit in the last byte of *out.
void KolvexPutBit(int bit, unsigned char* bp, unsigned char** out, size_t* outsize);
// value's n low bits, least significant first.
void KolvexPutBits(unsigned value, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize);
// a Huffman code of n bits, most significant first.
void KolvexPutCode(unsigned code, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize);
// The first nbits bits of src (bit 0 of src[0] first; the rest of its last
// byte 0), as KolvexPutBit would put them one by one.
void KolvexPutBitsOf(const unsigned char* src, size_t nbits, unsigned char* bp,
                     unsigned char** out, size_t* outsize);
// Bits written to a buffer of outsize bytes whose next bit is at bp.
inline size_t KolvexBitsWritten(unsigned char bp, size_t outsize) {
  return bp == 0 ? outsize * 8 : (outsize - 1) * 8 + bp;
}
// Output written apart from the stream it is to join, in a C-heap buffer of
// its own that goes with it.
struct KolvexBitBuffer {
  KolvexBitBuffer() = default;
  KolvexBitBuffer(const KolvexBitBuffer&) = delete;
  KolvexBitBuffer& operator=(const KolvexBitBuffer&) = delete;
  ~KolvexBitBuffer() { std::free(data); }
  size_t bits() const { return KolvexBitsWritten(bp, size); }
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char bp = 0;
};
void KolvexFixedCodeLengths(unsigned* ll_lengths, unsigned* d_lengths);
void KolvexWriteStoredBlocks(int final, const unsigned char* in, size_t instart, size_t inend,
                             unsigned char* bp, unsigned char** out, size_t* outsize);

// ---- Dynamic block header and code-length choice ----
void KolvexBlockCodeLengths(const KolvexSymbolStore* store, size_t lstart, size_t lend,
                            unsigned* ll_lengths, unsigned* d_lengths);
void KolvexSmoothCountsForRuns(size_t* counts, size_t n);
void KolvexEnsureTwoDistanceCodes(unsigned* d_lengths);
size_t KolvexDynamicHeaderBits(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                               int with_17, int with_18);
// Returns the smallest header size; *combination gets its flags (bit 0 with_16,
// bit 1 with_17, bit 2 with_18).
size_t KolvexBestDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths,
                               int* combination);
void KolvexWriteDynamicHeader(const unsigned* ll_lengths, const unsigned* d_lengths, int with_16,
                              int with_17, int with_18, unsigned char* bp, unsigned char** out,
                              size_t* outsize);

// ---- Block cost and block output (all sizes in bits) ----
size_t KolvexSymbolBits(const unsigned* ll_lengths, const unsigned* d_lengths,
                        const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexStoredBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexFixedBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexDynamicBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
double KolvexAutoBlockBits(const KolvexSymbolStore* store, size_t lstart, size_t lend);
// Sum of block_bits(store, lstart, lend) over the blocks of store cut at the
// ascending store indexes points.
template <typename BlockBits>
double KolvexCutStoreBits(const KolvexSymbolStore* store, const KolvexVector<size_t>& points,
                          BlockBits block_bits) {
  double total = 0;
  for (size_t k = 0; k <= points.size(); ++k) {
    size_t lstart = k == 0 ? 0 : points[k - 1];
    size_t lend = k == points.size() ? store->size : points[k];
    total += block_bits(store, lstart, lend);
  }
  return total;
}
double KolvexBlockBits(const KolvexSymbolStore* store, size_t n, int btype);

// Where a written LZ77 block's code-length header and symbols lie, in bits
// from the start of its buffer. Its verbose lines count the bytes each of
// them starts, so they depend on the block's bit position within a byte.
struct KolvexBlockSpan {
  bool dynamic = false;
  size_t header_begin = 0;  // just after the three block header bits
  size_t data_begin = 0;
  size_t data_end = 0;
  size_t uncompressed = 0;
};
// The block's verbose lines as written shift bits further on (report as in
// util.h).
void KolvexReportBlockSpan(const KolvexSettings* settings, const KolvexBlockSpan& span,
                           size_t shift, std::string* report);

// report as in util.h. With span the block's lines are not reported but
// left to KolvexReportBlockSpan, for a block written before its place in
// the stream is known.
void KolvexWriteLZ77Block(const KolvexSettings* settings, int btype, int final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          unsigned char* bp, unsigned char** out, size_t* outsize,
                          std::string* report = nullptr, KolvexBlockSpan* span = nullptr);
// The same with the caller's code lengths (the fixed ones for btype 1).
void KolvexWriteLZ77BlockWith(const KolvexSettings* settings, int btype, int final,
                              const unsigned* ll_lengths, const unsigned* d_lengths,
                              const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              unsigned char* bp, unsigned char** out, size_t* outsize,
                              std::string* report = nullptr, KolvexBlockSpan* span = nullptr);
