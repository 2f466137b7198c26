// Animated PNGs: the frame reader against libpng on each frame, and whole
// animations through kolvexpng, read back frame by frame.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lodepng.h"
#include "png/apng_frames.h"
#include "png/kolvexpng_lib.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "second_decoder.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::PngChunk;
using kolvex_test::ReadFile;
using kolvex_test::RunResult;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

namespace {

// ---- Animations built here ----

void Put32(Bytes* b, uint32_t v) {
  // Big-endian, as PNG stores its integers: k = 3 sends the top byte first, so 258 becomes 0, 0,
  // 1, 2.
  for (int k = 3; k >= 0; --k) b->push_back(static_cast<unsigned char>(v >> (8 * k)));
}
uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A chunk without its length and CRC. Parse drops both and Serialize has PngChunk build the chunk
// again, so a test can resize or edit data without patching the fields around it.
struct Chunk {
  std::string type;
  Bytes data;
};

Bytes Serialize(const std::vector<Chunk>& chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Chunk& c : chunks) {
    const Bytes whole = PngChunk(c.type, c.data);
    png.insert(png.end(), whole.begin(), whole.end());
  }
  return png;
}

// Splits a PNG into chunks, starting after the 8 signature bytes. The 12 is the fixed part of a
// chunk: 4 bytes of length, 4 of type and 4 of CRC. The input must be well formed, since the CRC
// is ignored and the length is taken as it stands.
std::vector<Chunk> Parse(const Bytes& png) {
  std::vector<Chunk> chunks;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = Get32(&png[pos]);
    chunks.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                      Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    pos += 12 + len;
  }
  return chunks;
}

std::vector<std::string> Types(const Bytes& png) {
  std::vector<std::string> types;
  for (const Chunk& c : Parse(png)) types.push_back(c.type);
  return types;
}

// One frame's place and operations. The fields stand in the order fcTL stores them, which
// FrameControl relies on when it writes them out; dispose and blend are the raw byte values of the
// format.
struct FrameSpec {
  uint32_t w, h, x, y;
  uint8_t dispose, blend;
};

// One animation to build. Colour type, depth and interlacing belong to the whole animation,
// because a PNG has a single IHDR that its frames share.
struct AnimSpec {
  const char* name;
  unsigned w, h;
  LodePNGColorType type;
  unsigned depth;
  bool interlaced;
  bool default_outside;  // a default image that is not a frame of the animation
  std::vector<FrameSpec> frames;  // the first covers the image unless default_outside
  bool paeth = false;  // four levels of noise, every row Paeth-filtered
};

unsigned ChannelsOf(LodePNGColorType type) {
  return type == LCT_RGB ? 3 : type == LCT_GREY_ALPHA ? 2 : type == LCT_RGBA ? 4 : 1;
}

// The returned mode owns its palette memory, so the caller must pass it to
// lodepng_color_mode_cleanup, as EncodeStill does.
LodePNGColorMode ModeOf(const AnimSpec& anim) {
  LodePNGColorMode mode;
  lodepng_color_mode_init(&mode);
  mode.colortype = anim.type;
  mode.bitdepth = anim.depth;
  if (anim.type == LCT_PALETTE) {
    // Fills the whole palette for the depth. Multiplying by the odd 53 modulo 256 gives each entry
    // its own red, so no two entries look alike. With 4 bits, entries 0, 5, 10 and 15 are
    // transparent, 3, 6, 9 and 12 have alpha 120, 240, 104 and 224, and the others are opaque.
    for (unsigned i = 0; i < (1u << anim.depth); ++i) {
      lodepng_palette_add(&mode, (i * 53) & 255, (i * 91 + 7) & 255, (i * 13 + 100) & 255,
                          i % 5 == 0 ? 0 : i % 3 == 0 ? (i * 40) & 255 : 255);
    }
  }
  return mode;
}

// A repeatable hash of position, channel and frame. The products wrap modulo 2^32, which unsigned
// arithmetic defines, so the same arguments give the same pixels on every run.
uint32_t Noise(uint32_t x, uint32_t y, uint32_t c, uint32_t f) {
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u) ^ (f * 2654435761u);
  h *= 2246822519u;
  return h ^ (h >> 13);
}

