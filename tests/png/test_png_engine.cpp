// The PNG optimizer engine on images built here: deflate adaptor, strategy
// trials, lossy transforms, chunk keeping and the whole flow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/kolvex_lib.h"
#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "png/png_internal.h"
#include "png/png_util.h"
#include "cli/program_log.h"
#include "png/png_verify.h"
#include "second_decoder.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::PngChunk;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// ---- Building and reading PNG files ----

uint32_t Get32(const Bytes& b, size_t pos) {
  // Combines four bytes with the highest first, the byte order PNG uses for its numbers. The index
  // is not checked, so the caller must make sure that pos + 4 does not pass the end of b.
  return (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) |
         b[pos + 3];
}

// One chunk as it stands in a file. pos is the offset of its length field, and bytes holds the
// whole chunk: length, type, data and CRC. Two chunks are therefore equal only if their CRCs agree
// too.
struct ChunkAt {
  std::string type;
  size_t pos;
  Bytes bytes;
};

// Walks the chunks by their length fields without checking any CRC. The walk does not stop at
// IEND, so chunks appended after the end are listed as well; the tests on trailing chunks depend
// on that.
std::vector<ChunkAt> ChunksOf(const Bytes& png) {
  std::vector<ChunkAt> out;
  // Skips the 8-byte PNG signature.
  size_t pos = 8;
  // A chunk takes at least 12 bytes: 4 of length, 4 of type and 4 of CRC. An empty or shorter
  // input gives an empty list.
  while (pos + 12 <= png.size()) {
    const uint32_t len = Get32(png, pos);
    // The loop condition keeps the right side from going below zero. Comparing this way round,
    // rather than adding to len, also keeps a huge length field from overflowing.
    if (len > png.size() - pos - 12) break;
    out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8), pos,
                   Bytes(png.begin() + pos, png.begin() + pos + 12 + len)});
    pos += 12 + len;
  }
  return out;
}

std::vector<std::string> TypesOf(const Bytes& png) {
  std::vector<std::string> types;
  for (const auto& c : ChunksOf(png)) types.push_back(c.type);
  return types;
}

// Inserts chunk before the first chunk of the given type.
Bytes InsertBefore(Bytes png, const std::string& type, const Bytes& chunk) {
  for (const auto& c : ChunksOf(png)) {
    // The first match wins, and the new chunk lands directly before it. Repeated calls with the
    // same type therefore leave the inserted chunks in the order of the calls. The function
    // returns at once, because the offsets in the list no longer fit png after the insertion.
    if (c.type == type) {
      png.insert(png.begin() + c.pos, chunk.begin(), chunk.end());
      return png;
    }
  }
  // A missing type marks the test as failed but does not stop it; the image comes back unchanged.
  ADD_FAILURE() << "no " << type;
  return png;
}

Bytes Append(Bytes png, const Bytes& tail) {
  png.insert(png.end(), tail.begin(), tail.end());
  return png;
}

// Joins the data of the IDAT chunks into one zlib stream, since PNG allows that stream to be split
// over several chunks. Each chunk loses its 8 bytes of length and type in front and its 4 bytes of
// CRC behind.
Bytes IdatStream(const Bytes& png) {
  Bytes out;
  for (const auto& c : ChunksOf(png)) {
    if (c.type == "IDAT") out.insert(out.end(), c.bytes.begin() + 8, c.bytes.end() - 4);
  }
  return out;
}

// IHDR comes first, so its fields have fixed offsets: 8 bytes of signature, 8 of length and type,
// 4 of width and 4 of height put the bit depth at 24 and the colour type at 25. at() throws if the
// output is too short.
unsigned ColourType(const Bytes& png) { return png.at(25); }
unsigned BitDepth(const Bytes& png) { return png.at(24); }

// Describes the pixel format that EncodeExact writes and RandomImage sizes its data for. Both must
// get the same mode, or the number of raw bytes does not fit the image.
struct PixelMode {
  LodePNGColorType type;
  unsigned depth;
  bool interlaced = false;
  unsigned palette = 0;      // palette entries
  bool palette_alpha = false;  // some entries not opaque (tRNS)
  bool key = false;          // grey or RGB colour key (tRNS)
};

// Encodes raw pixels exactly in the given mode (no automatic conversion).
Bytes EncodeExact(const Bytes& raw, unsigned w, unsigned h, const PixelMode& mode) {
  lodepng::State st;
  // With automatic conversion on, LodePNG would pick the smallest fitting mode itself, and the
  // tests could not be sure which input format they exercise.
  st.encoder.auto_convert = 0;
  st.encoder.add_id = 0;
  // The raw and the PNG side get the same mode, palette and key, so the samples pass through
  // without any conversion.
  for (LodePNGColorMode* m : {&st.info_raw, &st.info_png.color}) {
    m->colortype = mode.type;
    m->bitdepth = mode.depth;
    for (unsigned i = 0; i < mode.palette; ++i) {
      // The factors spread the entries over the colour range modulo 256: entry 1 is (37, 98, 113).
      // With palette_alpha every third entry gets its own alpha: entry 0 gets 0, entry 3 gets 150,
      // and entry 6 gets 300 & 255 = 44.
      lodepng_palette_add(m, (i * 37) & 255, (i * 91 + 7) & 255, (i * 13 + 100) & 255,
                          mode.palette_alpha && i % 3 == 0 ? (i * 50) & 255 : 255);
    }
    if (mode.key) {
      m->key_defined = 1;
      // The key must fit the sample depth: at 8 bits 0x12 stays 18, at 4 bits it would become 2.
      // All three channels are set, as grey reads the red one and RGB needs all of them.
      m->key_r = m->key_g = m->key_b = mode.depth == 16 ? 0x1234 : 0x12 % (1u << mode.depth);
    }
  }
  st.info_png.interlace_method = mode.interlaced ? 1 : 0;
  Bytes png;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed encode
  // is reported, and the test goes on with whatever png holds.
  EXPECT_EQ(lodepng::encode(png, raw, w, h, st), 0u);
  return png;
}

// Random samples in the packed layout LodePNG takes, where rows are not padded to whole bytes. The
// seed fixes the content, so a failure can be repeated.
Bytes RandomImage(unsigned w, unsigned h, const PixelMode& mode, unsigned seed) {
  lodepng::State st;
  LodePNGColorMode cm = st.info_raw;
  cm.colortype = mode.type;
  cm.bitdepth = mode.depth;
  // The total is rounded up to a whole byte: 13 x 11 pixels of 1-bit grey are 143 bits, which
  // makes 18 bytes.
  const size_t bits = size_t{w} * h * lodepng_get_bpp(&cm);
  return kolvex_test::RandomBytes((bits + 7) / 8, seed);
}

// An image in a form that compares across colour types and depths, with four samples per pixel in
// RGBA order. The defaulted comparison includes width and height, so equal samples in another
// shape do not count as equal.
struct Rgba16 {
  unsigned w = 0, h = 0;
  std::vector<uint16_t> px;
  bool operator==(const Rgba16&) const = default;
};

// Asking for 16-bit RGBA whatever the file holds lets an input and its recompressed form be
// compared without loss. An 8-bit sample such as 0xAB widens to 0xABAB, so a change of depth alone
// makes no difference.
Rgba16 Decode16(const Bytes& png) {
  Rgba16 img;
  Bytes raw;
  EXPECT_EQ(lodepng::decode(raw, img.w, img.h, png, LCT_RGBA, 16), 0u);
  // LodePNG delivers 16-bit samples with the high byte first.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) img.px.push_back((raw[i] << 8) | raw[i + 1]);
  return img;
}

// Decodes to 8-bit RGBA, the default of LodePNG's C++ call. This suits images of at most 8 bits
// per sample; deeper ones would lose their low bytes, and Decode16 serves those.
Bytes Decode8(const Bytes& png, unsigned* w, unsigned* h) {
  Bytes raw;
  EXPECT_EQ(lodepng::decode(raw, *w, *h, png), 0u);
  return raw;
}

