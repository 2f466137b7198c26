// The animation's chunks, frame rows inflated with zlib, PNG filters undone
// and applied, and the frame-by-frame comparison.
#include "png/apng_frames.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/util.h"
#include "png/png_util.h"

namespace {

// Each byte is widened to 32 bits before the shift, because a top byte of 128 or more moved up by
// 24 as a plain int would reach the sign bit.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kFrameControlSize = 26;

// Adam7 pass geometry.
constexpr unsigned kAdam7Ix[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr unsigned kAdam7Iy[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr unsigned kAdam7Dx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr unsigned kAdam7Dy[7] = {8, 8, 8, 4, 4, 2, 2};

// Checks the chunk length before any field is read, as the offsets up to p[25] rely on it. The
// sequence number in the first four bytes is left to the caller, which compares it before calling.
// The image size in a must already be set, since the frame's rectangle is tested against it.
unsigned ReadFrameControl(const unsigned char* p, uint32_t length, const KolvexPNGAnimation& a,
                          KolvexPNGFrameControl* c) {
  if (length != kFrameControlSize) return KOLVEX_PNG_BAD_FRAME_CONTROL;
  c->width = Be32(p + 4);
  c->height = Be32(p + 8);
  c->x_offset = Be32(p + 12);
  c->y_offset = Be32(p + 16);
  c->delay_num = Be16(p + 20);
  c->delay_den = Be16(p + 22);
  c->dispose_op = p[24];
  c->blend_op = p[25];
  if (c->width == 0 || c->height == 0 || c->dispose_op > 2 || c->blend_op > 1) return KOLVEX_PNG_BAD_FRAME_CONTROL;
  // Summed in 64 bits: an offset of 0xffffffff plus a width of 1 would wrap to 0 in 32 bits and
  // pass as inside the image.
  if (uint64_t{c->x_offset} + c->width > a.width || uint64_t{c->y_offset} + c->height > a.height) {
    return KOLVEX_PNG_FRAME_OUTSIDE;
  }
  return 0;
}

// Picks whichever of left, above and upper left is nearest to a + b - c. Ties go to a, then b, an
// order the PNG format fixes, so changing it would decode wrong bytes. With a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b is returned.
unsigned char Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// What filter type predicts for byte i of a row from the raw bytes before it
// (d bytes a pixel) and the raw row above (null: the first row).
int Predicted(unsigned type, const unsigned char* cur, const unsigned char* prev, size_t i,
              unsigned d) {
  // Neighbours left of the row or above the first row count as zero, so every filter type works at
  // the edges without special cases.
  const int a = i >= d ? cur[i - d] : 0;
  const int b = prev ? prev[i] : 0;
  const int c = prev && i >= d ? prev[i - d] : 0;
  switch (type) {
    case 1: return a;
    case 2: return b;
    // The sum is held in an int, so 255 + 255 gives 510 and halves to 255 instead of wrapping at a
    // byte first.
    case 3: return (a + b) >> 1;
    case 4: return Paeth(a, b, c);
    default: return 0;
  }
}

// One row filtered with type from raw cur and raw prev (null: the first row).
void FilterRow(unsigned type, const unsigned char* cur, const unsigned char* prev, size_t n,
               unsigned d, unsigned char* out) {
  for (size_t i = 0; i < n; ++i) {
    // The difference is kept modulo 256, which makes it reversible: raw 3 predicted as 5 is stored
    // as 254, and UnfilterRow gets 254 + 5 = 259, which is 3 again.
    out[i] = static_cast<unsigned char>(cur[i] - Predicted(type, cur, prev, i, d));
  }
}

// Undone in place: the bytes before i are raw again when byte i is predicted.
void UnfilterRow(unsigned type, unsigned char* cur, const unsigned char* prev, size_t n, unsigned d) {
  for (size_t i = 0; i < n; ++i) {
    cur[i] = static_cast<unsigned char>(cur[i] + Predicted(type, cur, prev, i, d));
  }
}

// The smaller the better for each heuristic.
double RowCost(KolvexPNGRowFilter filter, const unsigned char* row, size_t n) {
  if (filter == KolvexPNGRowFilter::kMinimumSum) {
    uint64_t sum = 0;
    // Bytes count by their distance from zero as wrapped differences: 1 and 255 both cost 1, while
    // 128 costs the most, 128.
    for (size_t i = 0; i < n; ++i) sum += row[i] < 128 ? row[i] : 256 - row[i];
    return static_cast<double>(sum);
  }
  if (filter == KolvexPNGRowFilter::kEntropy) {
    std::array<uint32_t, 256> count{};
    for (size_t i = 0; i < n; ++i) ++count[row[i]];
    double bits = 0;
    for (uint32_t c : count) {
      // Adds up the Shannon entropy of the row's byte values. Eight bytes made of two values, four
      // times each, cost 8 bits. Values that do not occur are skipped, since the logarithm of 0 is
      // not finite.
      if (c) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
    }
    return bits;
  }
  // The remaining heuristic measures the row by deflating it alone at level 9; compressBound gives
  // room for the worst case, and compress2 then replaces size with the real length.
  uLongf size = compressBound(static_cast<uLong>(n));
  std::vector<unsigned char> packed(size);
  compress2(packed.data(), &size, row, static_cast<uLong>(n), 9);
  return static_cast<double>(size);
}

}  // namespace

std::string KolvexPNGAnimationErrorText(unsigned code) {
  switch (code) {
    case KOLVEX_PNG_BAD_ANIMATION_CONTROL: return "animation control (acTL) malformed, repeated or without frames";
    case KOLVEX_PNG_BAD_FRAME_CONTROL: return "frame control (fcTL) malformed";
    case KOLVEX_PNG_FRAME_OUTSIDE: return "frame reaches past the image";
    case KOLVEX_PNG_BAD_SEQUENCE: return "animation sequence numbers out of order";
    case KOLVEX_PNG_BAD_FRAME_COUNT: return "acTL frame count differs from the frames in the file";
    case KOLVEX_PNG_FRAME_WITHOUT_CONTROL: return "frame data (IDAT, fdAT) without its frame control";
    case KOLVEX_PNG_BAD_FIRST_FRAME: return "first frame of the animation is not the whole image";
    case KOLVEX_PNG_BAD_FRAME_DATA: return "frame data does not inflate to the frame's size";
    case KOLVEX_PNG_BAD_FILTER_TYPE: return "frame data has an unknown filter type";
    case KOLVEX_PNG_LOSSY_KEY_COLOR:
      return "--lossy_8bit on an animated PNG with a colour key would need a colour choice per "
             "frame; not supported";
    default: return "";
  }
}

// Colour types 0 and 3 fall to one channel, a grey sample or a palette index. Type 6 at 16 bits
// gives 64.
unsigned KolvexPNGAnimation::BitsPerPixel() const {
  const unsigned channels = colortype == 2 ? 3 : colortype == 4 ? 2 : colortype == 6 ? 4 : 1;
  return channels * bitdepth;
}

// Walks the chunks once, gathering each frame's compressed stream. Expects *a to be newly made:
// frames are appended, and whether a->frames is empty tells if image data has begun. frames[0] is
// the IDAT image even when it is not part of the animation. On an error *a is left partly filled.
unsigned KolvexPNGReadAnimation(const std::vector<unsigned char>& png, KolvexPNGAnimation* a) {
  const size_t size = png.size();
  if (size < 33 || std::memcmp(png.data(), kSignature, 8) != 0 || Be32(&png[8]) != 13 ||
      std::memcmp(&png[12], "IHDR", 4) != 0) {
    return KOLVEX_PNG_UNUSABLE_INPUT;
  }
  a->width = Be32(&png[16]);
  a->height = Be32(&png[20]);
  a->bitdepth = png[24];
  a->colortype = png[25];
  a->interlaced = png[28] != 0;

  bool have_actl = false, idat_ended = false, pending = false;
  KolvexPNGFrameControl pending_control;
  // One counter numbers fcTL and fdAT chunks together, from 0 in file order, so a dropped or
  // swapped chunk of either kind shows up.
  uint32_t sequence = 0;
  uint32_t controls = 0;
  // The signature takes 8 bytes and the IHDR chunk 25: length, type, 13 bytes of data and CRC.
  size_t pos = 33;
  while (size - pos >= 12) {
    const unsigned char* p = png.data() + pos;
    const uint32_t length = Be32(p);
    // Compared by subtraction so that a huge length cannot overflow. It also keeps pos at or below
    // size, which the unsigned size - pos in the loop condition needs.
    if (length > size - pos - 12) return KOLVEX_PNG_UNUSABLE_INPUT;
    const std::string type(reinterpret_cast<const char*>(p + 4), 4);
    const unsigned char* data = p + 8;
    pos += size_t{length} + 12;
    if (type == "IEND") break;
    const bool image_data = type == "IDAT";
    // Any other chunk after the first IDAT closes the run, as the IDAT chunks of a PNG must be
    // consecutive.
    if (!image_data && !a->frames.empty()) idat_ended = true;
    if (type == "PLTE") {
      // Kept as a whole chunk, with length, type and CRC, as is tRNS. Code that reads the contents
      // has to skip 8 bytes in front and 4 behind.
      a->plte.assign(p, p + length + 12);
    } else if (type == "tRNS") {
      a->trns.assign(p, p + length + 12);
    } else if (type == "acTL") {
      if (have_actl || !a->frames.empty() || length != 8 || Be32(data) == 0) return KOLVEX_PNG_BAD_ANIMATION_CONTROL;
      have_actl = true;
      a->num_frames = Be32(data);
      a->num_plays = Be32(data + 4);
    } else if (type == "fcTL") {
      if (length >= 4 && Be32(data) != sequence++) return KOLVEX_PNG_BAD_SEQUENCE;
      KolvexPNGFrameControl control;
      if (unsigned error = ReadFrameControl(data, length, *a, &control)) return error;
      ++controls;
      if (a->frames.empty()) {
        // A frame control before the IDAT data waits in pending_control until the first IDAT
        // creates frames[0]; a second one in that time would leave the first without data.
        if (pending) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
        if (control.width != a->width || control.height != a->height || control.x_offset != 0 ||
            control.y_offset != 0) {
          return KOLVEX_PNG_BAD_FIRST_FRAME;
        }
        pending = true;
        pending_control = control;
      } else {
        // The frame before this one must have received fdAT data by now. frames[0] is exempt
        // because its data comes from IDAT. The same test after the loop covers the last frame.
        if (a->frames.size() > 1 && a->frames.back().stream.empty()) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
        KolvexPNGFrame frame;
        frame.control = control;
        a->frames.push_back(std::move(frame));
      }
    } else if (type == "fdAT") {
      if (length < 4) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
      if (Be32(data) != sequence++) return KOLVEX_PNG_BAD_SEQUENCE;
      // With fewer than two frames there is no fcTL after the image data yet, so this data would
      // have no frame to go to.
      if (a->frames.size() < 2) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
      // The four sequence bytes are dropped, so the joined pieces form one zlib stream just as the
      // IDAT pieces do.
      a->frames.back().stream.insert(a->frames.back().stream.end(), data + 4, data + length);
    } else if (image_data) {
      if (idat_ended) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
      if (a->frames.empty()) {
        KolvexPNGFrame frame;
        frame.in_animation = pending;
        frame.control = pending_control;
        // Set from the image so that a default image without a frame control can still be laid out
        // and decoded.
        frame.control.width = a->width;
        frame.control.height = a->height;
        a->frames.push_back(std::move(frame));
      }
      a->frames[0].stream.insert(a->frames[0].stream.end(), data, data + length);
    }
  }
  if (!have_actl) return KOLVEX_PNG_BAD_ANIMATION_CONTROL;
  if (a->frames.empty()) return KOLVEX_PNG_UNUSABLE_INPUT;
  if (a->frames.size() > 1 && a->frames.back().stream.empty()) return KOLVEX_PNG_FRAME_WITHOUT_CONTROL;
  // Counts frame controls, not entries of frames: a default image outside the animation followed
  // by two animated frames gives three entries but must declare 2.
  if (controls != a->num_frames) return KOLVEX_PNG_BAD_FRAME_COUNT;
  return 0;
}

// Lays out the inflated data: the passes lie one after another, and each row is a filter type byte
// followed by row_bytes of pixels. Decoding, filtering and comparing all find their rows through
// this layout.
KolvexPNGFrameRows KolvexPNGRowsOf(uint32_t w, uint32_t h, unsigned bits_per_pixel, bool interlaced) {
  KolvexPNGFrameRows rows;
  // Filters work on whole bytes, so pixels smaller than a byte use a distance of 1.
  rows.filter_distance = std::max(1u, bits_per_pixel / 8);
  auto add = [&](uint64_t pw, uint64_t ph) {
    KolvexPNGFrameRows::Pass pass;
    // An empty pass takes no room, not even filter bytes, but is still added, so an index names
    // the same pass in every interlaced layout.
    if (pw != 0 && ph != 0) {
      pass.width = static_cast<uint32_t>(pw);
      pass.height = static_cast<uint32_t>(ph);
      // Rounded up to whole bytes: 5 pixels of 2 bits are 10 bits and take 2 bytes.
      pass.row_bytes = static_cast<size_t>((pw * bits_per_pixel + 7) / 8);
    }
    pass.offset = rows.size;
    rows.size += pass.height * (pass.row_bytes + 1);
    rows.passes.push_back(pass);
  };
  if (!interlaced) {
    add(w, h);
  } else {
    for (int i = 0; i < 7; ++i) {
      // Rounds up the pixels from the pass's start at its spacing. For the second pass, starting
      // at x 4 with step 8, a width of 5 gives 8 / 8 = 1 column and a width of 4 gives 7 / 8 = 0.
      add((uint64_t{w} + kAdam7Dx[i] - kAdam7Ix[i] - 1) / kAdam7Dx[i],
          (uint64_t{h} + kAdam7Dy[i] - kAdam7Iy[i] - 1) / kAdam7Dy[i]);
    }
  }
  return rows;
}

// Leaves raw pixel bytes in *rows while each row's first byte still holds the filter type it was
// stored with; KolvexPNGFilterRows reads that byte for kKeep.
unsigned KolvexPNGDecodeFrame(const KolvexPNGAnimation& animation, const KolvexPNGFrame& frame,
                     std::vector<unsigned char>* rows) {
  const KolvexPNGFrameRows layout = KolvexPNGRowsOf(frame.control.width, frame.control.height,
                                  animation.BitsPerPixel(), animation.interlaced);
  rows->assign(layout.size, 0);
  // Inflates into exactly the rows' room: a stream that would give more
  // stops there, so no frame costs more than its size.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) KolvexOutOfMemory(0);
  const unsigned char* in = frame.stream.data();
  const unsigned char* in_end = in + frame.stream.size();
  unsigned char* out = rows->data();
  unsigned char* out_end = out + rows->size();
  int ret = Z_OK;
  while (ret == Z_OK) {
    // zlib counts in 32-bit units; large frames go in steps.
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_end - in, 1u << 30));
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out_end - out, 1u << 30));
    ret = inflate(&zs, Z_NO_FLUSH);
    in = zs.next_in;
    out = zs.next_out;
  }
  inflateEnd(&zs);
  if (ret == Z_MEM_ERROR) KolvexOutOfMemory(0);
  // Z_BUF_ERROR: the data ended early, or it holds more than the rows.
  if (ret != Z_STREAM_END || out != out_end) return KOLVEX_PNG_BAD_FRAME_DATA;

  for (const KolvexPNGFrameRows::Pass& pass : layout.passes) {
    // Each pass is filtered as an image of its own, so its first row has no row above.
    const unsigned char* prev = nullptr;
    for (uint32_t y = 0; y < pass.height; ++y) {
      unsigned char* row = rows->data() + pass.offset + size_t{y} * (pass.row_bytes + 1);
      // Rejected here because Predicted would quietly treat an unknown type as no filter.
      if (row[0] > 4) return KOLVEX_PNG_BAD_FILTER_TYPE;
      UnfilterRow(row[0], row + 1, prev, pass.row_bytes, layout.filter_distance);
      prev = row + 1;
    }
  }
  return 0;
}

