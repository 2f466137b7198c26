// Animated PNGs: each frame's rows taken as they are and under the cheap
// filter strategies, ranked with a quick deflate, the best compressed with
// the engine, then the file written anew around them.
#include "png/apng_optimize.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "lodepng.h"
#include "png/apng_frames.h"
#include "png/png_internal.h"
#include "png/png_keepcolor.h"
#include "png/png_util.h"
#include "base/settings.h"
#include "base/util.h"
#include "sys/task_pool.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The same windows as the still image's quick and final trials.
constexpr unsigned kQuickWindow = 8192;
// Image data is split into chunks of at most this many bytes.
constexpr size_t kMaxChunkData = size_t{1} << 30;

constexpr const char* kStrategyNames[KOLVEX_PNG_NUM_FILTER_STRATEGIES] = {
    "zero", "one", "two", "three", "four", "minimum sum", "entropy", "predefined", "brute force"};

void Put32(Bytes* out, uint32_t v) {
  for (int k = 3; k >= 0; --k) out->push_back(static_cast<unsigned char>(v >> (8 * k)));
}

void AddChunk(Bytes* out, const char* type, const unsigned char* data, size_t size) {
  const size_t start = out->size();
  Put32(out, static_cast<uint32_t>(size));
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data, data + size);
  Put32(out, lodepng_crc32(out->data() + start + 4, size + 4));
}

void AddList(Bytes* out, const std::vector<Bytes>& list) {
  for (const Bytes& chunk : list) out->insert(out->end(), chunk.begin(), chunk.end());
}

// A zlib stream of rows: quick (the codec's deflate, a small window) when
// settings is null, else as the final trials compress.
Bytes Compress(const Bytes& rows, const KolvexPNGSettings* settings) {
  LodePNGCompressSettings zlib;
  lodepng_compress_settings_init(&zlib);
  zlib.windowsize = settings ? static_cast<unsigned>(KOLVEX_WINDOW_SIZE) : kQuickWindow;
  KolvexPNGDeflateContext engine;
  engine.settings = settings;
  if (settings && settings->optimal_deflate) {
    zlib.custom_deflate = KolvexPNGDeflateAdaptor;
    zlib.custom_context = &engine;
  }
  unsigned char* out = nullptr;
  size_t outsize = 0;
  const unsigned error = lodepng_zlib_compress(&out, &outsize, rows.data(), rows.size(), &zlib);
  // Compressing fails only when memory runs out or the caller cancels.
  if (error) {
    std::free(out);
    engine.failure.ThrowIfFailed();
    KolvexOutOfMemory(0);
  }
  Bytes stream(out, out + outsize);
  std::free(out);
  return stream;
}

unsigned Channels(unsigned colortype) {
  return colortype == 2 ? 3 : colortype == 4 ? 2 : colortype == 6 ? 4 : 1;
}

// 16-bit rows as 8-bit ones, each sample's high byte.
Bytes ReduceTo8(const Bytes& rows, const KolvexPNGFrameRows& wide, const KolvexPNGFrameRows& narrow) {
  Bytes out(narrow.size);
  for (size_t k = 0; k < wide.passes.size(); ++k) {
    const KolvexPNGFrameRows::Pass& w = wide.passes[k];
    const KolvexPNGFrameRows::Pass& n = narrow.passes[k];
    for (uint32_t y = 0; y < w.height; ++y) {
      const unsigned char* in = rows.data() + w.offset + size_t{y} * (w.row_bytes + 1);
      unsigned char* o = out.data() + n.offset + size_t{y} * (n.row_bytes + 1);
      o[0] = in[0];
      for (size_t i = 0; i < n.row_bytes; ++i) o[1 + i] = in[1 + 2 * i];
    }
  }
  return out;
}