// RGBA 8-bit pixels to a PNG, letting LodePNG choose the mode.
Bytes EncodeRgba(const Bytes& rgba, unsigned w, unsigned h) {
  Bytes png;
  EXPECT_EQ(lodepng::encode(png, rgba, w, h), 0u);
  return png;
}

// Settings without the slow deflate engine, for the many tests where only the choice of format,
// filter or chunks matters.
KolvexPNGSettings Quick() {
  KolvexPNGSettings s;
  s.optimal_deflate = false;
  return s;
}

KolvexPNGSettings Filters(std::vector<KolvexFilterStrategy> filters) {
  KolvexPNGSettings s = Quick();
  // The automatic choice is switched off so that the given list decides which strategies run.
  s.auto_choose_filter = false;
  s.filters = std::move(filters);
  return s;
}

const KolvexStatus kUnusable = KolvexPNGCodecStatus(KOLVEX_PNG_UNUSABLE_INPUT);

KolvexStatus Recompress(const Bytes& in, const KolvexPNGSettings& s, Bytes* out,
                        bool verbose = false) {
  // Emptied first, so that a test which reuses the buffer cannot mistake an earlier result for the
  // output of a failed call.
  out->clear();
  // The lines as the program prints them.
  KolvexProgramLog log;
  // The log is set on a copy because it lives only until this function returns; the caller's
  // settings must not keep a pointer to it.
  KolvexPNGSettings printing = s;
  printing.log = &log;
  // The flag can only switch messages on. Settings that already ask for them keep them when
  // verbose is false.
  if (verbose) printing.verbose = true;
  return KolvexPNGRecompress(in, printing, out);
}

// The input state the flow holds after its first decode.
struct Decoded {
  // The pixels are in the form that state.info_raw describes, 8-bit RGBA by default, while
  // state.info_png keeps the colour mode of the file. The trials take both, so image and state
  // must stay in step.
  Bytes image;
  unsigned w = 0, h = 0;
  lodepng::State state;
};

void DecodeInput(const Bytes& png, Decoded* d) {
  // A failed ASSERT leaves only this helper; the calling test runs on with a partly filled
  // structure.
  ASSERT_EQ(lodepng::decode(d->image, d->w, d->h, d->state, png), 0u);
}

// An RGB image of noise: never a palette, never under 4096 bytes.
Bytes NoisyRgb(unsigned w, unsigned h, unsigned seed) {
  return EncodeExact(RandomImage(w, h, {LCT_RGB, 8}, seed), w, h, {LCT_RGB, 8});
}

// A valid file LodePNG decodes, whose filter types cannot be read: an
// ancillary chunk whose type holds a zero byte stops the chunk walk.
Bytes UnusableFilterTypes() {
  // The length is given because a string built from the literal alone would end at the zero byte
  // and give a one-letter type.
  return InsertBefore(NoisyRgb(8, 8, 3), "IDAT", PngChunk(std::string("a\0bc", 4), {1}));
}

// ---- Settings ----

TEST(PngSettings, Defaults) {
  const KolvexPNGSettings s;
  EXPECT_FALSE(s.verbose || s.lossy_transparent || s.lossy_8bit);
  EXPECT_TRUE(s.auto_choose_filter && s.optimal_deflate);
  EXPECT_TRUE(s.filters.empty() && s.keepchunks.empty());
  EXPECT_EQ(s.iterations_small, 15);
  EXPECT_EQ(s.iterations_large, 5);
}

// ---- Deflate adaptor ----

Bytes Adapt(const Bytes& data, const KolvexPNGSettings& s) {
  // Calls the adaptor the way LodePNG does, through a custom context in its compression settings.
  // That context refers to the local settings, report lines and log, so all of them must be
  // declared here and outlive the call.
  LodePNGCompressSettings zs;
  lodepng_compress_settings_init(&zs);
  KolvexProgramLog log;
  KolvexReportLines lines(&log);
  KolvexPNGSettings printing = s;
  printing.report = &lines;
  KolvexPNGDeflateContext context;
  context.settings = &printing;
  zs.custom_context = &context;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  // Zero is LodePNG's code for success, which the adaptor has to follow as it stands in for a
  // LodePNG function.
  EXPECT_EQ(KolvexPNGDeflateAdaptor(&out, &outsize, data.data(), data.size(), &zs), 0u);
  Bytes result(out, out + outsize);
  std::free(out);  // LodePNG releases the buffer this way
  return result;
}

// Checks the size limit from both sides: 199999 bytes must use iterations_small and 200000
// iterations_large. The two counts differ so that a mix-up shows in the output.
TEST(DeflateAdaptor, RunsTheEngineWithIterationsBySize) {
  KolvexPNGSettings s;
  s.iterations_small = 1;
  s.iterations_large = 2;
  for (size_t n : {size_t{199999}, size_t{200000}}) {
    const Bytes data = kolvex_test::TextLike(n, 7);
    const Bytes got = Adapt(data, s);
    // The third value is the iteration count expected for this size. The engine is called directly
    // with it, and byte-equal output shows that the adaptor passed on the right count and added
    // nothing of its own.
    KolvexSettings expected = {0, 0, n < 200000 ? 1 : 2, 1, 15};
    KolvexBitWriter out;
    KolvexEncodeDeflate(&expected, data.data(), data.size(), &out);
    EXPECT_EQ(got, Bytes(out.data(), out.data() + out.size())) << n;
    Bytes inflated;
    std::string error;
    // The stream is read as raw deflate, because LodePNG adds the zlib header and checksum around
    // what the adaptor returns.
    ASSERT_TRUE(kolvex_test::Inflate(got, kolvex_test::Container::kRaw, &inflated, &error))
        << error;
    EXPECT_EQ(inflated, data);
  }
}

TEST(DeflateAdaptor, VerboseReportsOncePerCallAndQuickModeNever) {
  KolvexPNGSettings s;
  s.verbose = true;
  s.iterations_small = 1;
  CaptureStderr();
  Adapt(Bytes(10, 'a'), s);
  std::string err = GetCapturedStderr();
  // The engine's own lines come first; the adaptor's call ends with this.
  const size_t line = err.rfind("Original Size: 10, Deflate: ");
  ASSERT_NE(line, std::string::npos) << err;
  // The first and the last match are the same position, so the line occurs once. The next check
  // finds its newline at the very end, so nothing is printed after it.
  EXPECT_EQ(err.find("Original Size"), line) << err;
  EXPECT_EQ(err.find('\n', line), err.size() - 1) << err;

  // A whole default-mode run: the quick trials never use the engine, the
  // one final trial does (noise stays above the small-output re-encode).
  const Bytes png = NoisyRgb(40, 40, 1);
  Bytes out;
  CaptureStderr();
  // 40 x 40 RGB pixels are 4800 bytes of noise, which deflate cannot bring under the 4096-byte
  // limit. Without a second encoding, the final trial calls the engine a single time.
  ASSERT_TRUE(Recompress(png, s, &out).ok());
  err = GetCapturedStderr();
  // Equal positions mean one match, but also hold when both searches find nothing. The check after
  // this one rules that case out.
  EXPECT_EQ(err.find("Original Size"), err.rfind("Original Size")) << err;
  EXPECT_NE(err.find("Original Size"), std::string::npos);

  // With the engine off, even verbose mode must leave stderr empty, since the lines captured above
  // come from the engine's side.
  s.optimal_deflate = false;
  CaptureStderr();
  ASSERT_TRUE(Recompress(png, s, &out).ok());
  EXPECT_EQ(GetCapturedStderr(), "");
}

// ---- Strategy trials ----

unsigned Trial(const Decoded& d, const Bytes& orig, KolvexFilterStrategy s, Bytes* out,
               bool sixteen_bit = false) {
  // Runs one strategy with the codec's own deflate instead of the engine. orig is the input file,
  // which the predefined strategy reads its filter types from.
  out->clear();
  std::string messages;
  const unsigned status = KolvexPNGEncodeTrial(d.image, d.w, d.h, d.state, sixteen_bit, orig, s,
                                               KolvexPNGDeflater::kCodec, 8192, nullptr, out, &messages);
  // The trial hands its messages back as text instead of printing them. Writing them to stdout
  // lets the tests capture them there.
  std::fputs(messages.c_str(), stdout);
  return status;
}

