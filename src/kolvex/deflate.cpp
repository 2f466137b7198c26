/*
 * Appends DEFLATE data bit by bit to a growing byte buffer, filling each byte from its lowest bit.
 * The writers share the caller's out, outsize and bp: bp is the next free bit in the last byte,
 * and 0 means the next bit opens a new byte. Blocks written in turn form one stream only if the
 * same three are passed on.
 */
#include "deflate.h"

#include "util.h"

void KolvexPutBit(int bit, unsigned char* bp, unsigned char** out, size_t* outsize) {
  if (*bp == 0) KolvexAppend<unsigned char>(0, out, outsize);
  (*out)[*outsize - 1] |= static_cast<unsigned char>(bit << *bp);
  *bp = (*bp + 1) & 7;
}

void KolvexPutBits(unsigned value, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize) {
  for (unsigned i = 0; i < n; ++i) KolvexPutBit((value >> i) & 1, bp, out, outsize);
}

void KolvexPutCode(unsigned code, unsigned n, unsigned char* bp, unsigned char** out,
                   size_t* outsize) {
  // Huffman codes go out highest bit first, the reverse of KolvexPutBits: code 110 is written 1,
  // 1, 0.
  for (unsigned i = 0; i < n; ++i) KolvexPutBit((code >> (n - 1 - i)) & 1, bp, out, outsize);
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
    // With final set, 70000 bytes become a 65535-byte block without the flag, then 4465 with it.
    int blockfinal = final && pos + size >= inend;
    KolvexPutBit(blockfinal, bp, out, outsize);
    KolvexPutBit(0, bp, out, outsize);
    KolvexPutBit(0, bp, out, outsize);
    *bp = 0;  // the rest of the byte is padding
    KolvexAppend<unsigned char>(size & 0xff, out, outsize);
    KolvexAppend<unsigned char>((size >> 8) & 0xff, out, outsize);
    // NLEN, the ones' complement of LEN: size 5 gives 05 00 FA FF.
    KolvexAppend<unsigned char>(~size & 0xff, out, outsize);
    KolvexAppend<unsigned char>((~size >> 8) & 0xff, out, outsize);
    for (size_t i = 0; i < size; ++i) KolvexAppend<unsigned char>(in[pos + i], out, outsize);
    pos += size;
  } while (pos < inend);
}