// The still image's hidden-colour rule on a frame's 8-bit grey-alpha or
// RGBA pixels, taken in row order pass after pass.
void ClearHidden(Bytes* rows, const KolvexPNGFrameRows& layout, unsigned colortype) {
  const unsigned channels = Channels(colortype);
  Bytes rgba;
  auto each_pixel = [&](auto visit) {
    for (const KolvexPNGFrameRows::Pass& p : layout.passes) {
      for (uint32_t y = 0; y < p.height; ++y) {
        unsigned char* row = rows->data() + p.offset + size_t{y} * (p.row_bytes + 1) + 1;
        for (uint32_t x = 0; x < p.width; ++x) visit(row + size_t{x} * channels);
      }
    }
  };
  each_pixel([&](unsigned char* px) {
    if (channels == 4) {
      rgba.insert(rgba.end(), px, px + 4);
    } else {
      rgba.insert(rgba.end(), {px[0], px[0], px[0], px[1]});
    }
  });
  const size_t n = rgba.size() / 4;
  if (n == 0 || n > 0xffffffffu) return;
  lodepng::State no_palette;
  KolvexPNGClearHiddenColors(&rgba, static_cast<unsigned>(n), 1, &no_palette);
  size_t i = 0;
  each_pixel([&](unsigned char* px) {
    const unsigned char* c = &rgba[4 * i++];
    if (channels == 4) {
      std::copy(c, c + 4, px);
    } else {
      px[0] = c[0];
      px[1] = c[3];
    }
  });
}

// Palette pixels of a fully transparent entry all take the first such entry.
void ClearHiddenIndexes(Bytes* rows, const KolvexPNGFrameRows& layout, const KolvexPNGAnimation& a) {
  const std::vector<unsigned char> alpha = KolvexPNGPaletteAlpha(a);
  const auto first = std::find(alpha.begin(), alpha.end(), 0);
  if (first == alpha.end()) return;
  const unsigned target = static_cast<unsigned>(first - alpha.begin());
  for (const KolvexPNGFrameRows::Pass& p : layout.passes) {
    for (uint32_t y = 0; y < p.height; ++y) {
      unsigned char* row = rows->data() + p.offset + size_t{y} * (p.row_bytes + 1) + 1;
      for (uint32_t x = 0; x < p.width; ++x) {
        if (alpha[KolvexPNGSampleAt(row, x, a.bitdepth)] == 0) {
          KolvexPNGSetSampleAt(row, x, a.bitdepth, target);
        }
      }
    }
  }
}