// Filtering must not change the image, so each strategy is checked for equal pixels. The filter
// bytes are checked for the strategies whose result is known beforehand: the five fixed ones and
// predefined.
TEST(FilterStrategies, EachStrategyFiltersAsNamed) {
  // An input whose rows carry chosen filter types.
  const unsigned w = 16, h = 9;
  lodepng::State st;
  st.encoder.auto_convert = 0;
  st.info_png.color.colortype = st.info_raw.colortype = LCT_RGB;
  // One filter type for each of the 9 rows. All five types occur and the order is irregular, so no
  // fixed strategy could produce this list by chance.
  const Bytes predefined = {3, 1, 4, 1, 0, 2, 4, 3, 0};
  st.encoder.filter_strategy = LFS_PREDEFINED;
  st.encoder.filter_palette_zero = 0;
  // LodePNG keeps just the pointer, so the vector must live until the encode is done.
  st.encoder.predefined_filters = predefined.data();
  Bytes orig;
  ASSERT_EQ(lodepng::encode(orig, RandomImage(w, h, {LCT_RGB, 8}, 5), w, h, st), 0u);
  Decoded d;
  DecodeInput(orig, &d);

  for (int s = 0; s < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++s) {
    Bytes out;
    ASSERT_EQ(Trial(d, orig, static_cast<KolvexFilterStrategy>(s), &out), 0u) << s;
    EXPECT_EQ(Decode16(out), Decode16(orig)) << s;
    EXPECT_EQ(TypesOf(out), (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << s;
    Bytes types;
    ASSERT_EQ(KolvexPNGFilterTypes(types, out), 0u);
    // The first five strategies have the same numbers as the PNG filter types, so s itself is the
    // value expected in every row.
    if (s <= KOLVEX_PNG_FILTER_FOUR) {
      EXPECT_EQ(types, Bytes(h, s)) << s;
    }
    if (s == KOLVEX_PNG_FILTER_PREDEFINED) {
      EXPECT_EQ(types, predefined);
    }
  }
}

// The predefined strategy needs one filter type per row of the image being encoded. Files of
// another height give too many or too few: 9 for 8 rows in the single trial, 5 for 8 in the
// automatic choice.
TEST(FilterStrategies, UnusableInputFilterTypesFailSilentlyWithStatus1) {
  Decoded d;
  DecodeInput(NoisyRgb(8, 8, 1), &d);
  Bytes out;
  unsigned status = 0;
  KolvexFilterStrategy picked;
  CaptureStdout();
  // The input file's filter types describe another height.
  EXPECT_EQ(Trial(d, NoisyRgb(8, 9, 1), KOLVEX_PNG_FILTER_PREDEFINED, &out), 1u);
  KolvexProgramLog log;
  // The automatic choice fails as a whole when its predefined trial does, and it passes that
  // trial's status on.
  EXPECT_FALSE(KolvexPNGPickStrategy(d.image, d.w, d.h, d.state, false, NoisyRgb(8, 5, 1),
                                     &picked, &status, nullptr, &log));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(status, 1u);
}

TEST(FilterStrategies, EncodeFailurePrintsLodePNGsError) {
  Decoded d;
  const Bytes orig = NoisyRgb(8, 8, 1);
  DecodeInput(orig, &d);
  d.image.resize(10);  // fewer bytes than 8x8 pixels
  Bytes out;
  CaptureStdout();
  // The trial returns LodePNG's own error number unchanged. 84 stands for an image buffer too
  // small for the given dimensions.
  EXPECT_EQ(Trial(d, orig, KOLVEX_PNG_FILTER_ZERO, &out), 84u);
  EXPECT_EQ(GetCapturedStdout(), std::string("Encoding error 84: ") + lodepng_error_text(84) + "\n");
}

// A 256-colour image whose palette indices look random while its RGB rows
// differ by a constant: as a palette it is large, as truecolour small.
Decoded PaletteHeavy(unsigned w, unsigned h, unsigned seed) {
  std::vector<int> perm(256);
  for (int i = 0; i < 256; ++i) perm[i] = i;
  std::mt19937 rng(seed);
  // A shuffle written out by hand on mt19937, whose numbers the C++ standard fixes. std::shuffle
  // may give another order with another standard library, and the exact sizes expected further
  // down would no longer hold.
  for (int i = 255; i > 0; --i) std::swap(perm[i], perm[rng() % (i + 1)]);
  Decoded d;
  d.w = w;
  d.h = h;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      // The sum wraps at 256: with perm[x] = 250 in row 10, k is 4 and the pixel (4, 4, 251, 255).
      // Each step down adds 1 to red and green and takes 1 from blue, so the up filter leaves the
      // same three bytes for every pixel. The width may not exceed 256, the size of perm.
      const unsigned char k = static_cast<unsigned char>(perm[x] + y);
      d.image.insert(d.image.end(), {k, k, static_cast<unsigned char>(255 - k), 255});
    }
  }
  return d;
}

// Tests the limit for the second encoding one byte below it and exactly on it.
TEST(FilterStrategies, PaletteOutputsUnder4096BytesAlsoTryTruecolour) {
  struct Case {
    unsigned w, seed;
    size_t palette_size;
  };
  // Found by search: their palette encodings are exactly these sizes.
  for (Case c : {Case{244, 4, 4095}, Case{245, 24, 4096}}) {
    Decoded d = PaletteHeavy(c.w, 14, c.seed);
    // The trial's first encoding, made the same way.
    lodepng::State st;
    st.encoder.zlibsettings.windowsize = 8192;
    st.encoder.filter_palette_zero = 0;
    st.encoder.add_id = 0;
    st.encoder.text_compression = 1;
    // One entry per row, all of type 2, which is what strategy two is expected to use. The vector
    // must outlive the encode call.
    const Bytes twos(d.h, 2);
    st.encoder.filter_strategy = LFS_PREDEFINED;
    st.encoder.predefined_filters = twos.data();
    Bytes palette;
    ASSERT_EQ(lodepng::encode(palette, d.image, d.w, d.h, st), 0u);
    // Confirms that the searched images still hit the limit. If LodePNG's compression changes,
    // this fails first, and new widths and seeds have to be found.
    ASSERT_EQ(palette.size(), c.palette_size);
    ASSERT_EQ(ColourType(palette), 3u);

    Bytes out;
    // The original file may be empty here, because the filter types of a fixed strategy do not
    // come from it.
    ASSERT_EQ(Trial(d, {}, KOLVEX_PNG_FILTER_TWO, &out), 0u);
    // At 4095 bytes the truecolour version is tried, and it wins because it is smaller. At 4096
    // the output must be the first encoding, byte for byte.
    if (c.palette_size < KOLVEX_PNG_SMALL_OUTPUT) {
      EXPECT_EQ(ColourType(out), 2u);
      EXPECT_LT(out.size(), palette.size());
    } else {
      EXPECT_EQ(out, palette);
    }
    unsigned w, h;
    EXPECT_EQ(Decode8(out, &w, &h), d.image);
  }
}

