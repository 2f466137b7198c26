// Chunk walking, filter types and the checks made before decoding.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lodepng.h"
#include "png/png_util.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::PngChunk;

namespace {

// Appends the value high byte first, as PNG stores its integers: 0x01020304 gives 1, 2, 3, 4.
void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (24 - 8 * i)));
}

// A complete chunk: length, type, data, CRC.
Bytes Signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

// Joins the chunks exactly as given, adding no IEND and checking nothing, so that tests can build
// broken files too.
Bytes Png(const std::vector<Bytes>& chunks) {
  Bytes png = Signature();
  for (const Bytes& c : chunks) png.insert(png.end(), c.begin(), c.end());
  return png;
}

// Takes the colour type before the bit depth, while the chunk stores them the other way round.
// Values are not checked; some tests pass invalid ones on purpose. The whole chunk is 25 bytes, so
// the next one starts at offset 33.
Bytes Ihdr(uint32_t w, uint32_t h, unsigned char colortype, unsigned char bitdepth,
           unsigned char interlace) {
  Bytes d;
  Put32(&d, w);
  Put32(&d, h);
  d.insert(d.end(), {bitdepth, colortype, 0, 0, interlace});
  return PngChunk("IHDR", d);
}

// compress reads size as the room available and overwrites it with the length used, hence the
// resize afterwards.
Bytes Zlib(const Bytes& raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), raw.size()), Z_OK);
  out.resize(size);
  return out;
}

// First column and row, then column and row steps, of the seven Adam7 passes. The index starts at
// 0, so the sixth pass is entry 5.
const unsigned kIx[7] = {0, 4, 0, 2, 0, 1, 0}, kIy[7] = {0, 0, 4, 0, 2, 0, 1};
const unsigned kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};

// An 8-bit grey image of zero pixels whose scanlines carry chosen filter
// bytes: filter(pass, row) for interlaced files, filter(0, row) otherwise.
template <typename F>
Bytes GreyPng(unsigned w, unsigned h, bool interlaced, F filter) {
  // With all-zero data every filter type from 0 to 4 rebuilds zero pixels, so the filter bytes can
  // be chosen freely.
  Bytes raw;
  if (!interlaced) {
    for (unsigned y = 0; y < h; ++y) {
      raw.push_back(filter(0, y));
      raw.insert(raw.end(), w, 0);
    }
  } else {
    for (int p = 0; p < 7; ++p) {
      // Rounds up the number of columns in the pass: for the sixth pass, width 6 gives (6 + 2 - 1
      // - 1) / 2 = 3 and width 1 gives 0.
      const unsigned pw = (w + kDx[p] - kIx[p] - 1) / kDx[p];
      const unsigned ph = (h + kDy[p] - kIy[p] - 1) / kDy[p];
      // A pass without columns has no filter bytes either; writing them would shift all the data
      // after it.
      if (pw == 0) continue;
      for (unsigned y = 0; y < ph; ++y) {
        raw.push_back(filter(p, y));
        raw.insert(raw.end(), pw, 0);
      }
    }
  }
  return Png({Ihdr(w, h, 0, 8, interlaced ? 1 : 0), PngChunk("IDAT", Zlib(raw)), PngChunk("IEND", {})});
}

bool Decodes(const Bytes& png) {
  Bytes img;
  unsigned w, h;
  return lodepng::decode(img, w, h, png) == 0;
}

TEST(FilterTypes, OneValuePerRowInRowOrder) {
  const Bytes png = GreyPng(5, 7, false, [](int, unsigned y) { return y % 5; });
  ASSERT_TRUE(Decodes(png));
  Bytes types;
  ASSERT_EQ(KolvexPNGFilterTypes(types, png), 0u);
  EXPECT_EQ(types, (Bytes{0, 1, 2, 3, 4, 0, 1}));
}

TEST(FilterTypes, InterlacedRowsComeFromTheSixthAndSeventhPasses) {
  // Pass 6 rows carry 1, 2, 3, ...; pass 7 rows 4, 3, 2, ...; others 0.
  auto filter = [](int pass, unsigned y) -> unsigned char {
    if (pass == 5) return 1 + y % 4;
    if (pass == 6) return 4 - y % 4;
    return 0;
  };
  const Bytes png = GreyPng(6, 7, true, filter);
  ASSERT_TRUE(Decodes(png));
  Bytes types;
  ASSERT_EQ(KolvexPNGFilterTypes(types, png), 0u);
  // Even rows 0, 2, 4, 6 take 1, 2, 3, 4 from the sixth pass, and odd rows 1, 3, 5 take 4, 3, 2
  // from the seventh.
  EXPECT_EQ(types, (Bytes{1, 4, 2, 3, 3, 2, 4}));

  // One pixel wide: no sixth pass, so even rows get type 0.
  const Bytes narrow = GreyPng(1, 5, true, filter);
  ASSERT_TRUE(Decodes(narrow));
  // types still holds the seven values from above, so this also shows that old contents are
  // replaced.
  ASSERT_EQ(KolvexPNGFilterTypes(types, narrow), 0u);
  EXPECT_EQ(types, (Bytes{0, 4, 0, 3, 0}));
}