// The frame's new zlib stream. The input's own stream stays when nothing
// beats it and the rows kept their form. The verbose line goes to *messages.
unsigned OptimizeFrame(const KolvexPNGAnimation& a, const KolvexPNGFrame& frame,
                       const KolvexPNGSettings& s, bool reduce, bool clear_hidden, size_t index,
                       Bytes* stream, std::string* messages) {
  Bytes rows;
  if (unsigned error = KolvexPNGDecodeFrame(a, frame, &rows)) return error;
  const uint32_t fw = frame.control.width, fh = frame.control.height;
  KolvexPNGFrameRows layout = KolvexPNGRowsOf(fw, fh, a.BitsPerPixel(), a.interlaced);
  if (reduce) {
    const KolvexPNGFrameRows narrow = KolvexPNGRowsOf(fw, fh, a.BitsPerPixel() / 2, a.interlaced);
    rows = ReduceTo8(rows, layout, narrow);
    layout = narrow;
  }
  if (clear_hidden && a.colortype == 3) {
    ClearHiddenIndexes(&rows, layout, a);
  } else if (clear_hidden) {
    ClearHidden(&rows, layout, a.colortype);
  }

  std::vector<int> strategies;
  if (s.auto_choose_filter) {
    // The quick ranking of the still image's automatic choice.
    size_t best = 0;
    int picked = KOLVEX_PNG_FILTER_ZERO;
    for (int i = KOLVEX_PNG_FILTER_ZERO; i <= KOLVEX_PNG_FILTER_PREDEFINED; ++i) {
      Bytes filtered = rows;
      KolvexPNGFilterRows(layout, static_cast<KolvexPNGRowFilter>(i), &filtered);
      const size_t size = Compress(filtered, nullptr).size();
      if (i == KOLVEX_PNG_FILTER_ZERO || size < best) {
        best = size;
        picked = i;
      }
    }
    strategies.push_back(picked);
  } else {
    bool enabled[KOLVEX_PNG_NUM_FILTER_STRATEGIES] = {};
    for (KolvexFilterStrategy f : s.filters) {
      if (f >= 0 && f < KOLVEX_PNG_NUM_FILTER_STRATEGIES) enabled[f] = true;
    }
    for (int i = 0; i < KOLVEX_PNG_NUM_FILTER_STRATEGIES; ++i) {
      if (enabled[i]) strategies.push_back(i);
    }
  }
  bool have = false;
  int chosen = 0;
  for (int i : strategies) {
    Bytes filtered = rows;
    KolvexPNGFilterRows(layout, static_cast<KolvexPNGRowFilter>(i), &filtered);
    Bytes candidate = Compress(filtered, &s);
    if (!have || candidate.size() < stream->size()) {
      stream->swap(candidate);
      chosen = i;
      have = true;
    }
  }
  const bool kept = !reduce && frame.stream.size() <= stream->size();
  if (kept) *stream = frame.stream;
  if (s.verbose) {
    char line[128];
    std::snprintf(line, sizeof(line), "Frame %zu: filter strategy %s: %d bytes%s\n", index,
                  kStrategyNames[chosen], static_cast<int>(stream->size()),
                  kept ? " (the input's own)" : "");
    messages->append(line);
  }
  return 0;
}

void AddFrameControl(Bytes* out, uint32_t sequence, const KolvexPNGFrameControl& c) {
  Bytes data;
  Put32(&data, sequence);
  Put32(&data, c.width);
  Put32(&data, c.height);
  Put32(&data, c.x_offset);
  Put32(&data, c.y_offset);
  data.insert(data.end(), {static_cast<unsigned char>(c.delay_num >> 8),
                           static_cast<unsigned char>(c.delay_num),
                           static_cast<unsigned char>(c.delay_den >> 8),
                           static_cast<unsigned char>(c.delay_den), c.dispose_op, c.blend_op});
  AddChunk(out, "fcTL", data.data(), data.size());
}

void LogDecodeError(const KolvexPNGSettings& settings, unsigned error) {
  KolvexLogText(settings.log, KolvexLogStream::kOutput, KolvexPNGDecodeErrorText(error));
}

}  // namespace