// The reverse of the unfiltering in KolvexPNGDecodeFrame: takes raw rows in the same layout and
// filters them in place.
void KolvexPNGFilterRows(const KolvexPNGFrameRows& layout, KolvexPNGRowFilter filter, std::vector<unsigned char>* rows) {
  std::vector<unsigned char> trial[5];
  for (const KolvexPNGFrameRows::Pass& pass : layout.passes) {
    const size_t n = pass.row_bytes;
    for (auto& t : trial) t.resize(n);
    // Bottom up, so that the row above is still unfiltered.
    for (uint32_t y = pass.height; y-- > 0;) {
      unsigned char* row = rows->data() + pass.offset + size_t{y} * (n + 1);
      // The row above starts n + 1 bytes earlier, and its pixels one byte after that, hence row -
      // n.
      const unsigned char* prev = y == 0 ? nullptr : row - n;
      unsigned type = 0;
      switch (filter) {
        case KolvexPNGRowFilter::kZero:
        case KolvexPNGRowFilter::kSub:
        case KolvexPNGRowFilter::kUp:
        case KolvexPNGRowFilter::kAverage:
        // The enumerator's value is itself the PNG filter type and the index into trial, so these
        // five must keep the values 0 to 4.
        case KolvexPNGRowFilter::kPaeth: type = static_cast<unsigned>(filter); break;
        case KolvexPNGRowFilter::kKeep: type = row[0]; break;
        default: {
          double best = 0;
          for (unsigned t = 0; t < 5; ++t) {
            FilterRow(t, row + 1, prev, n, layout.filter_distance, trial[t].data());
            const double cost = RowCost(filter, trial[t].data(), n);
            // Type 0 sets the first best cost; a later type must be strictly cheaper, so ties go
            // to the lower type.
            if (t == 0 || cost < best) {
              best = cost;
              type = t;
            }
          }
          break;
        }
      }
      // Filtered into a buffer and then copied, because each byte is predicted from raw bytes to
      // its left that writing in place would already have changed.
      FilterRow(type, row + 1, prev, n, layout.filter_distance, trial[type].data());
      row[0] = static_cast<unsigned char>(type);
      std::copy(trial[type].begin(), trial[type].end(), row + 1);
    }
  }
}

