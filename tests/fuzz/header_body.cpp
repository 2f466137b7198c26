#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "block/deflate.h"
#include "fuzz_bodies.h"
#include "block/packagemerge.h"
#include "block/tree.h"
#include "base/util.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dynamic header failed: %s\n", what);
  std::abort();
}

// Reads a DEFLATE bit stream the way an inflater does, independently of the
// writer: values least significant bit first, Huffman codes bit by bit.
struct BitReader {
  const unsigned char* data;
  size_t size;
  size_t bit = 0;
  unsigned Bits(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= size) Fail("header reads past its end");
      v |= ((data[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    return v;
  }
};

// Decodes one symbol of the canonical code with these lengths (at most 7).
int DecodeSymbol(BitReader* r, const unsigned* lengths, int n) {
  int count[8] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  int code = 0, first = 0;
  for (int len = 1; len <= 7; ++len) {
    code |= static_cast<int>(r->Bits(1));
    if (code - first < count[len]) {
      // The code's rank among those of its length, in symbol order.
      int k = code - first;
      for (int s = 0; s < n; ++s) {
        if (lengths[s] == static_cast<unsigned>(len) && k-- == 0) return s;
      }
    }
    first = (first + count[len]) << 1;
    code <<= 1;
  }
  Fail("undecodable code-length symbol");
}

constexpr int kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Reads the header back into 288 + 32 lengths.
void ReadHeader(BitReader* r, unsigned* ll, unsigned* d) {
  const unsigned hlit = r->Bits(5) + 257, hdist = r->Bits(5) + 1, hclen = r->Bits(4) + 4;
  if (hlit > 286 || hdist > 30) Fail("HLIT or HDIST out of range");
  unsigned cl[19] = {};
  for (unsigned i = 0; i < hclen; ++i) cl[kClOrder[i]] = r->Bits(3);
  unsigned all[288 + 32] = {};
  unsigned got = 0;
  while (got < hlit + hdist) {
    const int sym = DecodeSymbol(r, cl, 19);
    unsigned value = 0, repeat = 1;
    if (sym < 16) {
      value = static_cast<unsigned>(sym);
    } else if (sym == 16) {
      if (got == 0) Fail("repeat without a previous length");
      value = all[got - 1];
      repeat = 3 + r->Bits(2);
    } else if (sym == 17) {
      repeat = 3 + r->Bits(3);
    } else {
      repeat = 11 + r->Bits(7);
    }
    if (got + repeat > hlit + hdist) Fail("run past the last length");
    for (unsigned k = 0; k < repeat; ++k) all[got++] = value;
  }
  for (unsigned i = 0; i < 288; ++i) ll[i] = i < hlit ? all[i] : 0;
  for (unsigned i = 0; i < 32; ++i) d[i] = i < hdist ? all[hlit + i] : 0;
}

// True when the lengths form a complete code, a lone one-bit code or no code;
// only such codes are accepted by zlib.
bool InflaterAccepts(const unsigned* lengths, int n, bool allow_empty) {
  uint64_t kraft = 0;
  int used = 0, longest = 0;
  for (int i = 0; i < n; ++i) {
    if (!lengths[i]) continue;
    kraft += uint64_t{1} << (15 - lengths[i]);
    ++used;
    if (static_cast<int>(lengths[i]) > longest) longest = static_cast<int>(lengths[i]);
  }
  if (used == 0) return allow_empty;
  return kraft == (uint64_t{1} << 15) || (used == 1 && longest == 1);
}

}  // namespace

void KolvexFuzzDynamicHeader(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int mode = data[0];
  ++data;
  --size;
  unsigned ll[KOLVEX_LL_SYMBOLS] = {}, d[KOLVEX_D_SYMBOLS] = {};
  if (mode & 1) {
    // Lengths as blocks get them: optimal codes for drawn counts.
    size_t llc[KOLVEX_LL_SYMBOLS] = {}, dc[KOLVEX_D_SYMBOLS] = {};
    for (int i = 0; i < 286 + 30 && i < static_cast<int>(size); ++i) {
      const size_t c = data[i] < 64 ? 0 : data[i] - 63u;
      if (i < 286) llc[i] = c; else dc[i - 286] = c;
    }
    llc[256] = 1;
    if (mode & 2) {
      KolvexSmoothCountsForRuns(llc, KOLVEX_LL_SYMBOLS);
      KolvexSmoothCountsForRuns(dc, KOLVEX_D_SYMBOLS);
    }
    KolvexCodeLengthsFromCounts(llc, KOLVEX_LL_SYMBOLS, 15, ll);
    KolvexCodeLengthsFromCounts(dc, KOLVEX_D_SYMBOLS, 15, d);
    if (mode & 4) KolvexEnsureTwoDistanceCodes(d);
  } else {
    // Any lengths at all, in runs, so that every run code and its limits
    // come up: each pair of bytes is a length and a run.
    int pos = 0;
    for (size_t i = 0; i + 1 < size && pos < 286 + 30; i += 2) {
      const unsigned value = data[i] % 16;
      for (int k = 0; k <= data[i + 1] % 160 && pos < 286 + 30; ++k, ++pos) {
        if (pos < 286) ll[pos] = value; else d[pos - 286] = value;
      }
    }
  }

  KolvexRunCodes best_codes;
  const size_t best = KolvexBestDynamicHeader(ll, d, &best_codes);
  const int best_combination = best_codes.number();
  for (int c = 0; c < 8; ++c) {
    const size_t bits = KolvexDynamicHeaderBits(ll, d, KolvexRunCodes::Numbered(c));
    if (bits < best || (bits == best && c < best_combination)) Fail("best header is not the least");

    KolvexBitWriter writer;
    writer.PutBits(5, 3);  // final dynamic block
    KolvexWriteDynamicHeader(ll, d, KolvexRunCodes::Numbered(c), &writer);
    const size_t written = writer.bits() - 3;
    if (written != bits) Fail("header size differs from its estimate");

    BitReader r{writer.data(), writer.size(), 3};
    unsigned ll2[288], d2[32];
    ReadHeader(&r, ll2, d2);
    if (r.bit != written + 3) Fail("header ends elsewhere than written");
    for (int i = 0; i < 288; ++i) {
      if (ll2[i] != ll[i]) Fail("literal/length code lengths differ");
    }
    for (int i = 0; i < 32; ++i) {
      if (d2[i] != d[i]) Fail("distance code lengths differ");
    }

    // With codes an inflater takes, end the block and let zlib read it.
    if (ll[256] && InflaterAccepts(ll, 286, false) && InflaterAccepts(d, 30, true)) {
      unsigned codes[KOLVEX_LL_SYMBOLS];
      KolvexCanonicalCodes(ll, KOLVEX_LL_SYMBOLS, 15, codes);
      writer.PutCode(codes[256], ll[256]);
      z_stream zs{};
      if (inflateInit2(&zs, -15) != Z_OK) Fail("inflateInit2");
      unsigned char sink[1];
      zs.next_in = const_cast<unsigned char*>(writer.data());
      zs.avail_in = static_cast<uInt>(writer.size());
      zs.next_out = sink;
      zs.avail_out = sizeof(sink);
      if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != 0) {
        Fail("zlib rejects the header");
      }
      inflateEnd(&zs);
    }
  }
}