// LodePNG turns a colour key into an alpha channel for images of at most 16 pixels, where a tRNS
// chunk costs more than it saves. Widths 4 and 5 at height 4 give 16 and 20 pixels, one on each
// side of that limit.
TEST(FilterStrategies, TinyImagesWithAColourKeyUseAlphaInstead) {
  // Two colours and one fully transparent pixel: LodePNG picks a palette,
  // the re-encode then truecolour with alpha (16 pixels) or a key (20).
  for (unsigned w : {4u, 5u}) {
    Decoded d;
    d.w = w;
    d.h = 4;
    for (unsigned i = 0; i < w * 4; ++i) {
      // Pixel 5 is (200, 50, 90) and the others (10, 50, 90), except pixel 2, which is fully
      // transparent black. No visible pixel is black, so black can serve as the key.
      const unsigned char v = i == 5 ? 200 : 10;
      if (i == 2) {
        d.image.insert(d.image.end(), {0, 0, 0, 0});
      } else {
        d.image.insert(d.image.end(), {v, 50, 90, 255});
      }
    }
    Bytes out;
    ASSERT_EQ(Trial(d, {}, KOLVEX_PNG_FILTER_ZERO, &out), 0u);
    unsigned ow, oh;
    EXPECT_EQ(Decode8(out, &ow, &oh), d.image) << w;
    const auto types = TypesOf(out);
    if (w == 4) {
      EXPECT_EQ(ColourType(out), 6u);
    } else {
      EXPECT_EQ(ColourType(out), 2u);
      EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tRNS", "IDAT", "IEND"}));
    }
  }
}

TEST(FilterStrategies, SixteenBitPixelsAreEncodedAtFullDepth) {
  const PixelMode mode{LCT_RGBA, 16};
  const Bytes orig = EncodeExact(RandomImage(7, 5, mode, 9), 7, 5, mode);
  Decoded d;
  DecodeInput(orig, &d);
  // DecodeInput leaves 8-bit samples, so the image is decoded again at 16 bits. Pixels and the
  // trial's sixteen_bit flag must agree: this image takes 7 x 5 x 8 = 280 bytes instead of 140.
  d.image.clear();
  ASSERT_EQ(lodepng::decode(d.image, d.w, d.h, orig, LCT_RGBA, 16), 0u);
  Bytes out;
  ASSERT_EQ(Trial(d, orig, KOLVEX_PNG_FILTER_ENTROPY, &out, true), 0u);
  EXPECT_EQ(BitDepth(out), 16u);
  EXPECT_EQ(Decode16(out), Decode16(orig));
}

