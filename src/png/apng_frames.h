// Animated PNG frames read without the codec, which sees only the default
// image: the animation's chunks, each frame's image data inflated with zlib
// and its rows unfiltered, and the filters applied again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Faults of an animation, numbered past the codec's own error codes.
enum AnimationError : unsigned {
  KOLVEX_PNG_BAD_ANIMATION_CONTROL = 300,  // acTL malformed, repeated or counting no frame
  KOLVEX_PNG_BAD_FRAME_CONTROL,            // fcTL malformed
  KOLVEX_PNG_FRAME_OUTSIDE,            // a frame reaching past the image
  KOLVEX_PNG_BAD_SEQUENCE,         // not 0, 1, 2, ... in file order
  KOLVEX_PNG_BAD_FRAME_COUNT,              // acTL's count differs from the frames present
  KOLVEX_PNG_FRAME_WITHOUT_CONTROL,              // image data chunks where no frame is open
  KOLVEX_PNG_BAD_FIRST_FRAME,              // a first frame that is not the whole image
  KOLVEX_PNG_BAD_FRAME_DATA,               // data that does not inflate to the frame's rows
  KOLVEX_PNG_BAD_FILTER_TYPE,              // a row with a filter type above 4
  KOLVEX_PNG_LOSSY_KEY_COLOR,           // --lossy_8bit with a colour key
  KOLVEX_PNG_LAST_ANIMATION_ERROR = KOLVEX_PNG_LOSSY_KEY_COLOR
};

// The message for one of the codes above; empty for any other code.
std::string KolvexPNGAnimationErrorText(unsigned code);

// An fcTL chunk's fields after its sequence number.
struct KolvexPNGFrameControl {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t x_offset = 0;
  uint32_t y_offset = 0;
  uint16_t delay_num = 0;
  uint16_t delay_den = 0;
  uint8_t dispose_op = 0;
  uint8_t blend_op = 0;
  bool operator==(const KolvexPNGFrameControl&) const = default;
};

struct KolvexPNGFrame {
  bool in_animation = true;  // false for a default image without an fcTL
  KolvexPNGFrameControl control;      // the default image's covers the whole image
  std::vector<unsigned char> stream;  // the zlib stream of its IDAT or fdAT chunks
};

struct KolvexPNGAnimation {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned bitdepth = 0;
  unsigned colortype = 0;
  bool interlaced = false;
  uint32_t num_frames = 0;
  uint32_t num_plays = 0;
  std::vector<unsigned char> plte;  // whole chunks, empty when absent
  std::vector<unsigned char> trns;
  std::vector<KolvexPNGFrame> frames;  // frames[0] is the default image (IDAT)

  unsigned BitsPerPixel() const;
};

// Reads the header and the animation's structure of png. Returns 0, a code
// above, or KOLVEX_PNG_UNUSABLE_INPUT (png/png_util.h) when png is no PNG
// with a header and image data.
unsigned KolvexPNGReadAnimation(const std::vector<unsigned char>& png, KolvexPNGAnimation* animation);

// The rows of a frame of w x h pixels: one pass, or Adam7's seven, each row
// a filter type byte and then its bytes; passes without pixels have none.
struct KolvexPNGFrameRows {
  struct Pass {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t row_bytes = 0;  // without the filter type byte
    size_t offset = 0;     // in the frame's data
  };
  std::vector<Pass> passes;
  size_t size = 0;  // bytes of all rows with their filter type bytes
  unsigned filter_distance = 1;  // bytes per pixel, at least 1
};
KolvexPNGFrameRows KolvexPNGRowsOf(uint32_t w, uint32_t h, unsigned bits_per_pixel, bool interlaced);

// Inflates frame and undoes its filters: *rows then holds its pixels with
// each row's original filter type byte in front. Returns 0 or a code above.
unsigned KolvexPNGDecodeFrame(const KolvexPNGAnimation& animation, const KolvexPNGFrame& frame, std::vector<unsigned char>* rows);

// The filter choices for a frame's rows.
enum class KolvexPNGRowFilter { kZero, kSub, kUp, kAverage, kPaeth, kMinimumSum, kEntropy, kKeep, kBruteForce };

// Filters unfiltered rows (as KolvexPNGDecodeFrame gives them) in place; kKeep uses
// the type byte each row already has.
void KolvexPNGFilterRows(const KolvexPNGFrameRows& layout, KolvexPNGRowFilter filter, std::vector<unsigned char>* rows);

// Sample x of a row of depth-bit samples (a palette index, a grey level).
unsigned KolvexPNGSampleAt(const unsigned char* row, uint32_t x, unsigned depth);
void KolvexPNGSetSampleAt(unsigned char* row, uint32_t x, unsigned depth, unsigned value);

// The alpha of each of the 256 palette entries: from tRNS, 255 past it.
std::vector<unsigned char> KolvexPNGPaletteAlpha(const KolvexPNGAnimation& animation);

// Whether two animations show the same frames: the same controls, frames and
// pixels, allowing what the lossy options allow (a 16-bit sample v of a
// reduced a as v >> 8; with lossy_transparent any colour, or palette entry,
// of alpha 0 for one of alpha 0). False when either does not read.
bool KolvexPNGSameFrames(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                bool lossy_transparent, bool lossy_8bit);