// Pixels of frame f in the codec's raw form (rows packed without padding),
// smooth enough that filters matter, with some alpha 0 where there is alpha.
Bytes FramePixels(const AnimSpec& anim, unsigned f, uint32_t w, uint32_t h) {
  const unsigned channels = ChannelsOf(anim.type);
  const unsigned max = anim.depth == 16 ? 65535 : (1u << anim.depth) - 1;
  Bytes raw;
  // Counts bits over the whole image and is not reset between rows, because the raw form has no
  // row padding. A 19 pixel wide 1-bit image starts its second row at bit 3 of the third byte.
  unsigned bitpos = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Hidden pixels get noise for a colour.
      const bool hidden = channels % 2 == 0 && (x + y + f) % 4 == 0;
      for (unsigned c = 0; c < channels; ++c) {
        // The factor 311 spreads 16-bit samples over both bytes: a sum of 37 becomes 11507, or
        // 0x2CF3. Without it the high bytes would hardly change.
        unsigned v = (x * 37 + y * 11 + f * 57 + c * 91 + ((x * y) % 7) * 3) * (anim.depth == 16 ? 311 : 1);
        // The last channel is alpha and becomes 0. The other channels get noise that a lossless
        // run must keep and --lossy_transparent may replace.
        if (hidden) v = c == channels - 1 ? 0 : (x * 7919 + y * 104729 + c * 13) * 2654435761u >> 13;
        // With just the values 0, 10, 20 and 30, the left, upper and upper-left neighbours often
        // tie in the Paeth predictor.
        if (anim.paeth) v = Noise(x, y, c, f) % 4 * 10;
        // Pixels of transparent palette entries take such entries at random.
        if (anim.type == LCT_PALETTE && (v & max) % 5 == 0) v = Noise(x, y, c, f) % (max / 5 + 1) * 5;
        // Brings the sums into the range of the depth. A transparent palette pick is already
        // inside it: at 4 bits there are 15 / 5 + 1 = 4 choices, times 5, giving 0, 5, 10 or 15.
        v &= max;
        if (anim.depth == 16) {
          raw.push_back(static_cast<unsigned char>(v >> 8));
          raw.push_back(static_cast<unsigned char>(v));
        } else if (anim.depth == 8) {
          raw.push_back(static_cast<unsigned char>(v));
        } else {
          // Samples below 8 bits fill a byte from its high end. At 4 bits the first is shifted by
          // 4 and the second by 0, then bitpos reaches 8 and a new byte starts. The depths used
          // here divide 8, so no sample straddles two bytes.
          if (bitpos % 8 == 0) raw.push_back(0);
          raw.back() |= static_cast<unsigned char>(v << (8 - anim.depth - bitpos % 8));
          bitpos += anim.depth;
        }
      }
    }
  }
  return raw;
}

// A still PNG of one frame, filtered by the codec's minimum-sum choice
// (every filter type turns up) or with Paeth on every row, whose ties
// between neighbours need the right order.
Bytes EncodeStill(const AnimSpec& anim, const Bytes& raw, uint32_t w, uint32_t h) {
  lodepng::State st;
  // Keeps the colour type and depth as given. Left on, lodepng could pick a smaller mode for one
  // frame, whose data would then not fit the IHDR shared by the animation.
  st.encoder.auto_convert = 0;
  st.encoder.add_id = 0;
  // Otherwise lodepng gives palette and low-depth images filter 0 on every row, and the strategy
  // below would have no effect on them.
  st.encoder.filter_palette_zero = 0;
  st.encoder.filter_strategy = LFS_MINSUM;
  // One filter type per row, 4 being Paeth. The encoder keeps just a pointer to this vector, so it
  // has to outlive the encode call.
  const std::vector<unsigned char> paeth(h, 4);
  if (anim.paeth) {
    st.encoder.filter_strategy = LFS_PREDEFINED;
    st.encoder.predefined_filters = paeth.data();
  }
  LodePNGColorMode mode = ModeOf(anim);
  // These copies are deep, palette included, so mode can be cleaned up right after them while st
  // frees its own.
  lodepng_color_mode_copy(&st.info_raw, &mode);
  lodepng_color_mode_copy(&st.info_png.color, &mode);
  lodepng_color_mode_cleanup(&mode);
  st.info_png.interlace_method = anim.interlaced ? 1 : 0;
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, raw, w, h, st), 0u) << anim.name;
  return png;
}

// Joins the IDAT chunks into one zlib stream, as the split between them carries no meaning.
Bytes ImageData(const Bytes& png) {
  Bytes data;
  for (const Chunk& c : Parse(png)) {
    if (c.type == "IDAT") data.insert(data.end(), c.data.begin(), c.data.end());
  }
  return data;
}

// Builds the 26 bytes of fcTL: sequence number at 0, width at 4, height at 8, x at 12, y at 16,
// delay at 20 and 22, dispose at 24, blend at 25. The tests below edit these offsets directly. The
// delay is (x + 1) / 100 second, so frames at different x have different delays and a mixed-up one
// shows.
Bytes FrameControl(uint32_t seq, const FrameSpec& f) {
  Bytes d;
  Put32(&d, seq);
  Put32(&d, f.w);
  Put32(&d, f.h);
  Put32(&d, f.x);
  Put32(&d, f.y);
  d.insert(d.end(), {0, static_cast<unsigned char>(f.x + 1), 0, 100, f.dispose, f.blend});
  return d;
}

