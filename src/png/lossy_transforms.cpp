// The optional lossy changes to the decoded image, and copying chunks from
// the input file into the result.
#include <cstdint>
#include <cstring>

#include "png/png_internal.h"
#include "png/png_util.h"

namespace {

// The set stops growing past this many colours: beyond a palette's reach
// the exact count no longer matters.
constexpr size_t kMaxCountedColors = 256;

uint32_t PackColor(const unsigned char* px) {
  return uint32_t{px[0]} | (uint32_t{px[1]} << 8) | (uint32_t{px[2]} << 16) |
         (uint32_t{px[3]} << 24);
}

}  // namespace

void KolvexPNGDistinctColors(std::set<uint32_t>* colors,
                             const std::vector<unsigned char>& image, unsigned w,
                             unsigned h, bool transparent_as_one) {
  colors->clear();
  const size_t n = size_t{w} * h;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* px = &image[i * 4];
    colors->insert(transparent_as_one && px[3] == 0 ? 0u : PackColor(px));
    if (colors->size() > kMaxCountedColors) break;
  }
}

/*
Fully transparent pixels may take any colour. With many colours and real
semi-transparency, repeating the previous visible colour helps the filters;
otherwise one shared colour keeps the palette small. Unused palette entries
are then dropped, keeping the order of the rest.
*/
void KolvexPNGClearHiddenColors(std::vector<unsigned char>* image, unsigned w, unsigned h,
                                lodepng::State* inputstate) {
  std::vector<unsigned char>& img = *image;
  const size_t n = size_t{w} * h;
  bool alpha_only_0_255 = true;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = img[i * 4 + 3];
    if (a != 0 && a != 255) {
      alpha_only_0_255 = false;
      break;
    }
  }

  std::set<uint32_t> colors;
  KolvexPNGDistinctColors(&colors, img, w, h, true);
  const bool many_colors = colors.size() > kMaxCountedColors;

  if (many_colors && !alpha_only_0_255) {
    unsigned char rgb[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      unsigned char* px = &img[i * 4];
      if (px[3] == 0) {
        std::memcpy(px, rgb, 3);
      } else {
        std::memcpy(rgb, px, 3);
      }
    }
  } else {
    unsigned char rgb[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      if (img[i * 4 + 3] == 0) {
        std::memcpy(rgb, &img[i * 4], 3);
        break;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (img[i * 4 + 3] == 0) std::memcpy(&img[i * 4], rgb, 3);
    }
  }

  LodePNGColorMode& color = inputstate->info_png.color;
  if (!many_colors && color.palettesize > 0 && color.palette != nullptr) {
    KolvexPNGDistinctColors(&colors, img, w, h, false);
    if (colors.size() < color.palettesize) {
      size_t kept = 0;
      for (size_t i = 0; i < color.palettesize; ++i) {
        const unsigned char* entry = &color.palette[i * 4];
        if (colors.count(PackColor(entry)) == 0) continue;
        for (int c = 0; c < 4; ++c) color.palette[kept * 4 + c] = entry[c];
        ++kept;
      }
      color.palettesize = kept;
    }
  }
}

/*
Chunks keep their place relative to PLTE and IDAT: before the palette,
between palette and image data, or after the image data (which in the
result means just before IEND).
*/
void KolvexPNGCopyChunks(const std::vector<unsigned char>& origpng,
                         const std::vector<std::string>& keepchunks,
                         std::vector<unsigned char>* resultpng) {
  std::vector<std::string> names[3];
  std::vector<std::vector<unsigned char>> chunks[3];
  KolvexPNGReadChunks(names, chunks, origpng);

  std::vector<std::vector<unsigned char>> keep[3];
  for (int loc = 0; loc < 3; ++loc) {
    for (size_t i = 0; i < names[loc].size(); ++i) {
      for (const std::string& wanted : keepchunks) {
        if (names[loc][i] == wanted) keep[loc].push_back(chunks[loc][i]);
      }
    }
  }
  KolvexPNGInsertChunks(*resultpng, keep);
}
