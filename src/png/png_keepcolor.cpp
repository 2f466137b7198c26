// --keepcolor: which chunks change how the image is shown, where they go and
// which colour types leave them valid.
#include "png/png_keepcolor.h"

#include <algorithm>
#include <cstdint>

#include "lodepng.h"
#include "png/png_util.h"

namespace {

// Offsets from the start of the file: 8 signature bytes, 4 of length, 4 of type, 4 of width and 4
// of height put the bit depth at 24 and the colour type at 25.
constexpr size_t kIhdrColorType = 25;
constexpr size_t kIhdrBitDepth = 24;

// Colour types whose sBIT chunks have the same layout: a palette's sBIT
// holds red, green and blue as a truecolour one does.
unsigned SameSbitLayout(unsigned colortype) {
  switch (colortype) {
    case 2:
    case 3: return (1u << 2) | (1u << 3);
    default: return 1u << colortype;
  }
}

}  // namespace

bool KolvexPNGIsColorChunk(const std::string& type) {
  static const char* const kTypes[] = {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT",
                                       "cICP", "mDCV", "cLLI", "eXIf"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Starts from every type and lets each iCCP or sBIT chunk narrow the mask, wherever it stands.
// Truecolour (2) with both leaves types 2 and 3; with alpha (6) just type 6 remains. A valid
// colortype itself stays allowed.
unsigned KolvexPNGColorTypesKeepingChunks(const std::vector<unsigned char>& png, unsigned colortype) {
  std::vector<std::string> names[3];
  std::vector<std::vector<unsigned char>> chunks[3];
  KolvexPNGReadChunks(names, chunks, png);
  const bool grey = colortype == 0 || colortype == 4;
  unsigned allowed = KOLVEX_PNG_ANY_COLOR_TYPE;
  for (const auto& list : names) {
    for (const std::string& name : list) {
      if (name == "iCCP") allowed &= grey ? (1u << 0) | (1u << 4) : (1u << 2) | (1u << 3) | (1u << 6);
      if (name == "sBIT") allowed &= SameSbitLayout(colortype);
    }
  }
  return allowed;
}

// Appends to lists without clearing them. A name in skip wins over both keepchunks and keepcolor.
void KolvexPNGSelectChunks(const std::vector<unsigned char>& png, const std::vector<std::string>& keepchunks,
                  bool keepcolor, const std::vector<std::string>& skip,
                  std::vector<std::vector<unsigned char>> lists[3]) {
  std::vector<std::string> names[3];
  std::vector<std::vector<unsigned char>> chunks[3];
  KolvexPNGReadChunks(names, chunks, png);
  for (int loc = 0; loc < 3; ++loc) {
    for (size_t i = 0; i < names[loc].size(); ++i) {
      const std::string& name = names[loc][i];
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      if (keepcolor && KolvexPNGIsColorChunk(name)) {
        // Decoders ignore these after PLTE or the image data, so there
        // they never changed the image shown; moved up they would.
        if (name == "eXIf" || loc == 0) lists[loc].push_back(chunks[loc][i]);
        // Colour chunks are settled here, so one that keepchunks also names is not copied a second
        // time.
        continue;
      }
      for (const std::string& wanted : keepchunks) {
        if (name == wanted) lists[loc].push_back(chunks[loc][i]);
      }
    }
  }
}

std::vector<unsigned char> KolvexPNGFitSignificantBits(const std::vector<unsigned char>& chunk,
                                              unsigned depth) {
  // A chunk has 12 bytes around its data: length, type and CRC.
  if (chunk.size() < 12 || !std::equal(chunk.begin() + 4, chunk.begin() + 8, "sBIT")) return chunk;
  std::vector<unsigned char> fitted = chunk;
  bool changed = false;
  // Stops before the four CRC bytes. A grey sBIT chunk is 13 bytes long, so just byte 8 is looked
  // at; a value of 8 there becomes 4 at depth 4.
  for (size_t i = 8; i + 4 < fitted.size(); ++i) {
    if (fitted[i] > depth) {
      fitted[i] = static_cast<unsigned char>(depth);
      changed = true;
    }
  }
  if (!changed) return chunk;
  // The CRC covers type and data but not the length field, hence 8 bytes fewer than the chunk, and
  // is stored high byte first.
  const unsigned crc = lodepng_crc32(fitted.data() + 4, fitted.size() - 8);
  for (int k = 0; k < 4; ++k) {
    fitted[fitted.size() - 4 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
  }
  return fitted;
}


void KolvexPNGKeepChunks(const std::vector<unsigned char>& origpng,
                         const std::vector<std::string>& keepchunks, bool keepcolor,
                         std::vector<unsigned char>* resultpng) {
  std::vector<std::vector<unsigned char>> lists[3];
  KolvexPNGSelectChunks(origpng, keepchunks, keepcolor, {}, lists);
  if (keepcolor && resultpng->size() > kIhdrColorType) {
    // Taken from the result, whose depth may be lower than the input's. Palette entries have 8-bit
    // samples however few bits an index takes.
    const unsigned depth =
        (*resultpng)[kIhdrColorType] == 3 ? 8 : (*resultpng)[kIhdrBitDepth];
    // With keepcolor an sBIT chunk can only be in the first list, so the others need no fitting.
    for (auto& chunk : lists[0]) chunk = KolvexPNGFitSignificantBits(chunk, depth);
  }
  KolvexPNGInsertChunks(*resultpng, lists);
}
