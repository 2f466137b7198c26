// Block output: stored blocks, LZ77 blocks with the fixed or a dynamic code,
// and the verbose lines that tell where a block's parts lie.
#include "block/deflate.h"

#include <cstdint>
#include <string>

#include "base/util.h"
#include "block/tree.h"
#include "match/symbols.h"

// Turns byte ranges and symbol ranges into deflate blocks on a bit writer. Stored blocks are
// copied out in pieces that fit the length field. For coded blocks, KolvexWriteLZ77Block picks the
// code lengths and KolvexWriteLZ77BlockWith writes the block bits, the header if dynamic, the
// symbols and the end of block. The symbols pass through GatheredBits, which has to be flushed
// before the writer's position is read. Positions noted on the way fill a span, from which
// KolvexReportBlockSpan prints sizes.
void KolvexWriteStoredBlocks(bool final, const unsigned char* in, size_t instart, size_t inend,
                             KolvexBitWriter* out) {
  size_t pos = instart;
  // The body runs at least once, so empty input still yields a block, which can carry the final
  // bit.
  do {
    // 70000 bytes become blocks of 65535 and 4465, and just the second can be final.
    size_t size = inend - pos < KOLVEX_STORED_BLOCK_MAX ? inend - pos : KOLVEX_STORED_BLOCK_MAX;
    const bool blockfinal = final && pos + size >= inend;
    out->PutBit(blockfinal);
    out->PutBit(0);
    out->PutBit(0);
    out->AlignToByte();  // the rest of the byte is padding
    // LEN goes low byte first and is followed by its complement: size 5 is written as 05 00 FA FF.
    out->PutByte(size & 0xff);
    out->PutByte((size >> 8) & 0xff);
    out->PutByte(~size & 0xff);
    out->PutByte((~size >> 8) & 0xff);
    out->PutBytes(in + pos, size);
    pos += size;
  } while (pos < inend);
}

namespace {

// The symbol loop's writer: bits gather in a word and go to the stream 32 at
// a time, since a call per field would cost more than the rest of the loop.
class GatheredBits {
 public:
  explicit GatheredBits(KolvexBitWriter* out) : out_(out) {}
  // value's n low bits, n at most 32, least significant first.
  void Put(unsigned value, unsigned n) {
    // The mask is built in 64 bits because n may be 32, where a 32-bit shift would be undefined.
    // Fewer than 32 bits are held on entry, so at most 63 are held after adding.
    gathered_ |= static_cast<uint64_t>(value & ((uint64_t{1} << n) - 1)) << count_;
    count_ += n;
    if (count_ >= 32) {
      // With 30 bits held, a 7-bit field makes 37: 32 go out and 5 stay.
      out_->PutBits(static_cast<unsigned>(gathered_), 32);
      gathered_ >>= 32;
      count_ -= 32;
    }
  }
  // Needed after the last Put, as there is no destructor to write what is left. With nothing held
  // it writes nothing.
  void Flush() {
    out_->PutBits(static_cast<unsigned>(gathered_), count_);
    gathered_ = 0;
    count_ = 0;
  }

 private:
  KolvexBitWriter* out_;
  uint64_t gathered_ = 0;
  unsigned count_ = 0;
};

}  // namespace

void KolvexReportBlockSpan(const KolvexSettings* settings, const KolvexBlockSpan& span,
                           size_t shift, KolvexReportLines* report) {
  if (!settings->verbose) return;
  // Bytes started between two bit positions.
  auto bytes = [shift](size_t from, size_t to) {
    // shift moves both positions to where the block lies in the whole stream, since byte
    // boundaries depend on it. From bit 3 to bit 20 with shift 0 this is 27 / 8 - 10 / 8 = 2, for
    // bytes 1 and 2.
    return static_cast<int>((to + shift + 7) / 8 - (from + shift + 7) / 8);
  };
  if (span.dynamic) {
    KolvexReport(report, "treesize: %d\n", bytes(span.header_begin, span.data_begin));
  }
  const int compressed = bytes(span.data_begin, span.data_end);
  KolvexReport(report, "compressed block size: %d (%dk) (unc: %d)\n", compressed,
               compressed / 1024, static_cast<int>(span.uncompressed));
}

