// Chunk-level helpers on PNG file bytes. Every read is checked against the
// buffer's end: these functions see damaged files too.
#include "png/png_util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "lodepng.h"
#include "png/apng_frames.h"

namespace {

constexpr size_t kSignatureSize = 8;
// A chunk needs its length, its type and at least one more byte before it
// is worth looking at; shorter tails end the walk quietly.
constexpr size_t kMinChunkTail = 9;
// Longer length fields are invalid, and their 32-bit extent would wrap.
constexpr uint32_t kMaxChunkLength = 0x7fffffffu;
// LodePNG's code for a chunk whose CRC does not match.
constexpr unsigned kCrcErrorCode = 57;
// LodePNG's code for image data that does not match the header's size.
constexpr unsigned kSizeMismatch = 91;

uint32_t ReadBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Chunk {
  size_t pos;       // offset of the length field
  uint32_t length;  // data bytes
  size_t extent;    // length + 12
  std::string type;
};

enum class WalkEnd { kEndOfData, kMalformed, kStopped };

// Walks the chunks from just after the signature, calling visit for each
// whole chunk until it returns false. A type that is not 4 characters, a
// length too large, or a chunk reaching past the end stops the walk as
// malformed; fewer than 9 remaining bytes end it normally.
template <typename Visit>
WalkEnd WalkChunks(const std::vector<unsigned char>& png, Visit visit) {
  const size_t size = png.size();
  size_t pos = kSignatureSize;
  while (pos < size && size - pos >= kMinChunkTail) {
    const unsigned char* p = png.data() + pos;
    Chunk chunk;
    chunk.pos = pos;
    chunk.length = ReadBE32(p);
    size_t typelen = 0;
    while (typelen < 4 && p[4 + typelen] != 0) ++typelen;
    chunk.type.assign(reinterpret_cast<const char*>(p + 4), typelen);
    if (typelen != 4) return WalkEnd::kMalformed;
    if (chunk.length > kMaxChunkLength) return WalkEnd::kMalformed;
    const uint32_t extent32 = chunk.length + 12u;
    if (extent32 == 0) return WalkEnd::kMalformed;  // would not advance
    chunk.extent = extent32;
    if (chunk.extent > size - pos) return WalkEnd::kMalformed;
    if (!visit(chunk)) return WalkEnd::kStopped;
    pos += chunk.extent;
  }
  return WalkEnd::kEndOfData;
}

bool HasSignature(const std::vector<unsigned char>& png) {
  static constexpr unsigned char kSignature[kSignatureSize] = {137, 80, 78, 71, 13, 10, 26, 10};
  return png.size() >= kSignatureSize && std::memcmp(png.data(), kSignature, kSignatureSize) == 0;
}

// Adam7 pass geometry.
constexpr unsigned kAdam7Ix[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr unsigned kAdam7Iy[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr unsigned kAdam7Dx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr unsigned kAdam7Dy[7] = {8, 8, 8, 4, 4, 2, 2};

// Bytes of one filtered scanline (filter byte included) of a row w pixels wide.
size_t Stride(uint64_t w, unsigned bpp) { return static_cast<size_t>((w * bpp + 7) / 8 + 1); }

}  // namespace

uint64_t KolvexPNGImageDataSize(unsigned w, unsigned h, const LodePNGColorMode& color,
                                bool interlaced) {
  const unsigned bpp = lodepng_get_bpp(&color);
  auto pass = [bpp](uint64_t pw, uint64_t ph) -> uint64_t {
    return pw == 0 || ph == 0 ? 0 : ph * Stride(pw, bpp);
  };
  if (!interlaced) return pass(w, h);
  uint64_t total = 0;
  for (int i = 0; i < 7; ++i) {
    total += pass((uint64_t{w} + kAdam7Dx[i] - kAdam7Ix[i] - 1) / kAdam7Dx[i],
                  (uint64_t{h} + kAdam7Dy[i] - kAdam7Iy[i] - 1) / kAdam7Dy[i]);
  }
  return total;
}

KolvexPNGInflateLimit::KolvexPNGInflateLimit(const std::vector<unsigned char>& png,
                                             bool read_text)
    : begin_(png.data()), end_(png.data() + png.size()), read_text_(read_text) {
  lodepng::State state;
  unsigned w = 0, h = 0;
  if (KolvexPNGCheckBeforeDecode(png) == 0 &&
      lodepng_inspect(&w, &h, &state, png.data(), png.size()) == 0) {
    image_data_ =
        KolvexPNGImageDataSize(w, h, state.info_png.color, state.info_png.interlace_method != 0);
  }
}

void KolvexPNGInflateLimit::Apply(lodepng::State* state) const {
  state->decoder.zlibsettings.custom_zlib = Inflate;
  state->decoder.zlibsettings.custom_context = this;
  state->decoder.read_text_chunks = read_text_ ? 1 : 0;
}

bool KolvexPNGKeepsText(const std::vector<std::string>& keepchunks) {
  for (const std::string& name : keepchunks) {
    if (name == "tEXt" || name == "zTXt" || name == "iTXt") return true;
  }
  return false;
}

/*
Counts what the stream inflates to with zlib, without keeping it, and stops
as soon as the count passes the bound. A stream zlib cannot read is left to
the codec, which then reports it with its own error.
*/
unsigned KolvexPNGInflateLimit::Check(const unsigned char* in, size_t insize,
                                      bool image_data) const {
  const uint64_t bound = image_data ? image_data_ : KOLVEX_PNG_MAX_TEXT;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return 0;
  unsigned char sink[65536];
  uint64_t total = 0;
  bool beyond = false;
  zs.next_in = const_cast<unsigned char*>(in);
  while (!beyond) {
    // zlib counts in 32-bit units; feed large inputs piecewise.
    if (zs.avail_in == 0) {
      const size_t left = insize - static_cast<size_t>(zs.next_in - in);
      if (left == 0) break;
      zs.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    }
    zs.next_out = sink;
    zs.avail_out = sizeof(sink);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    total += sizeof(sink) - zs.avail_out;
    beyond = total > bound;
    if (ret != Z_OK) break;
  }
  inflateEnd(&zs);
  if (!beyond) return 0;
  return image_data ? kSizeMismatch : KOLVEX_PNG_OUT_OF_MEMORY_ERROR;
}

// The codec's zlib hook: the check, then the codec's own inflater. Text
// chunks are inflated straight from the file's bytes, the image data from a
// buffer of its own, which tells the two apart.
unsigned KolvexPNGInflateLimit::Inflate(unsigned char** out, size_t* outsize,
                                        const unsigned char* in, size_t insize,
                                        const LodePNGDecompressSettings* settings) {
  const auto* limit = static_cast<const KolvexPNGInflateLimit*>(settings->custom_context);
  const bool text = in >= limit->begin_ && in < limit->end_;
  const unsigned error = limit->Check(in, insize, !text);
  if (error) return error;
  LodePNGDecompressSettings plain = *settings;
  plain.custom_zlib = nullptr;
  plain.custom_context = nullptr;
  return lodepng_zlib_decompress(out, outsize, in, insize, &plain);
}

uint64_t KolvexPNGMemoryEstimate(const std::vector<unsigned char>& png, bool lossy_8bit) {
  lodepng::State state;
  unsigned w = 0, h = 0;
  if (KolvexPNGCheckBeforeDecode(png) != 0 ||
      lodepng_inspect(&w, &h, &state, png.data(), png.size()) != 0) {
    return 0;
  }
  const uint64_t pixels = uint64_t{w} * h;
  const uint64_t rgba = pixels * (state.info_png.color.bitdepth == 16 && !lossy_8bit ? 8 : 4);
  const uint64_t own = (pixels * lodepng_get_bpp(&state.info_png.color) + 7) / 8;
  return 2 * rgba + 3 * own + 2 * png.size();
}

uint64_t KolvexPNGDefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return uint64_t(pages) * uint64_t(page_size) / 2;
}

/*
Reads the filter byte of every scanline from the decompressed IDAT data.
For an interlaced image, an even row takes the filter type of the matching
row of the sixth pass and an odd row that of the seventh: the passes that
cover each row's pixels most densely. A one-pixel-wide image has no sixth
pass; its even rows get type 0, so the list still has one entry per row.
*/
unsigned KolvexPNGFilterTypes(std::vector<unsigned char>& filter_types,
                              const std::vector<unsigned char>& png) {
  filter_types.clear();
  lodepng::State state;
  unsigned w = 0, h = 0;
  unsigned error = KolvexPNGCheckBeforeDecode(png);
  if (error) return error;
  error = lodepng_inspect(&w, &h, &state, png.data(), png.size());
  if (error) return error;

  std::vector<unsigned char> idat;
  WalkChunks(png, [&](const Chunk& c) {
    if (c.type == "IEND") return false;
    if (c.type == "IDAT") {
      const unsigned char* data = png.data() + c.pos + 8;
      idat.insert(idat.end(), data, data + c.length);
    }
    return true;
  });

  error = KolvexPNGInflateLimit(png).Check(idat.data(), idat.size(), true);
  if (error) return error;
  unsigned char* raw = nullptr;
  size_t rawsize = 0;
  LodePNGDecompressSettings zlib;
  lodepng_decompress_settings_init(&zlib);
  error = lodepng_zlib_decompress(&raw, &rawsize, idat.data(), idat.size(), &zlib);
  if (error) {
    std::free(raw);
    return error;
  }
  std::vector<unsigned char> data(raw, raw + rawsize);
  std::free(raw);

  const unsigned bpp = lodepng_get_bpp(&state.info_png.color);
  std::vector<unsigned char> types;
  if (state.info_png.interlace_method == 0) {
    const size_t stride = Stride(w, bpp);
    size_t pos = 0;
    for (unsigned y = 0; y < h; ++y) {
      if (pos >= data.size()) return kSizeMismatch;
      types.push_back(data[pos]);
      if (stride > data.size() - pos) pos = data.size();
      else pos += stride;
    }
  } else {
    // Offset, width and height of every pass in the decompressed data.
    size_t offset[8] = {0};
    uint64_t pw[7], ph[7];
    for (int i = 0; i < 7; ++i) {
      pw[i] = (uint64_t{w} + kAdam7Dx[i] - kAdam7Ix[i] - 1) / kAdam7Dx[i];
      ph[i] = (uint64_t{h} + kAdam7Dy[i] - kAdam7Iy[i] - 1) / kAdam7Dy[i];
      uint64_t bytes = (pw[i] == 0 || ph[i] == 0) ? 0 : ph[i] * Stride(pw[i], bpp);
      if (bytes > data.size() || offset[i] > data.size() - bytes) return kSizeMismatch;
      offset[i + 1] = offset[i] + static_cast<size_t>(bytes);
    }
    for (unsigned y = 0; y < h; ++y) {
      const int pass = (y % 2 == 0) ? 5 : 6;
      if (pw[pass] == 0) {
        types.push_back(0);
        continue;
      }
      // In range: the pass's whole extent was checked above.
      types.push_back(data[offset[pass] + (y / 2) * Stride(pw[pass], bpp)]);
    }
  }
  filter_types.swap(types);
  return 0;
}

void KolvexPNGReadChunks(std::vector<std::string> names[3],
                         std::vector<std::vector<unsigned char>> chunks[3],
                         const std::vector<unsigned char>& png) {
  int location = 0;
  WalkChunks(png, [&](const Chunk& c) {
    if (c.type == "IHDR") {
      location = 0;
    } else if (c.type == "PLTE") {
      location = 1;
    } else if (c.type == "IDAT") {
      location = 2;
    } else if (c.type == "IEND") {
      // Whatever follows is no part of the image.
      return false;
    } else {
      names[location].push_back(c.type);
      const unsigned char* begin = png.data() + c.pos;
      chunks[location].emplace_back(begin, begin + c.extent);
    }
    return true;
  });
}

/*
Places the chunk lists before the first PLTE (or the first IDAT when that
comes first), before the first IDAT and before IEND. Returns 1 and leaves
png as it was when one of those places cannot be found in a sound walk.
*/
unsigned KolvexPNGInsertChunks(std::vector<unsigned char>& png,
                               const std::vector<std::vector<unsigned char>> chunks[3]) {
  const size_t kNone = static_cast<size_t>(-1);
  size_t l0 = kNone, l1 = kNone, l2 = kNone;
  WalkEnd end = WalkChunks(png, [&](const Chunk& c) {
    if (c.type == "PLTE" && l0 == kNone) l0 = c.pos;
    if (c.type == "IDAT" && l1 == kNone) {
      if (l0 == kNone) l0 = c.pos;
      l1 = c.pos;
    }
    if (c.type == "IEND") {
      l2 = c.pos;
      return false;
    }
    return true;
  });
  if (end == WalkEnd::kMalformed || l0 == kNone || l1 == kNone || l2 == kNone || l0 > l1 ||
      l1 > l2) {
    return KOLVEX_PNG_UNUSABLE_INPUT;
  }
  std::vector<unsigned char> result;
  result.reserve(png.size());
  auto add_list = [&](const std::vector<std::vector<unsigned char>>& list) {
    for (const auto& chunk : list) result.insert(result.end(), chunk.begin(), chunk.end());
  };
  result.insert(result.end(), png.begin(), png.begin() + l0);
  add_list(chunks[0]);
  result.insert(result.end(), png.begin() + l0, png.begin() + l1);
  add_list(chunks[1]);
  result.insert(result.end(), png.begin() + l1, png.begin() + l2);
  add_list(chunks[2]);
  result.insert(result.end(), png.begin() + l2, png.end());
  png.swap(result);
  return 0;
}

/*
LodePNG skips the CRC check of some chunks, so a damaged file could decode
cleanly. This checks every whole chunk up to IEND. Structural faults are
left for the decoder to report with its own codes.
*/
unsigned KolvexPNGVerifyChunkCrcs(const std::vector<unsigned char>& png) {
  if (!HasSignature(png)) return 0;
  unsigned error = 0;
  WalkChunks(png, [&](const Chunk& c) {
    const unsigned char* p = png.data() + c.pos;
    const uint32_t stored = ReadBE32(p + 8 + c.length);
    if (lodepng_crc32(p + 4, size_t{c.length} + 4) != stored) {
      error = kCrcErrorCode;
      return false;
    }
    return c.type != "IEND";
  });
  return error;
}

/*
Mirrors the order of LodePNG's own header checks, so a file with an
unusable colour type fails with the same code LodePNG would give, without
LodePNG ever holding that value in its colour-type enumeration.
*/
unsigned KolvexPNGCheckBeforeDecode(const std::vector<unsigned char>& png) {
  constexpr size_t kHeaderEnd = 33;  // signature + IHDR chunk
  if (png.size() >= kHeaderEnd && HasSignature(png) && ReadBE32(&png[8]) == 13 &&
      std::memcmp(&png[12], "IHDR", 4) == 0) {
    const unsigned colortype = png[25];
    const bool valid = colortype == 0 || colortype == 2 || colortype == 3 || colortype == 4 ||
                       colortype == 6;
    if (!valid) {
      if (ReadBE32(&png[16]) == 0 || ReadBE32(&png[20]) == 0) return 93;
      if (lodepng_crc32(&png[12], 17) != ReadBE32(&png[29])) return kCrcErrorCode;
      if (png[26] != 0) return 32;
      if (png[27] != 0) return 33;
      if (png[28] > 1) return 34;
      return 31;
    }
  }
  return KolvexPNGVerifyChunkCrcs(png);
}

bool KolvexPNGIsAnimated(const std::vector<unsigned char>& png) {
  bool animated = false;
  WalkChunks(png, [&](const Chunk& c) {
    if (c.type == "acTL") animated = true;
    return !animated && c.type != "IDAT" && c.type != "IEND";
  });
  return animated;
}

KolvexStatus KolvexPNGCodecStatus(unsigned codec_error) {
  if (codec_error == 0) return {};
  if (codec_error == KOLVEX_PNG_OUT_OF_MEMORY_ERROR) return KolvexStatus::OutOfMemory();
  return {KolvexStatus::Code::kPngInput, codec_error};
}

std::string KolvexPNGDecodeErrorText(unsigned error) {
  if (error == KOLVEX_PNG_UNUSABLE_INPUT) return "Decoding error\n";
  const std::string animation = KolvexPNGAnimationErrorText(error);
  if (!animation.empty()) return "Decoding error " + std::to_string(error) + ": " + animation + "\n";
  return "Decoding error " + std::to_string(error) + ": " + lodepng_error_text(error) + "\n";
}


std::vector<unsigned char> KolvexPNGEssentialChunksOnly(const std::vector<unsigned char>& png) {
  std::vector<unsigned char> result;
  if (!HasSignature(png)) return result;
  result.assign(png.begin(), png.begin() + kSignatureSize);
  bool ended = false;
  WalkEnd end = WalkChunks(png, [&](const Chunk& c) {
    if (c.type == "IHDR" || c.type == "PLTE" || c.type == "tRNS" || c.type == "IDAT" ||
        c.type == "IEND") {
      result.insert(result.end(), png.begin() + c.pos, png.begin() + c.pos + c.extent);
    }
    ended = c.type == "IEND";
    return !ended;
  });
  if (end == WalkEnd::kMalformed || !ended) result.clear();
  return result;
}