// The animation's chunks, and each frame as a still PNG of its own size
// (stills[0] the default image).
struct Built {
  std::vector<Chunk> chunks;
  std::vector<Bytes> stills;
};

// Encodes the images as stills, then moves their compressed data into one chunk list. extra_before
// goes between IHDR and acTL. A nonzero seed changes the pixels of the images after the first,
// leaving the layout the same.
Built Build(const AnimSpec& anim, const std::vector<Chunk>& extra_before = {},
            unsigned seed = 0) {
  Built b;
  for (size_t f = 0; f < anim.frames.size() + (anim.default_outside ? 1 : 0); ++f) {
    const bool outside = anim.default_outside && f == 0;
    // Index into anim.frames, which has no entry for an outside default image. For that image f -
    // 1 wraps around, so k must not be used when outside is true.
    const size_t k = anim.default_outside ? f - 1 : f;
    const uint32_t w = outside ? anim.w : anim.frames[k].w;
    const uint32_t h = outside ? anim.h : anim.frames[k].h;
    const unsigned pattern = static_cast<unsigned>(f) + (f > 0 ? seed : 0);
    b.stills.push_back(EncodeStill(anim, FramePixels(anim, pattern, w, h), w, h));
  }
  const std::vector<Chunk> first = Parse(b.stills[0]);
  Bytes ihdr = first[0].data;
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<unsigned char>(anim.w >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<unsigned char>(anim.h >> (24 - 8 * k));
  }
  b.chunks.push_back({"IHDR", ihdr});
  b.chunks.insert(b.chunks.end(), extra_before.begin(), extra_before.end());
  Bytes actl;
  // The frame count leaves out an outside default image, as the format requires; the 3 is the
  // number of plays.
  Put32(&actl, static_cast<uint32_t>(anim.frames.size()));
  Put32(&actl, 3);
  b.chunks.push_back({"acTL", actl});
  // The first still's palette serves the whole animation, because ModeOf depends on the spec alone
  // and gives the other stills the same one.
  for (const Chunk& c : first) {
    if (c.type == "PLTE" || c.type == "tRNS") b.chunks.push_back(c);
  }
  // fcTL and fdAT share one run of numbers, and IDAT takes none. For Specs()[0] that gives fcTL 0,
  // IDAT, fcTL 1, fdAT 2 and 3, fcTL 4, fdAT 5 and 6, fcTL 7, fdAT 8 and 9. Tests below pick
  // chunks by these numbers.
  uint32_t seq = 0;
  for (size_t f = 0; f < b.stills.size(); ++f) {
    const bool outside = anim.default_outside && f == 0;
    const size_t k = anim.default_outside ? f - 1 : f;
    if (!outside) b.chunks.push_back({"fcTL", FrameControl(seq++, anim.frames[k])});
    const Bytes data = ImageData(b.stills[f]);
    if (f == 0) {
      b.chunks.push_back({"IDAT", data});
      continue;
    }
    // Two fdAT chunks per frame: the reader joins them.
    const size_t half = data.size() / 2;
    Bytes one, two;
    Put32(&one, seq++);
    one.insert(one.end(), data.begin(), data.begin() + half);
    Put32(&two, seq++);
    two.insert(two.end(), data.begin() + half, data.end());
    b.chunks.push_back({"fdAT", one});
    b.chunks.push_back({"fdAT", two});
  }
  b.chunks.push_back({"IEND", {}});
  return b;
}

const std::vector<AnimSpec>& Specs() {
  // Tests pick entries by index, so add new ones at the end. A frame reads w, h, x, y, dispose,
  // blend: {10, 8, 3, 5, 1, 1} is 10x8 at (3, 5). Some frames are a single row or column at the
  // image's edge, and small interlaced ones leave Adam7 passes empty: a 4x4 frame has no pixels in
  // passes 2 and 3.
  static const std::vector<AnimSpec> specs = {
      {"rgba, every dispose and blend", 24, 20, LCT_RGBA, 8, false, false,
       {{24, 20, 0, 0, 0, 0}, {10, 8, 3, 5, 1, 1}, {24, 1, 0, 19, 2, 0}, {1, 20, 23, 0, 0, 1}}},
      {"palette 4-bit, default image outside", 13, 9, LCT_PALETTE, 4, false, true,
       {{13, 9, 0, 0, 2, 1}, {5, 3, 8, 6, 1, 0}}},
      {"rgb 16-bit interlaced", 11, 10, LCT_RGB, 16, true, false,
       {{11, 10, 0, 0, 0, 0}, {3, 9, 7, 1, 0, 1}, {11, 2, 0, 4, 1, 0}}},
      {"grey 1-bit, odd widths, five frames", 19, 7, LCT_GREY, 1, false, false,
       {{19, 7, 0, 0, 0, 0}, {9, 7, 1, 0, 1, 0}, {17, 3, 2, 2, 2, 1}, {1, 1, 18, 6, 0, 0},
        {19, 7, 0, 0, 1, 1}}},
      {"grey-alpha interlaced, outside", 9, 9, LCT_GREY_ALPHA, 8, true, true,
       {{4, 4, 5, 5, 0, 0}, {9, 9, 0, 0, 2, 1}}},
      {"palette 8-bit", 16, 16, LCT_PALETTE, 8, false, false,
       {{16, 16, 0, 0, 0, 0}, {6, 6, 10, 10, 0, 1}}},
      {"rgb, Paeth rows", 20, 12, LCT_RGB, 8, false, false,
       {{20, 12, 0, 0, 0, 0}, {7, 12, 13, 0, 1, 0}}, true},
  };
  return specs;
}