KolvexStatus KolvexPNGRecompressAnimated(const std::vector<unsigned char>& origpng,
                                         const KolvexPNGSettings& given,
                                         std::vector<unsigned char>* resultpng) {
  // The engine's lines go to the log at once unless the caller collects them.
  KolvexPNGSettings settings = given;
  KolvexReportLines at_once(settings.log);
  if (settings.report == nullptr) settings.report = &at_once;
  const bool verbose = settings.verbose;
  // The codec checks the header, the palette and the default image as it
  // does for a still image; the animation is read after it.
  KolvexPNGAnimation a;
  unsigned error = KolvexPNGCheckBeforeDecode(origpng);
  if (!error) {
    lodepng::State state;
    const KolvexPNGInflateLimit limit(origpng, KolvexPNGKeepsText(settings.keepchunks));
    limit.Apply(&state);
    Bytes image;
    unsigned w = 0, h = 0;
    error = lodepng::decode(image, w, h, state, origpng);
  }
  if (!error) error = KolvexPNGReadAnimation(origpng, &a);
  const KolvexPNGLossRule rule =
      KolvexPNGLossRuleFor(a.bitdepth, settings.lossy_transparent, settings.lossy_8bit);
  const bool reduce = a.bitdepth == 16 && !rule.keep_16_bit;
  // A key colour would fall on other colours at 8 bits: the codec would
  // add an alpha channel, which all frames would need at once.
  if (!error && reduce && !a.trns.empty()) error = KOLVEX_PNG_LOSSY_KEY_COLOR;
  if (error) {
    if (verbose) LogDecodeError(settings, error);
    return KolvexPNGCodecStatus(error);
  }
  const bool clear_hidden =
      rule.clear_hidden && (a.colortype == 3 || a.colortype == 4 || a.colortype == 6);

  // Frames run side by side when none is larger than one part: a larger
  // one fills the pool with its own parts. Their lines come in frame order.
  struct Work {
    Bytes stream;
    KolvexReportLines report;  // the engine's lines (standard error)
    std::string messages;      // the frame's own (standard output)
    unsigned error = 0;
  };
  std::vector<Work> work(a.frames.size());
  if (settings.watch) settings.watch->AddTotal(work.size());
  size_t largest = 0;
  for (const KolvexPNGFrame& f : a.frames) {
    largest = std::max(largest, KolvexPNGRowsOf(f.control.width, f.control.height,
                                                a.BitsPerPixel(), a.interlaced).size);
  }
  const bool side_by_side = largest <= KOLVEX_PART_SIZE;
  KolvexRunInOrder(
      side_by_side ? settings.pool : nullptr, a.frames.size(), KolvexPNGTrialsInFlight(largest),
      [&](size_t i) {
        Work& w = work[i];
        KolvexPNGSettings s = settings;
        if (side_by_side) s.report = &w.report;
        w.error = OptimizeFrame(a, a.frames[i], s, reduce, clear_hidden, i, &w.stream, &w.messages);
      },
      [&](size_t i) {
        Work& w = work[i];
        KolvexReportText(settings.report, w.report);
        KolvexLogText(settings.log, KolvexLogStream::kOutput, w.messages);
        KolvexTrialDone(settings.watch);
        error = w.error;
        return error == 0;
      });
  if (error) {
    if (verbose) LogDecodeError(settings, error);
    return KolvexPNGCodecStatus(error);
  }

  std::vector<Bytes> lists[3];
  KolvexPNGSelectChunks(origpng, settings.keepchunks, settings.keepcolor,
                          {"acTL", "fcTL", "fdAT", "tRNS"}, lists);
  if (reduce) {
    for (Bytes& chunk : lists[0]) chunk = KolvexPNGFitSignificantBits(chunk, 8);
  }

  Bytes& out = *resultpng;
  out.assign(origpng.begin(), origpng.begin() + 33);
  if (reduce) {
    out[24] = 8;
    const uint32_t crc = lodepng_crc32(out.data() + 12, 17);
    out.resize(29);
    Put32(&out, crc);
  }
  AddList(&out, lists[0]);
  Bytes actl;
  Put32(&actl, a.num_frames);
  Put32(&actl, a.num_plays);
  AddChunk(&out, "acTL", actl.data(), actl.size());
  if (a.colortype == 3) out.insert(out.end(), a.plte.begin(), a.plte.end());
  out.insert(out.end(), a.trns.begin(), a.trns.end());
  AddList(&out, lists[1]);
  uint32_t sequence = 0;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    if (a.frames[i].in_animation) AddFrameControl(&out, sequence++, a.frames[i].control);
    const Bytes& stream = work[i].stream;
    for (size_t pos = 0; pos < stream.size(); pos += kMaxChunkData) {
      const size_t n = std::min(kMaxChunkData, stream.size() - pos);
      if (i == 0) {
        AddChunk(&out, "IDAT", stream.data() + pos, n);
      } else {
        Bytes data;
        Put32(&data, sequence++);
        data.insert(data.end(), stream.begin() + pos, stream.begin() + pos + n);
        AddChunk(&out, "fdAT", data.data(), data.size());
      }
    }
    Bytes().swap(work[i].stream);
  }
  AddList(&out, lists[2]);
  AddChunk(&out, "IEND", nullptr, 0);
  return {};
}