TEST(FilterTypes, DamagedDataGivesAnErrorAndNoTypes) {
  Bytes png = GreyPng(4, 4, false, [](int, unsigned) { return 1; });
  Bytes types;
  // Too little image data for the rows the header promises.
  Bytes shortdata = Png({Ihdr(4, 40, 0, 8, 0), PngChunk("IDAT", Zlib(Bytes(10, 0))),
                         PngChunk("IEND", {})});
  EXPECT_NE(KolvexPNGFilterTypes(types, shortdata), 0u);
  EXPECT_TRUE(types.empty());
  // Twenty bytes end inside the IHDR data, right after the width.
  EXPECT_NE(KolvexPNGFilterTypes(types, Bytes(png.begin(), png.begin() + 20)), 0u);
  EXPECT_NE(KolvexPNGFilterTypes(types, Bytes{}), 0u);
}

// Slot 0 holds chunks before PLTE, slot 1 those between PLTE and IDAT, and slot 2 those after the
// first IDAT. The two arrays run in parallel.
struct Walked {
  std::vector<std::string> names[3];
  std::vector<Bytes> chunks[3];
};

Walked Walk(const Bytes& png) {
  Walked w;
  KolvexPNGReadChunks(w.names, w.chunks, png);
  return w;
}

// The recorded bytes are whole chunks with length and CRC. IHDR, PLTE, IDAT and IEND are not
// recorded, and a chunk between two IDATs counts as after the image data.
TEST(Chunks, RecordedByLocationWithTheirBytes) {
  const Bytes gama = PngChunk("gAMA", {0, 0, 0xb1, 0x8f});
  const Bytes trns = PngChunk("tRNS", {0});
  const Bytes text = PngChunk("tEXt", {'a', 0, 'b'});
  const Bytes after = PngChunk("zzZz", {1, 2});
  const Bytes png = Png({Ihdr(1, 1, 3, 8, 0), gama, PngChunk("PLTE", {1, 2, 3}), trns,
                         PngChunk("IDAT", {}), text, PngChunk("IDAT", {}), PngChunk("IEND", {}), after});
  const Walked w = Walk(png);
  EXPECT_EQ(w.names[0], (std::vector<std::string>{"gAMA"}));
  EXPECT_EQ(w.names[1], (std::vector<std::string>{"tRNS"}));
  EXPECT_EQ(w.names[2], (std::vector<std::string>{"tEXt"})) << "nothing after IEND";
  EXPECT_EQ(w.chunks[0], (std::vector<Bytes>{gama}));
  EXPECT_EQ(w.chunks[1], (std::vector<Bytes>{trns}));
  EXPECT_EQ(w.chunks[2], (std::vector<Bytes>{text}));
}

TEST(Chunks, WalkStopsAtEveryMalformedStructure) {
  const Bytes head = Png({Ihdr(1, 1, 2, 8, 0), PngChunk("aaAa", {7})});
  // Puts a sound chunk behind the malformed one: if bbBb showed up, the walk would have skipped
  // the damage instead of stopping.
  auto with = [&](const Bytes& tail) {
    Bytes png = head;
    png.insert(png.end(), tail.begin(), tail.end());
    Bytes more = PngChunk("bbBb", {});
    png.insert(png.end(), more.begin(), more.end());
    return png;
  };
  Bytes huge = {0x80, 0, 0, 0, 'c', 'c', 'C', 'c', 0, 0, 0, 0};          // length > 2^31 - 1
  // 0xfffffff4 plus the 12 bytes around the data is 2^32, or 0 in 32 bits, so a walk using that
  // sum would never advance.
  Bytes wrap = {0xff, 0xff, 0xff, 0xf4, 'c', 'c', 'C', 'c', 0, 0, 0, 0};  // extent 0
  // The explicit length keeps the NUL inside the type; a plain literal would end at it.
  Bytes nul = PngChunk(std::string("c\0Cc", 4), {});
  Bytes past = {0, 0, 1, 0, 'c', 'c', 'C', 'c', 0, 0, 0, 0};  // reaches past the end
  for (const Bytes& tail : {huge, wrap, nul, past}) {
    const Walked w = Walk(with(tail));
    EXPECT_EQ(w.names[0], (std::vector<std::string>{"aaAa"}));
    EXPECT_TRUE(w.names[1].empty() && w.names[2].empty());
  }
  // Fewer than 9 bytes left end the walk; exactly 9 bytes are looked at
  // and, reaching past the end, not recorded.
  for (size_t extra : {8u, 9u, 11u}) {
    // Even an empty chunk takes 12 bytes, so each of these cuts leaves it incomplete.
    Bytes png = head;
    Bytes c = PngChunk("dddd", {});
    png.insert(png.end(), c.begin(), c.begin() + extra);
    EXPECT_EQ(Walk(png).names[0], (std::vector<std::string>{"aaAa"})) << extra;
  }
  // Buffers too short to hold even a signature.
  EXPECT_TRUE(Walk(Bytes{137, 80}).names[0].empty());
  EXPECT_TRUE(Walk(Bytes{}).names[0].empty());
}