// libpng's pixels of a still PNG as 16-bit RGBA.
Bytes LibpngPixels(const Bytes& png) {
  Bytes pixels;
  unsigned w = 0, h = 0;
  std::string why;
  EXPECT_TRUE(KolvexSecondDecodeRGBA16(png, &pixels, &w, &h, &why)) << why;
  return pixels;
}

// Frame i of an animation as a still PNG of the frame's size, by this
// test's own reading of the chunks.
Bytes StillOf(const Bytes& apng, size_t index) {
  // The index counts as Built::stills does. An fcTL before IDAT describes the default image, so
  // just those after it advance the frame. With an outside default image the first fcTL thus opens
  // frame 1; otherwise the second one does.
  const std::vector<Chunk> chunks = Parse(apng);
  Bytes ihdr = chunks[0].data;
  std::vector<Chunk> still = {{"IHDR", {}}};
  Bytes data;
  size_t frame = 0;  // the default image is frame 0
  bool seen_idat = false;
  for (const Chunk& c : chunks) {
    if (c.type == "PLTE" || c.type == "tRNS") still.push_back(c);
    if (c.type == "IDAT") {
      seen_idat = true;
      if (index == 0) data.insert(data.end(), c.data.begin(), c.data.end());
    }
    if (c.type == "fcTL" && seen_idat) {
      ++frame;
      // Bytes 4 to 11 of fcTL are width and height, in the same form as the first 8 bytes of IHDR,
      // so they replace the image's size with the frame's.
      if (frame == index) std::copy(c.data.begin() + 4, c.data.begin() + 12, ihdr.begin());
    }
    // Skips the 4-byte sequence number; what remains of a frame's fdAT chunks joins into one zlib
    // stream.
    if (c.type == "fdAT" && frame == index) data.insert(data.end(), c.data.begin() + 4, c.data.end());
  }
  still[0].data = ihdr;
  still.push_back({"IDAT", data});
  still.push_back({"IEND", {}});
  return Serialize(still);
}

// What an animation tells about its frames besides their pixels: acTL, and
// for every fcTL its fields and whether it stands before the image data.
struct Controls {
  Bytes actl;
  std::vector<Bytes> fctl;  // without the sequence number
  bool default_in_animation = false;
  bool operator==(const Controls&) const = default;
};

// Sequence numbers are kept out of the compared fields because they shift when the frame data is
// split differently: Build writes two fdAT per frame, the optimizer may write one. If sequence is
// given, it receives them in file order for a check of their own.
Controls ControlsOf(const Bytes& png, std::vector<uint32_t>* sequence = nullptr) {
  Controls c;
  bool seen_idat = false;
  for (const Chunk& ch : Parse(png)) {
    if (ch.type == "acTL") c.actl = ch.data;
    if (ch.type == "IDAT") seen_idat = true;
    if (ch.type == "fcTL") {
      c.fctl.emplace_back(ch.data.begin() + 4, ch.data.end());
      if (!seen_idat) c.default_in_animation = true;
    }
    if ((ch.type == "fcTL" || ch.type == "fdAT") && sequence) sequence->push_back(Get32(ch.data.data()));
  }
  return c;
}

RunResult RunPng(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), KOLVEXPNG_BIN);
  return kolvex_test::Run(args, "", cwd);
}

// ---- The frame reader ----

