// Block output: stored blocks and LZ77 blocks. Their cost is in
// block/block_cost.h, the dynamic header in block/dynamic_header.h.
#pragma once

#include <cstddef>
#include <string>

#include "base/settings.h"
#include "block/bit_writer.h"
#include "block/block_cost.h"
#include "block/dynamic_header.h"
#include "match/lz77.h"

// As many stored blocks as in[instart, inend) needs (one when empty), the
// last of them final when final is.
void KolvexWriteStoredBlocks(bool final, const unsigned char* in, size_t instart, size_t inend,
                             KolvexBitWriter* out);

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
                           size_t shift, KolvexReportLines* report);

// report as in util.h. With span the block's lines are not reported but
// left to KolvexReportBlockSpan, for a block written before its place in
// the stream is known.
void KolvexWriteLZ77Block(const KolvexSettings* settings, KolvexBlockType type, bool final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          KolvexBitWriter* out, KolvexReportLines* report = nullptr,
                          KolvexBlockSpan* span = nullptr);
// The same with the caller's code lengths (the fixed ones for a fixed block).
void KolvexWriteLZ77BlockWith(const KolvexSettings* settings, KolvexBlockType type, bool final,
                              const unsigned* ll_lengths, const unsigned* d_lengths,
                              const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              KolvexBitWriter* out, KolvexReportLines* report = nullptr,
                              KolvexBlockSpan* span = nullptr);
