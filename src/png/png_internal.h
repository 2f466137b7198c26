// Internal pieces of the PNG optimizer engine, shared by its source files
// and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lodepng.h"
#include "base/settings.h"
#include "base/status.h"
#include "png/png_settings.h"

// Image data handed to the deflate step below this size gets the
// iterations_small count; larger data would make the engine too slow.
constexpr size_t KOLVEX_PNG_SMALL_IMAGE_DATA = 200000;
// Encodings below this size also try a truecolour file: for tiny images a
// PLTE chunk can cost more than it saves.
constexpr size_t KOLVEX_PNG_SMALL_OUTPUT = 4096;

// The context of LodePNG's custom_deflate hook. A failure in the engine
// (running out of memory, the caller's cancel) cannot unwind through the
// codec, whose buffers would leak: the hook keeps it here and fails with the
// codec's allocation error, and the caller throws it once the codec has
// returned (failure.ThrowIfFailed()).
struct KolvexPNGDeflateContext {
  const KolvexPNGSettings* settings = nullptr;
  KolvexStatus failure;
};

// LodePNG's custom_deflate hook: compresses with the engine; its context is
// a KolvexPNGDeflateContext. Returns 0, or 83 when the engine failed.
unsigned KolvexPNGDeflateAdaptor(unsigned char** out, size_t* outsize,
                                 const unsigned char* in, size_t insize,
                                 const LodePNGCompressSettings* settings);

// LodePNG's custom_deflate hook for candidates that are only ranked: zlib's
// strongest level with the full window. The codec's own deflate with that
// window searches its hash chains up to 32,768 deep, which on an image of
// flat areas made most of --best's CPU time, and ranks no better. Returns
// 0, or 83 when zlib fails.
unsigned KolvexPNGQuickDeflate(unsigned char** out, size_t* outsize, const unsigned char* in,
                               size_t insize, const LodePNGCompressSettings* settings);

// Who compresses a trial's image data: LodePNG itself, zlib (for ranking
// only) or the engine.
enum class KolvexPNGDeflater { kCodec, kQuick, kEngine };

// Sets the codec's row filters for strategy on an image of h rows; the
// predefined strategy takes origfile's own types. filters keeps the types
// the state points at. False when origfile's types do not cover h rows.
bool KolvexPNGSetFilters(KolvexFilterStrategy strategy, unsigned h,
                         const std::vector<unsigned char>& origfile, lodepng::State* state,
                         std::vector<unsigned char>* filters);

// One complete PNG file from the decoded image under one strategy, appended
// to *out. settings may be null (quick trials); the engine needs them. Its message (an encoding
// error) is appended to *messages when given, else goes to settings' log.
unsigned KolvexPNGEncodeTrial(const std::vector<unsigned char>& image, unsigned w,
                              unsigned h, const lodepng::State& inputstate,
                              bool sixteen_bit, const std::vector<unsigned char>& origfile,
                              KolvexFilterStrategy strategy, KolvexPNGDeflater deflater,
                              int windowsize, const KolvexPNGSettings* settings,
                              std::vector<unsigned char>* out,
                              std::string* messages = nullptr);

// The strategy of the smallest quick encode among 0..7. On a failing trial
// returns false and sets *status. The trials run side by side on pool's
// threads (null: one after another); the choice and messages are the same.
bool KolvexPNGPickStrategy(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                           const lodepng::State& inputstate, bool sixteen_bit,
                           const std::vector<unsigned char>& origfile,
                           KolvexFilterStrategy* strategy, unsigned* status,
                           KolvexTaskPool* pool = nullptr, KolvexLog* log = nullptr,
                           KolvexProgressWatch* watch = nullptr);

// One trial encode counted as done for the caller's progress, who may
// cancel here.
inline void KolvexTrialDone(KolvexProgressWatch* watch) {
  if (watch == nullptr) return;
  watch->AddDone(1);
  watch->Check();
}

// How many trial encodes of an image of image_bytes decoded bytes run at
// once: their buffers (a few times the image each) stay within about
// KOLVEX_PNG_TRIAL_MEMORY bytes, and never more than the eight quick trials.
constexpr size_t KOLVEX_PNG_TRIAL_MEMORY = size_t{256} << 20;
size_t KolvexPNGTrialsInFlight(size_t image_bytes);

// Distinct packed RGBA colours of an 8-bit RGBA image, counted up to 257
// (257 means "more than 256").
void KolvexPNGDistinctColors(std::set<uint32_t>* colors,
                             const std::vector<unsigned char>& image, unsigned w,
                             unsigned h, bool transparent_as_one);

// Rewrites the colour of fully transparent pixels so they compress better,
// and drops palette entries no pixel uses any more.
void KolvexPNGClearHiddenColors(std::vector<unsigned char>* image, unsigned w, unsigned h,
                                lodepng::State* inputstate);

// Copies the chunks named in keepchunks from origpng into resultpng.
void KolvexPNGCopyChunks(const std::vector<unsigned char>& origpng,
                         const std::vector<std::string>& keepchunks,
                         std::vector<unsigned char>* resultpng);