// Each frame's rows, unfiltered by the reader and stored again without
// filters, show libpng the pixels it reads from the frame's own data.
TEST(FrameReader, EveryFrameAsLibpngReadsIt) {
  for (const AnimSpec& anim : Specs()) {
    const Built b = Build(anim);
    KolvexPNGAnimation a;
    ASSERT_EQ(KolvexPNGReadAnimation(Serialize(b.chunks), &a), 0u) << anim.name;
    // The reader lists the default image as a frame even when it is not part of the animation,
    // with in_animation false, so the count matches the stills.
    ASSERT_EQ(a.frames.size(), b.stills.size()) << anim.name;
    EXPECT_EQ(a.frames[0].in_animation, !anim.default_outside) << anim.name;
    for (size_t f = 0; f < a.frames.size(); ++f) {
      Bytes rows;
      ASSERT_EQ(KolvexPNGDecodeFrame(a, a.frames[f], &rows), 0u) << anim.name << " " << f;
      const KolvexPNGFrameRows layout = KolvexPNGRowsOf(
          a.frames[f].control.width, a.frames[f].control.height, a.BitsPerPixel(), a.interlaced);
      // The decoded rows still have a leading filter byte, row_bytes + 1 apart within a pass. It
      // must become 0 because the filter is already undone; libpng would otherwise undo it a
      // second time.
      for (const auto& pass : layout.passes) {
        for (uint32_t y = 0; y < pass.height; ++y) rows[pass.offset + y * (pass.row_bytes + 1)] = 0;
      }
      // Takes the still's own IHDR and palette but drops its image data, so the pixels compared
      // come from the frame reader.
      std::vector<Chunk> unfiltered = Parse(b.stills[f]);
      for (auto it = unfiltered.begin(); it != unfiltered.end();) {
        it = it->type == "IDAT" ? unfiltered.erase(it) : it + 1;
      }
      Bytes z(compressBound(static_cast<uLong>(rows.size())));
      uLongf zsize = z.size();
      ASSERT_EQ(compress2(z.data(), &zsize, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
      z.resize(zsize);
      // IEND is last, so end() - 1 puts the image data right before it.
      unfiltered.insert(unfiltered.end() - 1, {"IDAT", z});
      EXPECT_EQ(LibpngPixels(Serialize(unfiltered)), LibpngPixels(b.stills[f]))
          << anim.name << " frame " << f;
    }
  }
}

// Broken animations, each with its own fault.
TEST(FrameReader, RefusesBrokenAnimations) {
  const AnimSpec& anim = Specs()[0];
  // Finds the nth chunk of a type, counting from 0; nth goes down only on a match. With no match
  // the test fails, and the first chunk is returned so that the reference stays valid.
  auto find = [](std::vector<Chunk>& chunks, const std::string& type, int nth = 0) -> Chunk& {
    for (Chunk& c : chunks) {
      if (c.type == type && nth-- == 0) return c;
    }
    ADD_FAILURE() << "no " << type;
    return chunks[0];
  };
  // mutate is a plain function pointer, so the lambdas below cannot capture anything and are
  // handed find as an argument.
  struct Case {
    const char* name;
    void (*mutate)(std::vector<Chunk>&, decltype(find)&);
    unsigned code;
  };
  // Each edit is meant to trip one check. Moving the 10 wide second frame to x = 20 passes the
  // right edge at 24, while making it 9 high at y = 5 still fits in 20 rows and merely asks for
  // more data than there is. In fdAT, byte 6 is the first after the sequence number and the 2-byte
  // zlib header.
  const std::vector<Case> cases = {
      {"sequence number skipped", [](auto& c, auto& f) { f(c, "fdAT", 1).data[3] += 1; },
       KOLVEX_PNG_BAD_SEQUENCE},
      {"frame past the right edge", [](auto& c, auto& f) { f(c, "fcTL", 1).data[15] = 20; },
       KOLVEX_PNG_FRAME_OUTSIDE},
      {"dispose op 3", [](auto& c, auto& f) { f(c, "fcTL", 2).data[24] = 3; },
       KOLVEX_PNG_BAD_FRAME_CONTROL},
      {"acTL counts one frame more", [](auto& c, auto& f) { f(c, "acTL").data[3] += 1; },
       KOLVEX_PNG_BAD_FRAME_COUNT},
      {"acTL counts no frame", [](auto& c, auto& f) { f(c, "acTL").data[3] = 0; },
       KOLVEX_PNG_BAD_ANIMATION_CONTROL},
      {"first frame smaller than the image", [](auto& c, auto& f) { f(c, "fcTL").data[7] = 23; },
       KOLVEX_PNG_BAD_FIRST_FRAME},
      {"frame data cut short",
       [](auto& c, auto& f) { f(c, "fdAT", 1).data.resize(f(c, "fdAT", 1).data.size() - 6); },
       KOLVEX_PNG_BAD_FRAME_DATA},
      {"frame data damaged", [](auto& c, auto& f) { f(c, "fdAT", 0).data[6] ^= 0x55; },
       KOLVEX_PNG_BAD_FRAME_DATA},
      {"frame larger than its data", [](auto& c, auto& f) { f(c, "fcTL", 1).data[11] += 1; },
       KOLVEX_PNG_BAD_FRAME_DATA},
      {"fcTL without frame data",
       [](auto& c, auto&) {
         // Numbers 8 and 9 are the last frame's two fdAT chunks; dropping them leaves its fcTL,
         // number 7, with nothing after it.
         std::vector<Chunk> kept;
         for (Chunk& ch : c) {
           if (ch.type != "fdAT" || Get32(ch.data.data()) < 8) kept.push_back(ch);
         }
         c = kept;
       },
       KOLVEX_PNG_FRAME_WITHOUT_CONTROL},
  };
  for (const Case& k : cases) {
    // Built afresh for each case, so that faults do not add up.
    Built b = Build(anim);
    k.mutate(b.chunks, find);
    KolvexPNGAnimation a;
    unsigned code = KolvexPNGReadAnimation(Serialize(b.chunks), &a);
    Bytes rows;
    // Damage inside a frame's data may show only when the frame is decoded, so the frames are
    // decoded until the first error, and the code from either stage counts.
    for (size_t f = 0; code == 0 && f < a.frames.size(); ++f) {
      code = KolvexPNGDecodeFrame(a, a.frames[f], &rows);
    }
    EXPECT_EQ(code, k.code) << k.name;
  }
  // A filter type above 4 in a frame's rows.
  Built b = Build(anim);
  // One row of a 1x1 RGBA image: the filter type 5 and four samples. The size is right for the
  // frame, which leaves the filter type as the one fault.
  Bytes rows = {5, 1, 2, 3, 4};
  Bytes z(64);
  uLongf zsize = z.size();
  ASSERT_EQ(compress2(z.data(), &zsize, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  z.resize(zsize);
  // The last frame is already 1 pixel wide, so changing its height from 20 to 1 is enough.
  find(b.chunks, "fcTL", 3).data[11] = 1;  // the last frame becomes 1x1
  std::vector<Chunk>& c = b.chunks;
  // fdAT 4 and 5, counted from 0, hold the last frame's data. The first keeps its sequence number
  // and takes the new stream; the second is cut to its number alone, which adds no data but keeps
  // the numbering unbroken.
  Bytes seq(find(c, "fdAT", 4).data.begin(), find(c, "fdAT", 4).data.begin() + 4);
  find(c, "fdAT", 4).data = Bytes(seq.begin(), seq.end());
  find(c, "fdAT", 4).data.insert(find(c, "fdAT", 4).data.end(), z.begin(), z.end());
  Bytes seq2(find(c, "fdAT", 5).data.begin(), find(c, "fdAT", 5).data.begin() + 4);
  find(c, "fdAT", 5).data = seq2;
  KolvexPNGAnimation a;
  // Reading succeeds because the filter type lies inside the compressed data; decoding the frame
  // has to find it.
  ASSERT_EQ(KolvexPNGReadAnimation(Serialize(c), &a), 0u);
  EXPECT_EQ(KolvexPNGDecodeFrame(a, a.frames[3], &rows), KOLVEX_PNG_BAD_FILTER_TYPE);
}

// ---- Whole animations through kolvexpng ----

// Every frame is read back from the result by libpng (as a still of the
// frame's size) and by the frame reader; the controls and the default
// image's place stay, the sequence numbers count up from 0.
TEST(AnimatedFiles, OptimizedFrameByFrame) {
  TempDir tmp;
  for (const AnimSpec& anim : Specs()) {
    SCOPED_TRACE(anim.name);
    const Built b = Build(anim);
    const Bytes in = Serialize(b.chunks);
    WriteFile(tmp.File("in.png"), in);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-q"}, {"--iterations=2", "--filters=0mepb"}}) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-y", "--always_kolvexify", "in.png", "out.png"});
      const RunResult r = RunPng(args, tmp.path());
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const Bytes out = ReadFile(tmp.File("out.png"));
      std::vector<uint32_t> sequence;
      EXPECT_EQ(ControlsOf(out, &sequence), ControlsOf(in));
      // The numbers of fcTL and fdAT together must run 0, 1, 2 and so on, without a gap or a
      // repeat.
      for (uint32_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i);
      EXPECT_EQ(LibpngPixels(out), LibpngPixels(in)) << "the default image";
      for (size_t f = 0; f < b.stills.size(); ++f) {
        // StillOf cuts the frame out without the frame reader, so a mistake shared by the reader
        // and the optimizer would still show here.
        EXPECT_EQ(LibpngPixels(StillOf(out, f)), LibpngPixels(b.stills[f])) << "frame " << f;
      }
      EXPECT_TRUE(KolvexPNGSameFrames(in, out, false, false));
      EXPECT_TRUE(KolvexPNGSameImage(in, out, false, false));
    }
  }
}

// An animation counts as one file however many frames it has: two animations and a still make
// three.
TEST(AnimatedFiles, CountedInTheSummaryAndSmaller) {
  TempDir tmp;
  const Bytes a = Serialize(Build(Specs()[0]).chunks), c = Serialize(Build(Specs()[2]).chunks);
  WriteFile(tmp.File("a.png"), a);
  WriteFile(tmp.File("c.png"), c);
  WriteFile(tmp.File("still.png"), kolvex_test::LoosePng());
  const RunResult r = RunPng({"-q", "--prefix=o_", "a.png", "c.png", "still.png"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Files tried: 3\nFiles smaller: 3\nFiles saved: 3\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(KolvexPNGSameImage(a, ReadFile(tmp.File("o_a.png")), false, false));
  EXPECT_TRUE(KolvexPNGSameImage(c, ReadFile(tmp.File("o_c.png")), false, false));
}

// A broken frame, or a result that would show another frame, leaves
// nothing written.
TEST(AnimatedFiles, BrokenFrameWritesNothing) {
  TempDir tmp;
  Built b = Build(Specs()[0]);
  // Number 6 is the second half of the third frame's data. Its stream loses 6 bytes while the
  // frames before it stay good, so one bad frame must stop the whole file.
  for (Chunk& c : b.chunks) {
    if (c.type == "fdAT" && Get32(c.data.data()) == 6) c.data.resize(c.data.size() - 6);
  }
  WriteFile(tmp.File("in.png"), Serialize(b.chunks));
  const RunResult r = RunPng({"-q", "in.png", "out.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Optimizing in.png\nDecoding error 307: frame data does not inflate to the "
                   "frame's size\n\n");
  EXPECT_FALSE(kolvex_test::FileExists(tmp.File("out.png")));

  // The check compares every frame and every control.
  const Bytes in = Serialize(Build(Specs()[0]).chunks);
  Bytes result;
  ASSERT_TRUE(KolvexPNGRecompress(in, KolvexPNGSettings(), &result).ok());
  ASSERT_TRUE(KolvexPNGSameImage(in, result, false, false));
  std::vector<Chunk> chunks = Parse(result);
  // Changes one field at a time in a good result: the low byte of the delay (21) and the blend
  // operation (25) of the second frame, whose fcTL has number 1, and the low byte of the play
  // count (acTL 7). The pixel data stays the same, so the controls alone must make the check fail.
  for (const auto& change : std::vector<std::pair<const char*, size_t>>{{"fcTL", 21}, {"fcTL", 25},
                                                                         {"acTL", 7}}) {
    std::vector<Chunk> changed = chunks;
    for (Chunk& c : changed) {
      if (c.type == change.first && (c.type == "acTL" || Get32(c.data.data()) == 1)) {
        c.data[change.second] ^= 1;
      }
    }
    EXPECT_FALSE(KolvexPNGSameImage(in, Serialize(changed), false, false)) << change.first;
  }
  // One frame's pixels from another animation of the same layout.
  std::vector<Chunk> mixed = Build(Specs()[0]).chunks;
  const std::vector<Chunk> other = Build(Specs()[0], {}, 1).chunks;
  // Both lists have the same chunks in the same order, so index i pairs them. Numbers from 5 up
  // are the data of the third and fourth frames; their fcTL chunks are left alone, so nothing but
  // pixels differs.
  for (size_t i = 0; i < mixed.size(); ++i) {
    if (mixed[i].type == "fdAT" && Get32(mixed[i].data.data()) >= 5) mixed[i] = other[i];
  }
  EXPECT_FALSE(KolvexPNGSameImage(in, Serialize(mixed), false, false));
  // An unchanged file passes, so the refusals above come from the changes.
  EXPECT_TRUE(KolvexPNGSameImage(in, in, false, false));
}

// Uses the codec's own deflate, which is quicker, for tests that look at chunks and pixels and not
// at size.
KolvexPNGSettings Quick() {
  KolvexPNGSettings s;
  s.optimal_deflate = false;
  return s;
}

// --keepchunks and --keepcolor keep their chunks in an animation too, before
// acTL and the palette; the animation's own chunks are made anew.
TEST(AnimatedFiles, KeptChunksStandBeforeTheAnimation) {
  const Bytes gama = PngChunk("gAMA", {0, 0, 0xb1, 0x8f});
  const Bytes text = PngChunk("tEXt", {'a', 0, 'b'});
  const Bytes in = Serialize(Build(Specs()[1], {{"gAMA", {0, 0, 0xb1, 0x8f}}, {"tEXt", {'a', 0, 'b'}}}).chunks);
  KolvexPNGSettings s = Quick();
  s.keepcolor = true;
  // Naming the animation's own chunks here must not copy them a second time; the list below has
  // one acTL and one fcTL per frame.
  s.keepchunks = {"tEXt", "fcTL", "acTL"};
  Bytes out;
  ASSERT_TRUE(KolvexPNGRecompress(in, s, &out).ok());
  EXPECT_EQ(Types(out), (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "acTL", "PLTE", "tRNS",
                                                  "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}));
  // The 33 is the 8-byte signature plus the IHDR chunk, 12 + 13 bytes, so the kept chunks follow
  // IHDR byte for byte.
  EXPECT_EQ(Bytes(out.begin() + 33, out.begin() + 33 + gama.size()), gama);
  EXPECT_EQ(Bytes(out.begin() + 33 + gama.size(), out.begin() + 33 + gama.size() + text.size()), text);
  EXPECT_TRUE(KolvexPNGSameImage(in, out, false, false));
  out.clear();
  ASSERT_TRUE(KolvexPNGRecompress(in, Quick(), &out).ok());
  EXPECT_EQ(Types(out), (std::vector<std::string>{"IHDR", "acTL", "PLTE", "tRNS", "IDAT", "fcTL",
                                                  "fdAT", "fcTL", "fdAT", "IEND"}));
}

// --lossy_8bit makes every frame 8-bit (each sample's high byte);
// --lossy_transparent frees the colour behind alpha 0 in every frame; a
// 16-bit colour key cannot be reduced frame by frame and is refused.
TEST(AnimatedFiles, LossyOptionsApplyToEveryFrame) {
  const AnimSpec wide = {"rgba 16-bit", 10, 8, LCT_RGBA, 16, false, false,
                         {{10, 8, 0, 0, 0, 0}, {4, 5, 6, 3, 1, 1}, {10, 2, 0, 6, 2, 0}}};
  const Built b = Build(wide);
  const Bytes in = Serialize(b.chunks);
  KolvexPNGSettings s = Quick();
  s.lossy_8bit = true;
  Bytes out;
  ASSERT_TRUE(KolvexPNGRecompress(in, s, &out).ok());
  // Byte 24 is the bit depth in IHDR: 8 of signature, 4 of length, 4 of type, then 4 each of width
  // and height.
  EXPECT_EQ(out.at(24), 8u);
  EXPECT_TRUE(KolvexPNGSameImage(in, out, false, true));
  EXPECT_FALSE(KolvexPNGSameImage(in, out, false, false));
  for (size_t f = 0; f < b.stills.size(); ++f) {
    const Bytes want = LibpngPixels(b.stills[f]), got = LibpngPixels(StillOf(out, f));
    ASSERT_EQ(got.size(), want.size());
    // Steps over big-endian 16-bit samples. The high byte must survive, and the low byte must
    // repeat it, as an 8-bit 0x2C widens to 0x2C2C.
    for (size_t i = 0; i < want.size(); i += 2) {
      ASSERT_EQ(got[i], want[i]) << "frame " << f << " byte " << i;
      ASSERT_EQ(got[i + 1], got[i]) << "8 bits widened";
    }
  }

  // Hidden colours of 8-bit frames, verified with their allowance only.
  // (With the engine, whose streams beat the input's own.)
  for (const AnimSpec* anim : {&Specs()[0], &Specs()[1], &Specs()[4], &Specs()[5]}) {
    const Bytes alpha = Serialize(Build(*anim).chunks);
    // Starts from fresh settings so that lossy_8bit from the part above does not carry over.
    s = KolvexPNGSettings();
    s.iterations_small = 2;
    s.lossy_transparent = true;
    out.clear();
    ASSERT_TRUE(KolvexPNGRecompress(alpha, s, &out).ok());
    EXPECT_TRUE(KolvexPNGSameImage(alpha, out, true, false)) << anim->name;
    // The strict comparison has to fail, which shows that hidden colours really changed and the
    // allowance was needed.
    EXPECT_FALSE(KolvexPNGSameImage(alpha, out, false, false)) << anim->name;
  }

  std::vector<Chunk> keyed = Build(Specs()[2]).chunks;
  // Position 2 is right after IHDR and acTL, before the first frame. The key is the 16-bit colour
  // (1, 2, 3); cut to high bytes it would be (0, 0, 0), which other colours such as (4, 5, 6)
  // would then match and turn transparent.
  keyed.insert(keyed.begin() + 2, {"tRNS", {0, 1, 0, 2, 0, 3}});
  s = Quick();
  out.clear();
  // Without the reduction to 8 bits the same file is accepted, so the refusal below is due to
  // lossy_8bit.
  ASSERT_TRUE(KolvexPNGRecompress(Serialize(keyed), s, &out).ok());
  s.lossy_8bit = true;
  out.clear();
  EXPECT_EQ(KolvexPNGRecompress(Serialize(keyed), s, &out),
            KolvexPNGCodecStatus(KOLVEX_PNG_LOSSY_KEY_COLOR));
  EXPECT_TRUE(out.empty());
}

}  // namespace