TEST(Chunks, InsertedBeforePaletteImageDataAndEnd) {
  const Bytes a = PngChunk("aaAa", {1}), b = PngChunk("bbBb", {2}), c = PngChunk("ccCc", {3});
  const Bytes ihdr = Ihdr(1, 1, 3, 8, 0), plte = PngChunk("PLTE", {1, 2, 3});
  const Bytes idat = PngChunk("IDAT", {9}), iend = PngChunk("IEND", {});
  const std::vector<Bytes> lists[3] = {{a}, {b}, {c, c}};

  // With two IDATs the second list must land before the first of them, and the third right before
  // IEND. The repeated chunk in the third list must be kept twice.
  Bytes png = Png({ihdr, plte, idat, idat, iend});
  ASSERT_EQ(KolvexPNGInsertChunks(png, lists), 0u);
  EXPECT_EQ(png, Png({ihdr, a, plte, b, idat, idat, c, c, iend}));

  // No palette: the first two lists both go before the first IDAT.
  Bytes rgb = Png({ihdr, idat, iend});
  ASSERT_EQ(KolvexPNGInsertChunks(rgb, lists), 0u);
  EXPECT_EQ(rgb, Png({ihdr, a, b, idat, c, c, iend}));

  // Malformed or incomplete files are left as they are.
  Bytes nul = Png({ihdr, PngChunk(std::string("x\0xx", 4), {}), idat, iend});
  Bytes noend = Png({ihdr, idat});
  // Each file is copied, so the comparison below shows that a failed insertion leaves no partial
  // change.
  for (Bytes bad : {nul, noend}) {
    const Bytes before = bad;
    EXPECT_NE(KolvexPNGInsertChunks(bad, lists), 0u);
    EXPECT_EQ(bad, before);
  }
}

TEST(Chunks, EveryCrcIsChecked) {
  const Bytes good = GreyPng(3, 3, false, [](int, unsigned) { return 0; });
  EXPECT_EQ(KolvexPNGVerifyChunkCrcs(good), 0u);
  Bytes trailing = good;
  // Thirteen bytes are enough to be taken for another chunk, so only stopping at IEND gives 0
  // here.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  EXPECT_EQ(KolvexPNGVerifyChunkCrcs(trailing), 0u) << "bytes after IEND are not chunks";

  // A bad CRC in the image data, and in an unknown ancillary chunk.
  Bytes idat = good;
  // IEND is 12 bytes long, so this is the last byte of the IDAT chunk's CRC.
  idat[idat.size() - 12 - 1] ^= 1;
  EXPECT_EQ(KolvexPNGVerifyChunkCrcs(idat), 57u);
  Bytes extra = Png({Ihdr(1, 1, 0, 8, 0), PngChunk("prIv", {5}), PngChunk("IDAT", Zlib({0, 0})),
                     PngChunk("IEND", {})});
  ASSERT_TRUE(Decodes(extra));
  // Skips the signature and IHDR (33 bytes), then length and type (8), to change the one data byte
  // under an unchanged CRC.
  extra[33 + 8] ^= 0x40;
  EXPECT_EQ(KolvexPNGVerifyChunkCrcs(extra), 57u);
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(extra), 57u);
}

TEST(Chunks, ColourTypesOutsideThePngSetAreCaughtBeforeDecoding) {
  const Bytes idat = PngChunk("IDAT", Zlib({0, 0})), iend = PngChunk("IEND", {});
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(Png({Ihdr(1, 1, 9, 8, 0), idat, iend})), 31u);
  // This header has two errors, and the interlace method is reported rather than the colour type;
  // below, zero width and a bad CRC also take precedence over it.
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(Png({Ihdr(1, 1, 200, 8, 2), idat, iend})), 34u);
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(Png({Ihdr(0, 1, 9, 8, 0), idat, iend})), 93u);
  Bytes badcrc = Png({Ihdr(1, 1, 9, 8, 0), idat, iend});
  // The IHDR CRC occupies bytes 29 to 32.
  badcrc[30] ^= 1;
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(badcrc), 57u);
  EXPECT_EQ(KolvexPNGCheckBeforeDecode(Png({Ihdr(1, 1, 0, 8, 0), idat, iend})), 0u);
}

TEST(Chunks, AnimationControlBeforeImageDataMeansAnimated) {
  const Bytes ihdr = Ihdr(1, 1, 0, 8, 0), actl = PngChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0});
  const Bytes idat = PngChunk("IDAT", Zlib({0, 0})), iend = PngChunk("IEND", {});
  EXPECT_TRUE(KolvexPNGIsAnimated(Png({ihdr, actl, idat, iend})));
  // The same chunks in another order: an acTL after the image data does not make the file
  // animated.
  EXPECT_FALSE(KolvexPNGIsAnimated(Png({ihdr, idat, actl, iend})));
  EXPECT_FALSE(KolvexPNGIsAnimated(Png({ihdr, idat, iend})));
}

}  // namespace
