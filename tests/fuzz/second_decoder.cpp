/*
 * Decodes a PNG held in memory to 16-bit RGBA with libpng. One Reader serves as both the library's
 * input and the place for its error message. Decode makes the libpng calls in the order they
 * require; an error at any point goes through OnError, which jumps back to the setjmp there, so
 * whatever must outlive the jump is kept in the Reader.
 */
#include "second_decoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char message[256];
  png_bytep* rows;  // freed by the caller, also after a longjmp
};

void ReadBytes(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n could.
  if (n > r->size - r->pos) png_error(png, "read past the end of the file");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

void OnError(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  // The Reader starts zeroed and the last byte is never written, so a cut message stays
  // terminated.
  std::strncpy(r->message, message, sizeof(r->message) - 1);
  // libpng requires that an error handler does not return.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Kept apart from anything with a destructor: libpng leaves by longjmp.
bool Decode(Reader* r, std::vector<unsigned char>* pixels, unsigned* w, unsigned* h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, r, ReadBytes);
  // Lifts libpng's own default limits on width and height, which would reject images the format
  // allows.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  // Adds opaque alpha only where the image has none; transparency from tRNS was already expanded
  // above.
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *w = png_get_image_width(png, info);
  *h = png_get_image_height(png, info);
  // Four channels of two bytes each.
  const size_t stride = size_t{*w} * 8;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
  pixels->assign(stride * *h, 0);
  // malloc(0) may return null, which would pass for a lack of memory.
  r->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (*h ? *h : 1)));
  if (!r->rows) png_error(png, "out of memory");
  for (unsigned y = 0; y < *h; ++y) r->rows[y] = pixels->data() + stride * y;
  png_read_image(png, r->rows);
  // Reads on to IEND, so damage after the pixels is noticed too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool KolvexSecondDecodeRGBA16(const std::vector<unsigned char>& png,
                              std::vector<unsigned char>* pixels, unsigned* w, unsigned* h,
                              std::string* why) {
  Reader r{png.data(), png.size(), 0, {}, nullptr};
  const bool ok = Decode(&r, pixels, w, h);
  std::free(r.rows);
  if (!ok) *why = r.message;
  return ok;
}
