// Chunk-level helpers on PNG file bytes. None of them reads outside the
// buffer it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lodepng.h"
#include "base/status.h"

// The codec's error numbers are how the PNG helpers that wrap it tell why
// they failed, together with the animation faults (png/apng_frames.h) and
// these. LodePNG's code for a failed allocation, which is running out of
// memory:
constexpr unsigned KOLVEX_PNG_OUT_OF_MEMORY_ERROR = 83;
// The input's own filter types, or its structure as an animation, cannot be
// used (a code LodePNG never fails with).
constexpr unsigned KOLVEX_PNG_UNUSABLE_INPUT = 1;

// Such a number as a status: 0 ok, 83 out of memory, any other kPngInput
// with the number as its detail.
KolvexStatus KolvexPNGCodecStatus(unsigned codec_error);

// Bytes the image data of a file with this header inflates to: the filtered
// scanlines of the image (of all seven passes when interlaced).
uint64_t KolvexPNGImageDataSize(unsigned w, unsigned h, const LodePNGColorMode& color,
                                bool interlaced);

/*
Bounds what decoding one file inflates, so that a small file cannot cost
gigabytes: its image data stops once it passes what the header's dimensions
need, with the codec's own error for a size mismatch (91). Text chunks are
read only with read_text, for a file whose text chunks are kept (a copy must
be as sound as the codec asks); a compressed one that passes
KOLVEX_PNG_MAX_TEXT bytes then fails as an allocation would (83). Otherwise
they are not read at all: the pixels do not depend on them, so a dropped
one is never inflated. Streams within the bounds are inflated by the codec
as always. The object must outlive the decodes of the states it is applied
to.
*/
class KolvexPNGInflateLimit {
 public:
  explicit KolvexPNGInflateLimit(const std::vector<unsigned char>& png, bool read_text = false);
  void Apply(lodepng::State* state) const;
  // The check on its own, for a stream of image data (91) or text (83); 0
  // when the stream stays within its bound or is left to the codec.
  unsigned Check(const unsigned char* in, size_t insize, bool image_data) const;

 private:
  static unsigned Inflate(unsigned char** out, size_t* outsize, const unsigned char* in,
                          size_t insize, const LodePNGDecompressSettings* settings);
  const unsigned char* begin_;
  const unsigned char* end_;
  bool read_text_;
  uint64_t image_data_ = UINT64_MAX;
};

// Most bytes a kept compressed text chunk may inflate to: libpng's default
// limit on a chunk's decompressed size.
constexpr uint64_t KOLVEX_PNG_MAX_TEXT = 8000000;

// Whether a list of chunk names to keep holds a text chunk type.
bool KolvexPNGKeepsText(const std::vector<std::string>& keepchunks);

// Half the physical memory: the default memory ceiling.
uint64_t KolvexPNGDefaultMemoryLimit();

// About the most memory optimizing this file takes, from its header alone:
// two copies of the image at 8-bit RGBA (16-bit unless lossy_8bit reduces
// it) and three in its own colour mode cover the decode, the trial encodes
// and the check (measured peaks were within a few percent). 0 when the
// header cannot be read (the decoder then reports why).
uint64_t KolvexPNGMemoryEstimate(const std::vector<unsigned char>& png, bool lossy_8bit);

// Filter type byte of each image row (one per row of the image, also for
// interlaced files). Returns 0 on success, else a LodePNG error code.
unsigned KolvexPNGFilterTypes(std::vector<unsigned char>& filter_types,
                              const std::vector<unsigned char>& png);

// Chunks of a PNG file by location: 0 after IHDR, 1 after PLTE, 2 after the
// first IDAT, up to the first IEND; IHDR, PLTE, IDAT and IEND themselves are
// not listed.
void KolvexPNGReadChunks(std::vector<std::string> names[3],
                         std::vector<std::vector<unsigned char>> chunks[3],
                         const std::vector<unsigned char>& png);

// Inserts whole chunks before the first PLTE (or IDAT), before the first
// IDAT and before IEND. Leaves png unchanged when its structure is malformed.
unsigned KolvexPNGInsertChunks(std::vector<unsigned char>& png,
                               const std::vector<std::vector<unsigned char>> chunks[3]);

// Checks every chunk CRC; returns 0, or LodePNG's CRC error code 57.
unsigned KolvexPNGVerifyChunkCrcs(const std::vector<unsigned char>& png);

// Catches, before LodePNG sees the bytes, what this LodePNG release gets
// wrong: an IHDR colour type outside its enumeration (which it loads before
// checking; undefined behaviour) and chunk CRCs it skips. Returns the code
// LodePNG itself gives for the first fault, or 0.
unsigned KolvexPNGCheckBeforeDecode(const std::vector<unsigned char>& png);

// True when an acTL chunk comes before the first IDAT (an animated PNG).
bool KolvexPNGIsAnimated(const std::vector<unsigned char>& png);

// "Decoding error" for KOLVEX_PNG_UNUSABLE_INPUT, else "Decoding error N:
// text", with its newline.
std::string KolvexPNGDecodeErrorText(unsigned error);

// What the lossy options allow for a file of this bit depth. The optimizer
// encodes by it and the verifier checks by it, so the two cannot drift apart.
struct KolvexPNGLossRule {
  bool keep_16_bit;   // a 16-bit file is re-encoded at 16 bits
  bool clear_hidden;  // fully transparent pixels may change colour
};
inline KolvexPNGLossRule KolvexPNGLossRuleFor(unsigned file_bitdepth, bool lossy_transparent,
                                              bool lossy_8bit) {
  KolvexPNGLossRule rule;
  rule.keep_16_bit = file_bitdepth == 16 && !lossy_8bit;
  // Only 8-bit pixels get their hidden colours cleared.
  rule.clear_hidden = lossy_transparent && !rule.keep_16_bit;
  return rule;
}

// The file with only its IHDR, PLTE, tRNS, IDAT and IEND chunks, up to IEND;
// empty when the chunk structure is malformed or there is no IEND.
std::vector<unsigned char> KolvexPNGEssentialChunksOnly(const std::vector<unsigned char>& png);
