// A C++ program that uses the installed PNG library: optimizes a small PNG
// and decodes the result with libpng, comparing every pixel.
#include <kolvex/kolvexpng.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counted by Check and read at the end of main, which turns it into the exit status.
int failures = 0;

// Reports and carries on, so one run can show several failures.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "consumer_cpp: %s\n", what.c_str());
    ++failures;
  }
}

// Appends n with the high byte first, as PNG stores its integers: 48 becomes 0, 0, 0, 48. shift
// must be signed, since the loop ends when it reaches -8.
void Put32(std::vector<unsigned char>* v, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) v->push_back(static_cast<unsigned char>(n >> shift));
}

// The length field counts the data alone, while the CRC covers type and data; body joins those two
// for that reason. IEND has length 0 and a CRC over its four type bytes.
void PutChunk(std::vector<unsigned char>* png, const char* type,
              const std::vector<unsigned char>& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  std::vector<unsigned char> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  Put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A 48x32 RGB image with smooth gradients, its image data stored without
// compression so that there is much to gain.
std::vector<unsigned char> MakePng(unsigned w, unsigned h, std::vector<unsigned char>* rgb) {
  // Scanlines as PNG wants them, a filter byte before each row; rgb gets the same pixels without
  // it, as the reference for the comparison. For 48x32 that is 4640 and 4608 bytes.
  std::vector<unsigned char> raw;
  for (unsigned y = 0; y < h; ++y) {
    raw.push_back(0);  // filter type none
    for (unsigned x = 0; x < w; ++x) {
      // At 48x32 the largest values are 235, 217 and 234, so no channel wraps and the gradients
      // stay smooth.
      const unsigned char px[3] = {static_cast<unsigned char>(x * 5), static_cast<unsigned char>(y * 7),
                                   static_cast<unsigned char>((x + y) * 3)};
      raw.insert(raw.end(), px, px + 3);
      rgb->insert(rgb->end(), px, px + 3);
    }
  }
  // compressBound gives room for the worst case. idat_size goes in as the capacity and comes back
  // as the length used, to which the vector is then cut.
  std::vector<unsigned char> idat(compressBound(static_cast<uLong>(raw.size())));
  uLongf idat_size = static_cast<uLongf>(idat.size());
  compress2(idat.data(), &idat_size, raw.data(), static_cast<uLong>(raw.size()), 0);
  idat.resize(idat_size);

  std::vector<unsigned char> png = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<unsigned char> ihdr;
  Put32(&ihdr, w);
  Put32(&ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour
  PutChunk(&png, "IHDR", ihdr);
  PutChunk(&png, "IDAT", idat);
  PutChunk(&png, "IEND", {});
  return png;
}

// Asks libpng for plain RGB whatever colour type the optimizer chose, so the bytes compare
// directly with the generated pixels. The format must be set before PNG_IMAGE_SIZE, which depends
// on it.
bool DecodeRgb(const unsigned char* png, size_t size, std::vector<unsigned char>* rgb) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png, size)) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

}  // namespace

int main() {
  std::vector<unsigned char> pixels;
  const std::vector<unsigned char> input = MakePng(48, 32, &pixels);

  kolvexpng_settings settings;
  kolvexpng_default_settings(&settings);
  Check(settings.iterations_small == 15 && settings.iterations_large == 5, "other defaults");
  settings.iterations_small = 2;  // enough for the check, and quick
  unsigned char* out = nullptr;
  size_t outsize = 0;
  kolvex_status status = kolvexpng_optimize(&settings, input.data(), input.size(), &out, &outsize);
  // Owns the buffer from here to the end of main, so out can be reused for the second call below.
  std::unique_ptr<unsigned char, void (*)(void*)> result(out, kolvex_free);
  Check(status == KOLVEX_OK, kolvex_status_text(status));
  if (status == KOLVEX_OK) {
    Check(outsize < input.size(), "the result is not smaller");
    std::vector<unsigned char> decoded;
    Check(DecodeRgb(out, outsize, &decoded), "libpng cannot decode the result");
    Check(decoded == pixels, "the result shows other pixels");
  }

  // With its terminating zero this is 7 bytes, shorter than the 8-byte PNG signature.
  const unsigned char not_png[] = "GIF89a";
  out = nullptr;
  status = kolvexpng_optimize(nullptr, not_png, sizeof not_png, &out, &outsize);
  Check(status == KOLVEX_PNG_DECODE_ERROR && out == nullptr, "a non-PNG input was accepted");

  if (failures == 0) std::printf("consumer_cpp: ok\n");
  return failures == 0 ? 0 : 1;
}