// Samples under 8 bits are packed from the high bits down. For depth 2 and x 5 the sample begins
// at bit 10, so it is in byte 1, shifted right by 8 - 2 - 2 = 4. Depth must be 1, 2, 4 or 8.
unsigned KolvexPNGSampleAt(const unsigned char* row, uint32_t x, unsigned depth) {
  if (depth == 8) return row[x];
  const uint64_t bit = uint64_t{x} * depth;
  const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

// Leaves the other samples in the byte as they were. The value must fit in depth bits, or it would
// spill into its neighbours.
void KolvexPNGSetSampleAt(unsigned char* row, uint32_t x, unsigned depth, unsigned value) {
  if (depth == 8) {
    row[x] = static_cast<unsigned char>(value);
    return;
  }
  const uint64_t bit = uint64_t{x} * depth;
  const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
  const unsigned mask = ((1u << depth) - 1) << shift;
  row[bit / 8] = static_cast<unsigned char>((row[bit / 8] & ~mask) | (value << shift));
}

std::vector<unsigned char> KolvexPNGPaletteAlpha(const KolvexPNGAnimation& a) {
  std::vector<unsigned char> alpha(256, 255);
  // The stored chunk has 12 bytes around its contents, so 15 bytes hold three alphas. Palette
  // entries past the end of tRNS stay at 255, opaque.
  if (a.trns.size() > 12) {
    const size_t n = std::min<size_t>(a.trns.size() - 12, 256);
    std::copy(a.trns.begin() + 8, a.trns.begin() + 8 + n, alpha.begin());
  }
  return alpha;
}

// Compares decoded pixels, not compressed bytes, so different filters or deflate streams do not
// matter. The first file is the reference, and differences pass only where the loss rule allows
// them. A file that cannot be read or decoded counts as different.
bool KolvexPNGSameFrames(const std::vector<unsigned char>& a_png, const std::vector<unsigned char>& b_png,
                bool lossy_transparent, bool lossy_8bit) {
  KolvexPNGAnimation a, b;
  if (KolvexPNGReadAnimation(a_png, &a) != 0 || KolvexPNGReadAnimation(b_png, &b) != 0) return false;
  if (a.frames.size() != b.frames.size() || a.num_frames != b.num_frames ||
      a.num_plays != b.num_plays || a.width != b.width || a.height != b.height ||
      a.colortype != b.colortype || a.interlaced != b.interlaced || a.trns != b.trns ||
      (a.colortype == 3 && a.plte != b.plte)) {
    return false;
  }
  const KolvexPNGLossRule rule = KolvexPNGLossRuleFor(a.bitdepth, lossy_transparent, lossy_8bit);
  const bool reduced = a.bitdepth == 16 && !rule.keep_16_bit;
  // The result must have exactly the depth the rule leads to; an unreduced 16-bit result fails
  // when 8 bits are due.
  if (b.bitdepth != (reduced ? 8 : a.bitdepth)) return false;
  const bool free_hidden = rule.clear_hidden && (a.colortype == 4 || a.colortype == 6);
  const bool free_hidden_index = rule.clear_hidden && a.colortype == 3;
  const std::vector<unsigned char> palette_alpha = KolvexPNGPaletteAlpha(a);
  const unsigned channels = a.colortype == 2 ? 3 : a.colortype == 4 ? 2 : a.colortype == 6 ? 4 : 1;
  const unsigned bpp = a.BitsPerPixel();

  std::vector<unsigned char> ra, rb;
  for (size_t f = 0; f < a.frames.size(); ++f) {
    const KolvexPNGFrame& fa = a.frames[f];
    const KolvexPNGFrame& fb = b.frames[f];
    if (fa.in_animation != fb.in_animation || !(fa.control == fb.control)) return false;
    if (KolvexPNGDecodeFrame(a, fa, &ra) != 0 || KolvexPNGDecodeFrame(b, fb, &rb) != 0) return false;
    const KolvexPNGFrameRows la = KolvexPNGRowsOf(fa.control.width, fa.control.height, bpp, a.interlaced);
    // Laid out separately because rows are shorter in b when 16-bit samples were reduced to 8.
    const KolvexPNGFrameRows lb = KolvexPNGRowsOf(fb.control.width, fb.control.height, b.BitsPerPixel(), b.interlaced);
    for (size_t k = 0; k < la.passes.size(); ++k) {
      const KolvexPNGFrameRows::Pass& pa = la.passes[k];
      const KolvexPNGFrameRows::Pass& pb = lb.passes[k];
      for (uint32_t y = 0; y < pa.height; ++y) {
        const unsigned char* rowa = ra.data() + pa.offset + size_t{y} * (pa.row_bytes + 1) + 1;
        const unsigned char* rowb = rb.data() + pb.offset + size_t{y} * (pb.row_bytes + 1) + 1;
        if (free_hidden_index) {
          for (uint32_t x = 0; x < pa.width; ++x) {
            const unsigned ia = KolvexPNGSampleAt(rowa, x, a.bitdepth);
            const unsigned ib = KolvexPNGSampleAt(rowb, x, a.bitdepth);
            // An index that is fully transparent in a may become any other fully transparent
            // index; all others must match exactly. One alpha table serves both files, as their
            // tRNS chunks were found equal above.
            if (palette_alpha[ia] == 0 ? palette_alpha[ib] != 0 : ia != ib) return false;
          }
          continue;
        }
        if (a.bitdepth < 8) {
          // The bits past the last pixel are no pixel's.
          const unsigned used = (pa.width * bpp) % 8;
          // Keeps the used high bits of the last byte: 5 pixels of 2 bits leave 2 bits there, and
          // 0xff00 >> 2 cut to a byte is 0xc0.
          const unsigned char mask = used ? static_cast<unsigned char>(0xff00u >> used) : 0xff;
          const size_t n = pa.row_bytes;
          if (std::memcmp(rowa, rowb, n - 1) != 0 || ((rowa[n - 1] ^ rowb[n - 1]) & mask)) return false;
          continue;
        }
        const unsigned in_bytes = a.bitdepth / 8, out_bytes = b.bitdepth / 8;
        for (uint32_t x = 0; x < pa.width; ++x) {
          const unsigned char* pxa = rowa + size_t{x} * channels * in_bytes;
          const unsigned char* pxb = rowb + size_t{x} * channels * out_bytes;
          // Each sample as the result should hold it.
          auto expected = [&](unsigned c) {
            // When 16 bits were reduced to 8, the expected sample is the high byte, so 0x12ff
            // should have become 0x12.
            return out_bytes == 2 ? Be16(pxa + 2 * c) : unsigned{pxa[c * in_bytes]};
          };
          auto got = [&](unsigned c) { return out_bytes == 2 ? Be16(pxb + 2 * c) : unsigned{pxb[c]}; };
          const unsigned alpha = channels - 1;
          // Judged on the alpha after reduction: a 16-bit alpha of 0x00ff becomes 0, so that
          // pixel's colour is free as well, but its alpha must still be 0 in the result.
          if (free_hidden && expected(alpha) == 0) {
            if (got(alpha) != 0) return false;
            continue;
          }
          for (unsigned c = 0; c < channels; ++c) {
            if (expected(c) != got(c)) return false;
          }
        }
      }
    }
  }
  return true;
}

