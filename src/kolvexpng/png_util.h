// Chunk-level helpers on PNG file bytes. None of them reads outside the
// buffer it is given.
#pragma once

#include <string>
#include <vector>

namespace kolvexpng {

// Filter type byte of each image row (one per row of the image, also for
// interlaced files). Returns 0 on success, else a LodePNG error code.
unsigned getFilterTypes(std::vector<unsigned char>& filterTypes,
                        const std::vector<unsigned char>& png);

// Chunks of a PNG file by location: 0 after IHDR, 1 after PLTE, 2 after the
// first IDAT; IHDR, PLTE, IDAT and IEND themselves are not listed.
void getChunks(std::vector<std::string> names[3],
               std::vector<std::vector<unsigned char>> chunks[3],
               const std::vector<unsigned char>& png);

// Inserts whole chunks before the first PLTE (or IDAT), before the first
// IDAT and before IEND. Leaves png unchanged when its structure is malformed.
unsigned insertChunks(std::vector<unsigned char>& png,
                      const std::vector<std::vector<unsigned char>> chunks[3]);

// Checks every chunk CRC; returns 0, or LodePNG's CRC error code 57.
unsigned VerifyChunkCrcs(const std::vector<unsigned char>& png);

// Catches, before LodePNG sees the bytes, what this LodePNG release gets
// wrong: an IHDR colour type outside its enumeration (which it loads before
// checking; undefined behaviour) and chunk CRCs it skips. Returns the code
// LodePNG itself gives for the first fault, or 0.
unsigned CheckBeforeDecode(const std::vector<unsigned char>& png);

// True when an acTL chunk comes before the first IDAT (an animated PNG).
bool IsAnimated(const std::vector<unsigned char>& png);

// "Decoding error" for code 1 (the input's filter types cannot be used),
// else "Decoding error N: text", on standard output.
void PrintDecodeError(unsigned error);
// The same line as text.
std::string DecodeErrorText(unsigned error);

// What the lossy options allow for a file of this bit depth. The optimizer
// encodes by it and the verifier checks by it, so the two cannot drift apart.
struct LossRule {
  bool keep_16_bit;   // a 16-bit file is re-encoded at 16 bits
  bool clear_hidden;  // fully transparent pixels may change colour
};
inline LossRule LossRuleFor(unsigned file_bitdepth, bool lossy_transparent, bool lossy_8bit) {
  LossRule rule;
  rule.keep_16_bit = file_bitdepth == 16 && !lossy_8bit;
  // Only 8-bit pixels get their hidden colours cleared.
  rule.clear_hidden = lossy_transparent && !rule.keep_16_bit;
  return rule;
}

// The file with only its IHDR, PLTE, tRNS, IDAT and IEND chunks, up to IEND;
// empty when the chunk structure is malformed or there is no IEND.
std::vector<unsigned char> EssentialChunksOnly(const std::vector<unsigned char>& png);

}  // namespace kolvexpng