// Repeats the choice by hand and compares. The inputs are a single pixel, where several filters
// tie, plus noise and an image with regular rows.
TEST(FilterStrategies, PickTakesTheSmallestQuickTrialLowerOnTies) {
  for (const Bytes& orig : {NoisyRgb(1, 1, 2), NoisyRgb(24, 12, 2),
                            EncodeRgba(PaletteHeavy(64, 6, 1).image, 64, 6)}) {
    Decoded d;
    DecodeInput(orig, &d);
    size_t best = SIZE_MAX;
    int expected = -1;
    for (int s = 0; s <= KOLVEX_PNG_FILTER_PREDEFINED; ++s) {
      Bytes out;
      ASSERT_EQ(Trial(d, orig, static_cast<KolvexFilterStrategy>(s), &out), 0u);
      // The strict comparison keeps the earlier strategy when sizes are equal, the rule the picker
      // has to follow as well.
      if (out.size() < best) {
        best = out.size();
        expected = s;
      }
    }
    KolvexFilterStrategy picked;
    // A value the picker would not leave by accident: finding 0 afterwards shows that status was
    // really written.
    unsigned status = 99;
    ASSERT_TRUE(KolvexPNGPickStrategy(d.image, d.w, d.h, d.state, false, orig, &picked, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(picked, expected);
  }
}

// ---- Lossy transforms ----

Bytes Pixels(std::initializer_list<std::array<int, 4>> px) {
  Bytes out;
  for (const auto& p : px) {
    for (int c : p) out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

// A colour is packed with red in the lowest byte and alpha in the highest, so (1, 2, 3, 0) becomes
// 0x00030201. Each call starts from an empty set; otherwise the second result would still hold the
// colours of the first.
TEST(HiddenColours, DistinctColoursCountUpTo257) {
  std::set<uint32_t> colors;
  const Bytes img = Pixels({{1, 2, 3, 0}, {4, 5, 6, 0}, {1, 2, 3, 255}, {1, 2, 3, 255}});
  KolvexPNGDistinctColors(&colors, img, 2, 2, false);
  EXPECT_EQ(colors, (std::set<uint32_t>{0x00030201, 0x00060504, 0xff030201}));
  // With the flag set, all fully transparent pixels count as the one colour 0, so the three
  // colours shrink to two.
  KolvexPNGDistinctColors(&colors, img, 2, 2, true);
  EXPECT_EQ(colors, (std::set<uint32_t>{0, 0xff030201}));
  // A width of zero is valid and yields no colours.
  KolvexPNGDistinctColors(&colors, img, 0, 2, false);
  EXPECT_TRUE(colors.empty());
  Bytes many;
  for (int i = 0; i < 1000; ++i) many.insert(many.end(), {(unsigned char)i, (unsigned char)(i >> 8), 0, 255});
  KolvexPNGDistinctColors(&colors, many, 1000, 1, false);
  // The 1000 pixels are all different, but counting stops at 257. That is enough to know that a
  // palette of 256 entries cannot hold them.
  EXPECT_EQ(colors.size(), 257u);
}

// Two ways of clearing are expected. With semi-transparent pixels, each hidden pixel repeats the
// last visible colour before it; without them, all hidden pixels take the colour of the first
// hidden one.
TEST(HiddenColours, TransparentPixelsTakeOneColourOrTheLastVisibleOne) {
  // 300 colours; the first rows decide the sweep.
  auto make = [](bool semi) {
    Bytes img;
    for (int i = 0; i < 300; ++i) {
      unsigned char a = 255;
      // Pixels 0, 1, 8, 15 and so on are hidden. In the semi case a later rule sets pixels 3, 14,
      // 25 and so on to alpha 128, and it wins where both apply, as at pixel 36.
      if (i % 7 == 1 || i == 0) a = 0;
      if (semi && i % 11 == 3) a = 128;
      img.insert(img.end(), {(unsigned char)i, (unsigned char)(i / 3), (unsigned char)(i >> 8), a});
    }
    return img;
  };
  for (bool semi : {true, false}) {
    Bytes img = make(semi);
    const Bytes before = img;
    lodepng::State st;
    KolvexPNGClearHiddenColors(&img, 300, 1, &st);
    // Black stands for the last visible colour until there is one, so pixels 0 and 1 become black
    // in the semi case. Pixel 8 then takes (7, 2, 0) from pixel 7.
    unsigned char run[3] = {0, 0, 0};
    const unsigned char* first_transparent = &before[0];
    for (size_t i = 0; i < before.size(); i += 4) {
      ASSERT_EQ(img[i + 3], before[i + 3]);
      if (before[i + 3] != 0) {
        // Pixels with any alpha above zero, semi-transparent ones included, must keep their colour
        // exactly.
        for (int c = 0; c < 3; ++c) ASSERT_EQ(img[i + c], before[i + c]);
        for (int c = 0; c < 3; ++c) run[c] = before[i + c];
      } else {
        const unsigned char* want = semi ? run : first_transparent;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(img[i + c], want[c]) << semi << " " << i / 4;
      }
    }
  }
  // Opaque images do not change.
  Bytes opaque = make(false);
  // The alpha bytes start at offset 3 and repeat every 4 bytes.
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  const Bytes before = opaque;
  lodepng::State st;
  KolvexPNGClearHiddenColors(&opaque, 300, 1, &st);
  EXPECT_EQ(opaque, before);
}

TEST(HiddenColours, UnusedPaletteEntriesAreDroppedInOrder) {
  // 16 entries, pixels use 10 of them.
  const PixelMode mode{LCT_PALETTE, 4, false, 16, true};
  Bytes raw;
  const int used[10] = {15, 2, 3, 5, 7, 8, 9, 11, 12, 13};
  // Two 4-bit indices share a byte with the left pixel in the high half, so the first byte is 0xF2
  // for entries 15 and 2. The 40 pixels of the 8 x 5 image fill 20 bytes.
  for (int i = 0; i < 40; i += 2) raw.push_back((used[i % 10] << 4) | used[(i + 1) % 10]);
  const Bytes orig = EncodeExact(raw, 8, 5, mode);
  Decoded d;
  DecodeInput(orig, &d);
  ASSERT_EQ(d.state.info_png.color.palettesize, 16u);
  // The palette has 4 bytes per entry, 64 for 16 entries. It is copied now because the next call
  // changes it in place.
  const Bytes full(d.state.info_png.color.palette, d.state.info_png.color.palette + 64);
  KolvexPNGClearHiddenColors(&d.image, d.w, d.h, &d.state);
  ASSERT_EQ(d.state.info_png.color.palettesize, 10u);
  const Bytes kept(d.state.info_png.color.palette, d.state.info_png.color.palette + 40);
  Bytes want;
  // Builds the expected palette in the order of the old one, 2, 3, 5 up to 15, and not in the
  // order in which the pixels use the entries, which begins with 15.
  for (int i = 0; i < 16; ++i) {
    for (int u : used) {
      if (u == i) want.insert(want.end(), full.begin() + 4 * i, full.begin() + 4 * i + 4);
    }
  }
  EXPECT_EQ(kept, want);

  // Through the flow, with and without the option: same pixels either way
  // (this palette's alpha-0 entry is used, so nothing hidden changes).
  for (bool lossy : {false, true}) {
    KolvexPNGSettings s = Quick();
    s.lossy_transparent = lossy;
    Bytes out;
    ASSERT_TRUE(Recompress(orig, s, &out).ok());
    unsigned w, h;
    Bytes a = Decode8(orig, &w, &h), b = Decode8(out, &w, &h);
    for (size_t i = 0; i < a.size(); i += 4) {
      if (a[i + 3] == 0) {
        // Colour under zero alpha is invisible, so it is blanked in both images at the places
        // where the input is transparent. The alpha values themselves are still compared.
        std::fill(a.begin() + i, a.begin() + i + 3, 0);
        std::fill(b.begin() + i, b.begin() + i + 3, 0);
      }
    }
    EXPECT_EQ(a, b);
  }
}

// ---- The flow ----

std::vector<std::pair<std::string, PixelMode>> AllModes() {
  // Lists each colour type with its depths, plain and interlaced: 22 modes, doubled to 44. The
  // names serve to identify a failing mode.
  std::vector<std::pair<std::string, PixelMode>> modes;
  for (unsigned d : {1u, 2u, 4u, 8u, 16u}) modes.push_back({"grey" + std::to_string(d), {LCT_GREY, d}});
  for (unsigned d : {1u, 2u, 4u, 8u}) {
    // The palette is filled to 1 << d entries, so every random index of d bits refers to an
    // existing entry.
    modes.push_back({"palette" + std::to_string(d), {LCT_PALETTE, d, false, 1u << d}});
    modes.push_back({"palette_trns" + std::to_string(d), {LCT_PALETTE, d, false, 1u << d, true}});
  }
  for (unsigned d : {8u, 16u}) {
    modes.push_back({"rgb" + std::to_string(d), {LCT_RGB, d}});
    modes.push_back({"rgb_key" + std::to_string(d), {LCT_RGB, d, false, 0, false, true}});
    modes.push_back({"grey_alpha" + std::to_string(d), {LCT_GREY_ALPHA, d}});
    modes.push_back({"rgba" + std::to_string(d), {LCT_RGBA, d}});
  }
  modes.push_back({"grey_key8", {LCT_GREY, 8, false, 0, false, true}});
  // The count is taken before the loop, because the loop appends to the same vector. Each mode is
  // also copied before push_back, which may move the elements.
  const size_t n = modes.size();
  for (size_t i = 0; i < n; ++i) {
    auto m = modes[i];
    m.first += "_interlaced";
    m.second.interlaced = true;
    modes.push_back(m);
  }
  return modes;
}

// The chunk types an output may contain when no option asks for others to be kept.
const std::set<std::string> kWrittenChunks = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"};

// At 13 x 11 pixels, rows of low depth end inside a byte and the interlace passes have uneven
// sizes. The text and time chunks are added to show that they are dropped.
TEST(Recompress, EveryColourModeKeepsItsPixels) {
  unsigned seed = 1;
  for (const auto& [name, mode] : AllModes()) {
    Bytes orig = EncodeExact(RandomImage(13, 11, mode, seed++), 13, 11, mode);
    orig = InsertBefore(orig, "IDAT", PngChunk("tEXt", {'k', 0, 'v'}));
    orig = InsertBefore(orig, "IEND", PngChunk("tIME", {7, 0xe0, 1, 2, 3, 4, 5}));
    Bytes out;
    ASSERT_TRUE(Recompress(orig, Quick(), &out).ok()) << name;
    EXPECT_EQ(Decode16(out), Decode16(orig)) << name;
    for (const std::string& t : TypesOf(out)) EXPECT_EQ(kWrittenChunks.count(t), 1u) << name << " " << t;
  }
}

TEST(Recompress, EngineOutputInflatesWithZlib) {
  // The default settings use the engine for the final trial; one iteration keeps the test short.
  KolvexPNGSettings s;
  s.iterations_small = 1;
  for (const PixelMode& mode : {PixelMode{LCT_RGBA, 8}, PixelMode{LCT_PALETTE, 8, true, 256, true},
                           PixelMode{LCT_GREY, 16}}) {
    const Bytes orig = EncodeExact(RandomImage(21, 17, mode, 4), 21, 17, mode);
    Bytes out;
    ASSERT_TRUE(Recompress(orig, s, &out).ok());
    Bytes raw;
    std::string error;
    // The joined IDAT data must form a complete zlib stream, so this also covers the header and
    // checksum around the engine's output.
    EXPECT_TRUE(kolvex_test::Inflate(IdatStream(out), kolvex_test::Container::kZlib, &raw, &error))
        << error;
    EXPECT_EQ(Decode16(out), Decode16(orig));
  }
}

// Extracts name and size from the verbose output: "Filter strategy zero: 123 bytes" gives "zero"
// and 123. It relies on exactly this wording, so a change to the message has to be made here too.
std::vector<std::pair<std::string, int>> ReportLines(const std::string& out) {
  std::vector<std::pair<std::string, int>> lines;
  size_t pos = 0;
  const std::string prefix = "Filter strategy ";
  while ((pos = out.find(prefix, pos)) != std::string::npos) {
    const size_t colon = out.find(": ", pos);
    const size_t end = out.find(" bytes\n", colon);
    lines.push_back({out.substr(pos + prefix.size(), colon - pos - prefix.size()),
                     std::stoi(out.substr(colon + 2, end - colon - 2))});
    // Searching on from the end of this line finds the next one and not the same one again.
    pos = end;
  }
  return lines;
}

TEST(Recompress, StrategiesRunOnceEachInAscendingOrder) {
  const Bytes orig = EncodeRgba(PaletteHeavy(32, 8, 2).image, 32, 8);
  Bytes out;
  CaptureStdout();
  // The list is out of order and names entropy twice; the report must still show three trials in
  // the order of the strategy numbers.
  ASSERT_TRUE(Recompress(orig, Filters({KOLVEX_PNG_FILTER_ENTROPY, KOLVEX_PNG_FILTER_ZERO,
                                      KOLVEX_PNG_FILTER_ENTROPY, KOLVEX_PNG_FILTER_ONE}),
                       &out, true).ok());
  const auto lines = ReportLines(GetCapturedStdout());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "zero");
  EXPECT_EQ(lines[1].first, "one");
  EXPECT_EQ(lines[2].first, "entropy");
  int best = std::min({lines[0].second, lines[1].second, lines[2].second});
  // The output is the smallest of the trials, not simply the last one.
  EXPECT_EQ(static_cast<int>(out.size()), best);

  // Without the message flag nothing is printed.
  CaptureStdout();
  ASSERT_TRUE(Recompress(orig, Filters({KOLVEX_PNG_FILTER_ZERO}), &out).ok());
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(Recompress, EqualSizesKeepTheLowerStrategy) {
  // One pixel: filters 1 to 4 leave it as it is, so only the filter byte
  // differs and the encodings have equal sizes.
  const Bytes orig = NoisyRgb(1, 1, 8);
  Bytes out;
  CaptureStdout();
  ASSERT_TRUE(Recompress(orig, Filters({KOLVEX_PNG_FILTER_FOUR, KOLVEX_PNG_FILTER_TWO,
                                      KOLVEX_PNG_FILTER_THREE}),
                       &out, true).ok());
  const auto lines = ReportLines(GetCapturedStdout());
  ASSERT_EQ(lines.size(), 3u);
  // Makes sure there is a tie; without one, the filter type checked below would say nothing about
  // how ties are settled.
  ASSERT_TRUE(lines[0].second == lines[1].second && lines[1].second == lines[2].second);
  Bytes types;
  ASSERT_EQ(KolvexPNGFilterTypes(types, out), 0u);
  // Strategy two is the lowest of the three, although four was named first.
  EXPECT_EQ(types, Bytes{2});
}

TEST(Recompress, AutomaticChoiceRunsOneFinalTrialForThePick) {
  const Bytes orig = EncodeRgba(PaletteHeavy(40, 10, 3).image, 40, 10);
  Decoded d;
  DecodeInput(orig, &d);
  KolvexFilterStrategy picked;
  unsigned status;
  ASSERT_TRUE(KolvexPNGPickStrategy(d.image, d.w, d.h, d.state, false, orig, &picked, &status));
  // Indexed by the strategy number, so the order must follow the enumeration.
  const char* names[] = {"zero", "one", "two", "three", "four", "minimum sum", "entropy", "predefined"};
  Bytes out;
  CaptureStdout();
  ASSERT_TRUE(Recompress(orig, Quick(), &out, true).ok());
  const auto lines = ReportLines(GetCapturedStdout());
  // The quick trials behind the automatic choice are not reported, just the final one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, names[picked]);
  EXPECT_EQ(lines[0].second, static_cast<int>(out.size()));
}

TEST(Recompress, UnusableFilterTypesAndTheStatusOfTheLastTrial) {
  const Bytes orig = UnusableFilterTypes();
  unsigned w, h;
  Decode8(orig, &w, &h);  // LodePNG itself accepts the file
  Bytes out;
  CaptureStdout();
  EXPECT_EQ(Recompress(orig, Quick(), &out, true), kUnusable)
      << "the automatic choice includes predefined";
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(GetCapturedStdout(), "");

  // The predefined trial fails last: status 1, result from the zero trial.
  for (auto filters : {std::vector{KOLVEX_PNG_FILTER_PREDEFINED, KOLVEX_PNG_FILTER_ZERO},
                       std::vector{KOLVEX_PNG_FILTER_ZERO, KOLVEX_PNG_FILTER_PREDEFINED}}) {
    // Both orders of the list give the same outcome, since strategies run by number and zero comes
    // before predefined. The caller gets an error status and a usable image together.
    EXPECT_EQ(Recompress(orig, Filters(filters), &out), kUnusable);
    EXPECT_EQ(Decode16(out), Decode16(orig));
  }
  // A later success makes the call succeed.
  EXPECT_TRUE(Recompress(orig, Filters({KOLVEX_PNG_FILTER_BRUTE_FORCE, KOLVEX_PNG_FILTER_PREDEFINED}),
                       &out).ok());
  EXPECT_EQ(Decode16(out), Decode16(orig));
}

// Each input is run twice: silently, where the status must carry the code, and with messages on,
// where the printed text must match that code.
TEST(Recompress, DecodeFailuresReturnLodePNGsCode) {
  struct Case {
    Bytes input;
    unsigned code;
  };
  const Bytes good = NoisyRgb(4, 4, 1);
  Bytes badcrc = good;
  badcrc[40] ^= 1;
  const std::string text(40, 'x');
  for (const Case& c : {Case{Bytes(text.begin(), text.end()), 28}, Case{Bytes(5, 1), 27},
                        Case{Bytes{}, 48}, Case{badcrc, 57},
                        Case{Bytes(good.begin(), good.end() - 20), 0}}) {
    Bytes out;
    CaptureStdout();
    const KolvexStatus status = Recompress(c.input, Quick(), &out);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Code 0 marks the truncated file, where the test fixes no particular number and just requires
    // a failure. Cutting 20 bytes removes the 12-byte IEND chunk and the last 8 bytes before it.
    if (c.code) {
      EXPECT_EQ(status, KolvexPNGCodecStatus(c.code));
    }
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(out.empty());
    CaptureStdout();
    Recompress(c.input, Quick(), &out, true);
    const unsigned code = static_cast<unsigned>(status.detail());
    EXPECT_EQ(GetCapturedStdout(), "Decoding error " + std::to_string(code) + ": " +
                                       lodepng_error_text(code) + "\n");
  }
}

// Of the four combinations of options, hidden colours change only when both are on.
// lossy_transparent alone must leave a 16-bit image exactly as it was.
TEST(Recompress, SixteenBitInputs) {
  // Fully transparent pixels with colour, semi-transparent ones, and
  // channels whose low byte matters.
  const unsigned w = 9, h = 3;
  Bytes raw = RandomImage(w, h, {LCT_RGBA, 16}, 12);
  for (size_t i = 0; i < raw.size(); i += 8) {
    // A pixel has 8 bytes with alpha in the last two, and a step of 24 bytes makes every third
    // pixel fully transparent: 9 of the 27.
    if (i % 24 == 0) raw[i + 6] = raw[i + 7] = 0;
  }
  const Bytes orig = EncodeExact(raw, w, h, {LCT_RGBA, 16});
  const Rgba16 in = Decode16(orig);
  struct Case {
    bool lossy_transparent, lossy_8bit;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    KolvexPNGSettings s = Quick();
    s.lossy_transparent = c.lossy_transparent;
    s.lossy_8bit = c.lossy_8bit;
    Bytes out;
    ASSERT_TRUE(Recompress(orig, s, &out).ok());
    const Rgba16 got = Decode16(out);
    EXPECT_EQ(BitDepth(out), c.lossy_8bit ? 8u : 16u);
    size_t changed_hidden = 0;
    for (size_t i = 0; i < in.px.size(); ++i) {
      // Reduction keeps the high byte, and decoding to 16 bits repeats it, which equals
      // multiplying by 257: 0x1234 becomes 0x1212.
      uint16_t want = c.lossy_8bit ? (in.px[i] >> 8) * 257 : in.px[i];
      // i - i % 4 + 3 is the alpha sample of the same pixel. Its high byte decides, because an
      // alpha such as 0x00ff turns into 0 at 8 bits and the pixel becomes hidden. The alpha sample
      // itself is not counted as hidden.
      const bool hidden = in.px[i - i % 4 + 3] >> 8 == 0 && i % 4 != 3;
      if (hidden && c.lossy_transparent && c.lossy_8bit) {
        changed_hidden += got.px[i] != want;
        continue;
      }
      EXPECT_EQ(got.px[i], want) << i;
    }
    if (c.lossy_transparent && c.lossy_8bit) {
      // Skipping the hidden samples above would also let an unchanged image pass, so at least one
      // of them must differ.
      EXPECT_GT(changed_hidden, 0u);
    }
  }
}

// ---- Chunk keeping ----

struct Kept {
  Bytes orig, result;
};

Kept KeepChunks(const Bytes& orig, std::vector<std::string> names,
                KolvexPNGSettings s = Quick()) {
  s.keepchunks = std::move(names);
  Kept k{orig, {}};
  // The status is ignored on purpose, since callers look at the result; a test that needs the
  // status calls Recompress itself.
  Recompress(orig, s, &k.result);
  return k;
}

TEST(KeepChunks, ChunksLandWhereTheyStoodRelativeToPaletteAndImageData) {
  // An RGB input of three colours in noise (the result is a palette image)
  // with chunks before the image data, after it and after IEND (which are
  // no part of the image and never copied).
  Bytes rgb;
  const Bytes noise = kolvex_test::RandomBytes(64 * 64, 5);
  // The remainder gives the red values 0, 80 and 160. The noise leaves truecolour little to gain
  // from filtering, so the palette form stays smaller.
  for (unsigned char n : noise) rgb.insert(rgb.end(), {(unsigned char)(n % 3 * 80), 7, 9});
  const Bytes gama = PngChunk("gAMA", {0, 0, 0xb1, 0x8f}), text = PngChunk("tEXt", {'a', 0, 'b'});
  const Bytes late = PngChunk("laTe", {1});
  Bytes orig = EncodeExact(rgb, 64, 64, {LCT_RGB, 8});
  orig = InsertBefore(orig, "IDAT", gama);
  orig = InsertBefore(orig, "IEND", text);
  orig = Append(orig, late);

  const Kept k = KeepChunks(orig, {"tEXt", "gAMA", "laTe"});
  // The input has no PLTE, so gAMA is known only to stand before the image data. It must still
  // come before the new PLTE, where PNG requires it.
  EXPECT_EQ(TypesOf(k.result),
            (std::vector<std::string>{"IHDR", "gAMA", "PLTE", "IDAT", "tEXt", "IEND"}));
  const auto chunks = ChunksOf(k.result);
  EXPECT_EQ(chunks[1].bytes, gama);
  EXPECT_EQ(chunks[4].bytes, text);

  // A chunk between PLTE and IDAT of a palette input: right before IDAT.
  Bytes pal = EncodeExact(Bytes(32, 0x12), 8, 8, {LCT_PALETTE, 4, false, 16});
  // PNG stores hIST as one 2-byte number per palette entry, so 16 entries need 32 bytes.
  pal = InsertBefore(pal, "IDAT", PngChunk("hIST", Bytes(32, 1)));
  pal = InsertBefore(pal, "PLTE", gama);
  // This small result has no PLTE at all, yet the two chunks keep their order and stay before
  // IDAT.
  EXPECT_EQ(TypesOf(KeepChunks(pal, {"hIST", "gAMA"}).result),
            (std::vector<std::string>{"IHDR", "gAMA", "hIST", "IDAT", "IEND"}));
}

// Chunks after IEND that would break the result where they were copied: a
// transparency chunk (whose place is before the image data) and a text
// chunk without a keyword. The result has neither, ends at its IEND, and
// libpng reads the same pixels as the codec.
TEST(KeepChunks, NothingAfterTheEndIsCopied) {
  const Bytes orig = NoisyRgb(8, 8, 4);
  const Bytes tail = kolvex_test::Concat({PngChunk("tRNS", {0, 1, 0, 2, 0, 3}),
                                          PngChunk("tEXt", {0, 'x'}), PngChunk("IEND", {})});
  const Kept k = KeepChunks(Append(orig, tail), {"tRNS", "tEXt"});
  ASSERT_FALSE(k.result.empty());
  EXPECT_EQ(TypesOf(k.result), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  std::vector<std::string> names[3];
  std::vector<Bytes> chunks[3];
  KolvexPNGReadChunks(names, chunks, k.result);
  // The reader leaves out IHDR, IDAT and IEND, so with nothing copied its three lists must all be
  // empty.
  for (const auto& list : names) EXPECT_TRUE(list.empty());
  Bytes theirs;
  unsigned w = 0, h = 0;
  std::string why;
  // A second decoder is asked because LodePNG alone might accept a file that others reject.
  ASSERT_TRUE(KolvexSecondDecodeRGBA16(k.result, &theirs, &w, &h, &why)) << why;
  Rgba16 seen{w, h, {}};
  for (size_t i = 0; i + 1 < theirs.size(); i += 2) seen.px.push_back((theirs[i] << 8) | theirs[i + 1]);
  EXPECT_EQ(seen, Decode16(orig));
}

TEST(KeepChunks, NamedTwiceGivesTwoCopiesAndCriticalNamesCopyNothing) {
  Bytes orig = NoisyRgb(6, 6, 2);
  orig = InsertBefore(orig, "IEND", PngChunk("tEXt", {'a', 0, '1'}));
  orig = InsertBefore(orig, "IDAT", PngChunk("tEXt", {'b', 0, '2'}));
  auto count = [](const Bytes& png, const std::string& type) {
    size_t n = 0;
    for (const auto& t : TypesOf(png)) n += t == type;
    return n;
  };
  // The input has one text chunk on each side of the image data. Each mention of the name copies
  // both, so two mentions give four.
  EXPECT_EQ(count(KeepChunks(orig, {"tEXt", "tEXt"}).result, "tEXt"), 4u);
  EXPECT_EQ(count(KeepChunks(orig, {"tEXt"}).result, "tEXt"), 2u);
  // Neither another case nor a leading part of the name counts as a match.
  EXPECT_EQ(count(KeepChunks(orig, {"TEXT", "tEX"}).result, "tEXt"), 0u) << "names match exactly";

  Bytes plain;
  ASSERT_TRUE(Recompress(orig, Quick(), &plain).ok());
  // IHDR, PLTE, IDAT and IEND belong to the new encoding, so naming them must give the same bytes
  // as naming nothing.
  EXPECT_EQ(KeepChunks(orig, {"IHDR", "PLTE", "IDAT", "IEND"}).result, plain);

  // Copying runs even when the last trial failed.
  // (The chunk walk stops at the chunk that makes the filter types
  // unusable, so the kept chunk stands before it.)
  Bytes bad = InsertBefore(NoisyRgb(8, 8, 3), "IDAT", PngChunk("tEXt", {'c', 0, '3'}));
  bad = InsertBefore(bad, "IDAT", PngChunk(std::string("a\0bc", 4), {1}));
  // Zero supplies the image, and predefined then fails last, so the call returns an error along
  // with an output that still needs its chunk.
  KolvexPNGSettings s = Filters({KOLVEX_PNG_FILTER_ZERO, KOLVEX_PNG_FILTER_PREDEFINED});
  s.keepchunks = {"tEXt"};
  Bytes out;
  EXPECT_EQ(Recompress(bad, s, &out), kUnusable);
  EXPECT_EQ(count(out, "tEXt"), 1u);
}

// ---- Colour chunks (--keepcolor) ----

// Every chunk that changes how the image is shown, as an encoder writes it.
std::vector<Bytes> ColorChunks() {
  // An iCCP chunk begins with a profile name, a zero byte and the compression method 0, followed
  // by the zlib stream. The profile here is filler text, not a real ICC profile.
  Bytes icc = {'D', 'i', 's', 'p', 'l', 'a', 'y', 0, 0};
  const Bytes profile = kolvex_test::TextLike(300, 4);
  Bytes z(compressBound(static_cast<uLong>(profile.size())));
  // compress2 takes the buffer's capacity in this variable and leaves the actual size in it; only
  // that many bytes go into the chunk.
  uLongf zsize = z.size();
  EXPECT_EQ(compress2(z.data(), &zsize, profile.data(), static_cast<uLong>(profile.size()), 9), Z_OK);
  icc.insert(icc.end(), z.begin(), z.begin() + zsize);
  // Other tests pick chunks by position: 0 is gAMA, 2 is sRGB, 3 is iCCP and 4 is sBIT. New chunks
  // belong at the end of the list.
  return {PngChunk("gAMA", {0, 0, 0xb1, 0x8f}),
          PngChunk("cHRM", Bytes(32, 0x21)),
          PngChunk("sRGB", {1}),
          PngChunk("iCCP", icc),
          PngChunk("sBIT", {5, 6, 5}),
          PngChunk("cICP", {1, 13, 0, 1}),
          PngChunk("mDCV", Bytes(24, 0x33)),
          PngChunk("cLLI", {0, 0, 0x27, 0x10, 0, 0, 0x13, 0x88}),
          PngChunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, 5})};
}

// Where the chunk stands in png (npos when absent), and how often.
size_t FindChunk(const Bytes& png, const Bytes& chunk, size_t* count) {
  size_t at = std::string::npos;
  *count = 0;
  for (const auto& c : ChunksOf(png)) {
    // Comparing the whole chunk, CRC included, means that a copy with any changed byte is not
    // counted.
    if (c.bytes == chunk) {
      if (*count == 0) at = c.pos;
      ++*count;
    }
  }
  return at;
}

size_t FirstOf(const Bytes& png, const std::string& type) {
  for (const auto& c : ChunksOf(png)) {
    if (c.type == type) return c.pos;
  }
  // npos is the largest size_t, so "stands before" holds for any position when the type is
  // missing. Tests that compare positions must first make sure the chunk exists.
  return std::string::npos;
}

KolvexPNGSettings KeepColor(std::vector<std::string> keepchunks = {}) {
  KolvexPNGSettings s = Quick();
  s.keepcolor = true;
  s.keepchunks = std::move(keepchunks);
  return s;
}

// An RGB image of four colours (the result is a palette image) carrying
// each colour chunk before its image data: kept once, byte for byte, before
// PLTE and IDAT; dropped without the switch. Where decoders ignore it (after
// a PLTE or the image data) only eXIf is kept, where it stood.
TEST(KeepColor, EachChunkKeptAsItIsWherePngWantsIt) {
  Bytes rgb;
  for (unsigned i = 0; i < 24 * 24; ++i) {
    // Gives the four values 0, 60, 120 and 180 in a pattern. For i = 30 the terms are 8 and 1, 9 %
    // 4 is 1, and v is 60, which makes the pixel (60, 195, 40).
    const unsigned char v = static_cast<unsigned char>((i * 7 / 24 + i % 24 / 6) % 4 * 60);
    rgb.insert(rgb.end(), {v, static_cast<unsigned char>(255 - v), 40});
  }
  const Bytes plain_rgb = EncodeExact(rgb, 24, 24, {LCT_RGB, 8});
  const Bytes palette = EncodeExact(Bytes(64, 0x21), 8, 8, {LCT_PALETTE, 4, false, 16});
  for (const Bytes& chunk : ColorChunks()) {
    const std::string type(chunk.begin() + 4, chunk.begin() + 8);
    struct Place {
      const char* name;
      Bytes input;
      bool after_idat;
    };
    const std::vector<Place> places = {
        {"before IDAT", InsertBefore(plain_rgb, "IDAT", chunk), false},
        {"after IDAT", InsertBefore(plain_rgb, "IEND", chunk), true},
        {"after PLTE", InsertBefore(palette, "IDAT", chunk), false},
    };
    for (const Place& p : places) {
      // sBIT is checked with the truecolour inputs only; the palette input is left out for it.
      if (type != "sBIT" || p.input.at(25) == 2) {
        SCOPED_TRACE(type + " " + p.name);
        Bytes out;
        ASSERT_TRUE(Recompress(p.input, KeepColor(), &out).ok());
        EXPECT_TRUE(KolvexPNGSameImage(p.input, out, false, false));
        size_t count = 0;
        const size_t at = FindChunk(out, chunk, &count);
        // A palette input is the "after PLTE" case, since the chunk was inserted between its PLTE
        // and IDAT.
        const bool ignored = p.after_idat || p.input.at(25) == 3;
        if (ignored && type != "eXIf") {
          EXPECT_EQ(count, 0u);
        } else {
          EXPECT_EQ(count, 1u);
          if (p.after_idat) {
            EXPECT_GT(at, FirstOf(out, "IDAT"));
          } else {
            EXPECT_LT(at, FirstOf(out, "IDAT"));
          }
          if (!ignored) {
            // Comes before the position check, which would hold for any position if the output had
            // no PLTE.
            EXPECT_EQ(ColourType(out), 3u) << "a PLTE for the chunk to stand before";
            EXPECT_LT(at, FirstOf(out, "PLTE"));
          }
        }
        ASSERT_TRUE(Recompress(p.input, Quick(), &out).ok());
        // Without the switch even eXIf must be gone, wherever it stood.
        EXPECT_EQ(FindChunk(out, chunk, &count), std::string::npos);
      }
    }
  }
}

// With --keepchunks too: a colour chunk named there is still kept once,
// other names as without --keepcolor; the order of the input stays.
TEST(KeepColor, CombinesWithKeepchunks) {
  const std::vector<Bytes> color = ColorChunks();
  const Bytes text = PngChunk("tEXt", {'a', 0, 'b'});
  Bytes in = NoisyRgb(12, 12, 9);
  // Each chunk goes directly before IDAT, so the file holds them in the order of this list.
  for (const Bytes& c : {color[0], text, color[2], color[3]}) in = InsertBefore(in, "IDAT", c);
  Bytes out;
  // gAMA and iCCP are requested by both options and must appear once. sRGB comes from the colour
  // switch alone, and tEXt from its name alone.
  ASSERT_TRUE(Recompress(in, KeepColor({"gAMA", "tEXt", "iCCP"}), &out).ok());
  EXPECT_EQ(TypesOf(out), (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "sRGB", "iCCP", "IDAT",
                                                    "IEND"}));
  ASSERT_TRUE(Recompress(in, KeepColor(), &out).ok());
  EXPECT_EQ(TypesOf(out), (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "iCCP", "IDAT", "IEND"}));
}

// The codec would make a grey image of grey-looking RGB pixels, which an RGB
// ICC profile or a three-channel sBIT does not fit; and a 2-bit grey image
// of an 8-bit one, where sBIT may not say 8.
TEST(KeepColor, ResultColourTypeFitsTheKeptChunks) {
  Bytes rgb;
  for (unsigned i = 0; i < 16 * 16; ++i) {
    // Equal channels make the pixels grey although the file is RGB. The value wraps at 256: i = 16
    // gives 592 + 11 = 603, which becomes 91.
    const unsigned char v = static_cast<unsigned char>((i * 37 + i / 16 * 11) & 255);
    rgb.insert(rgb.end(), {v, v, v});
  }
  const Bytes grey_rgb = EncodeExact(rgb, 16, 16, {LCT_RGB, 8});
  Bytes out;
  ASSERT_TRUE(Recompress(grey_rgb, Quick(), &out).ok());
  // Shows that the codec really prefers grey for this image; otherwise the checks below would pass
  // without the chunks having any effect.
  ASSERT_EQ(ColourType(out), 0u) << "the codec's own choice";
  const std::vector<Bytes> color = ColorChunks();
  for (const Bytes& chunk : {color[3], color[4]}) {
    const Bytes in = InsertBefore(grey_rgb, "IDAT", chunk);
    ASSERT_TRUE(Recompress(in, KeepColor(), &out).ok());
    // Truecolour and palette both count as colour images in PNG, so either fits an RGB profile and
    // an sBIT with three values.
    EXPECT_TRUE(ColourType(out) == 2 || ColourType(out) == 3) << ColourType(out);
    EXPECT_TRUE(KolvexPNGSameImage(in, out, false, false));
    size_t count = 0;
    EXPECT_NE(FindChunk(out, chunk, &count), std::string::npos);
  }
  // Grey samples with a grey profile stay grey.
  Bytes grey(16 * 16);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 5);
  // This is the same iCCP chunk as above, so the different outcome comes from the input and not
  // from the chunk's content.
  ASSERT_TRUE(Recompress(InsertBefore(EncodeExact(grey, 16, 16, {LCT_GREY, 8}), "IDAT", color[3]),
                       KeepColor(), &out).ok());
  EXPECT_EQ(ColourType(out), 0u);

  Bytes levels(8 * 8);
  // The values 0, 85, 170 and 255 are exactly the four levels of 2-bit grey, so the codec can
  // reduce the depth without loss.
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<unsigned char>(85 * (i % 4));
  const Bytes in = InsertBefore(EncodeExact(levels, 8, 8, {LCT_GREY, 8}), "IDAT",
                                PngChunk("sBIT", {8}));
  ASSERT_TRUE(Recompress(in, KeepColor(), &out).ok());
  ASSERT_EQ(BitDepth(out), 2u);
  size_t count = 0;
  // PNG does not allow sBIT to exceed the sample depth, so the 8 must be lowered to 2 with the
  // image. Here the chunk is adapted instead of copied byte for byte.
  EXPECT_NE(FindChunk(out, PngChunk("sBIT", {2}), &count), std::string::npos);
}

}  // namespace