void KolvexWriteLZ77Block(const KolvexSettings* settings, KolvexBlockType type, bool final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          KolvexBitWriter* out, KolvexReportLines* report, KolvexBlockSpan* span) {
  unsigned ll_lengths[KOLVEX_LL_SYMBOLS];
  unsigned d_lengths[KOLVEX_D_SYMBOLS];
  if (type == KolvexBlockType::kFixed) {
    KolvexFixedCodeLengths(ll_lengths, d_lengths);
  } else {
    KOLVEX_ASSERT(type == KolvexBlockType::kDynamic);
    KolvexBlockCodeLengths(store, lstart, lend, ll_lengths, d_lengths);
  }
  KolvexWriteLZ77BlockWith(settings, type, final, ll_lengths, d_lengths, store, lstart, lend, out,
                           report, span);
}

void KolvexWriteLZ77BlockWith(const KolvexSettings* settings, KolvexBlockType type, bool final,
                              const unsigned* ll_lengths, const unsigned* d_lengths,
                              const KolvexSymbolStore* store, size_t lstart, size_t lend,
                              KolvexBitWriter* out, KolvexReportLines* report, KolvexBlockSpan* span) {
  unsigned ll_codes[KOLVEX_LL_SYMBOLS];
  unsigned d_codes[KOLVEX_D_SYMBOLS];
  KolvexBlockSpan own;
  // Without a span from the caller the block is measured in own and reported at the end; with one,
  // reporting is left to the caller.
  KolvexBlockSpan* at = span != nullptr ? span : &own;

  KOLVEX_ASSERT(type != KolvexBlockType::kStored);
  const unsigned btype = static_cast<unsigned>(type);
  out->PutBit(final);
  // The type goes low bit first, so dynamic, 2, is sent as 0 and then 1.
  out->PutBit(btype & 1);
  out->PutBit((btype & 2) >> 1);

  at->dynamic = type == KolvexBlockType::kDynamic;
  at->header_begin = out->bits();
  if (at->dynamic) {
    KolvexRunCodes codes;
    // The same choice that the estimate makes from the same lengths, so the header written has the
    // size that was priced.
    KolvexBestDynamicHeader(ll_lengths, d_lengths, &codes);
    KolvexWriteDynamicHeader(ll_lengths, d_lengths, codes, out);
  }
  at->data_begin = out->bits();

  KolvexCanonicalCodes(ll_lengths, KOLVEX_LL_SYMBOLS, 15, ll_codes);
  KolvexCanonicalCodes(d_lengths, KOLVEX_D_SYMBOLS, 15, d_codes);
  // Reversed once here rather than for every symbol.
  for (int i = 0; i < KOLVEX_LL_SYMBOLS; ++i) ll_codes[i] = KolvexReversedCode(ll_codes[i], ll_lengths[i]);
  for (int i = 0; i < KOLVEX_D_SYMBOLS; ++i) d_codes[i] = KolvexReversedCode(d_codes[i], d_lengths[i]);

  size_t uncompressed = 0;
  // From here to Flush nothing else may write to out, or its bits would land ahead of those still
  // gathered.
  GatheredBits bits(out);
  for (size_t i = lstart; i < lend; ++i) {
    unsigned dist = store->dists[i];
    unsigned litlen = store->litlens[i];
    if (dist == 0) {
      KOLVEX_ASSERT(litlen < 256);
      // A symbol without a code would put out no bits and vanish from the stream, so the lengths
      // must cover all that the span uses.
      KOLVEX_ASSERT(ll_lengths[litlen] > 0);
      bits.Put(ll_codes[litlen], ll_lengths[litlen]);
      ++uncompressed;
    } else {
      KOLVEX_ASSERT(litlen >= 3 && litlen <= 288);
      int lls = KolvexLengthCode(static_cast<int>(litlen));
      int ds = KolvexDistCode(static_cast<int>(dist));
      KOLVEX_ASSERT(ll_lengths[lls] > 0);
      KOLVEX_ASSERT(d_lengths[ds] > 0);
      // The format fixes this order: length code, its extra bits, distance code, its extra bits.
      // Extra bits are plain values and are not reversed; length 14 is symbol 266 with the 1-bit
      // value 1.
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

  // Read after Flush, as the writer does not count gathered bits.
  at->data_end = out->bits();
  at->uncompressed = uncompressed;
  if (span == nullptr) KolvexReportBlockSpan(settings, own, 0, report);
}
