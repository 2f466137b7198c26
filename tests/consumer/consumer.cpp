// A C++ program that uses the installed PNG library as an application
// would: optimizes a small PNG and decodes the result with libpng, comparing
// every pixel; the memory limit, the codec's error, the log, cancelling and
// an older settings struct.
#include <kolvex/kolvexpng.h>
#include <png.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A 4000x4000 RGB image of one colour: some 50 KB of file, 48 MB of pixels.
std::vector<unsigned char> HugeOneColourPng() {
  const unsigned side = 4000;
  std::vector<unsigned char> row(1 + 3 * side, 0x40);
  row[0] = 0;  // filter type none
  std::vector<unsigned char> idat(1 << 20);
  z_stream z = {};
  deflateInit(&z, 9);
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  for (unsigned y = 0; y < side; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    deflate(&z, y + 1 == side ? Z_FINISH : Z_NO_FLUSH);
  }
  idat.resize(z.total_out);
  deflateEnd(&z);
  std::vector<unsigned char> png = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<unsigned char> ihdr;
  Put32(&ihdr, side);
  Put32(&ihdr, side);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  PutChunk(&png, "IHDR", ihdr);
  PutChunk(&png, "IDAT", idat);
  PutChunk(&png, "IEND", {});
  return png;
}

struct Outcome {
  kolvex_status status;
  std::vector<unsigned char> png;
  bool cleared;  // on failure: *out null and *outsize 0
};

Outcome Optimize(const kolvexpng_settings* settings, const std::vector<unsigned char>& in) {
  unsigned char dummy = 0;
  unsigned char* out = &dummy;
  size_t outsize = 1;
  const kolvex_status status = kolvexpng_optimize(settings, in.data(), in.size(), &out, &outsize);
  Outcome r{status, {}, out == nullptr && outsize == 0};
  if (status == KOLVEX_OK) {
    r.png.assign(out, out + outsize);
    kolvex_free(out);
  }
  return r;
}

// Fills a file with what is written to a descriptor while it lives.
class Redirected {
 public:
  explicit Redirected(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd)) {
    std::fflush(nullptr);
    if (file_ && saved_ >= 0) dup2(fileno(file_), fd_);
  }
  ~Redirected() {
    if (file_) std::fclose(file_);
  }
  // Restores the descriptor; the bytes written to it meanwhile.
  long Restore() {
    std::fflush(nullptr);
    if (saved_ < 0 || !file_) return -1;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    struct stat st;
    return fstat(fileno(file_), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

}  // namespace

int main() {
  std::vector<unsigned char> pixels;
  const std::vector<unsigned char> input = MakePng(48, 32, &pixels);

  kolvexpng_settings defaults;
  kolvexpng_default_settings(&defaults);
  Check(defaults.iterations_small == 15 && defaults.iterations_large == 5 &&
            defaults.struct_size == sizeof defaults && defaults.max_memory > 0,
        "other defaults");
  defaults.iterations_small = 2;  // enough for the checks, and quick
  defaults.threads = 2;
  const Outcome plain = Optimize(&defaults, input);
  Check(plain.status == KOLVEX_OK, kolvex_status_text(plain.status));
  if (plain.status == KOLVEX_OK) {
    Check(plain.png.size() < input.size(), "the result is not smaller");
    std::vector<unsigned char> decoded;
    Check(DecodeRgb(plain.png.data(), plain.png.size(), &decoded), "libpng cannot decode the result");
    Check(decoded == pixels, "the result shows other pixels");
  }

  // max_memory refuses the huge image from its header and still takes the
  // small one; codec_error tells why a file does not decode.
  int codec_error = -1;
  kolvexpng_settings s = defaults;
  s.max_memory = 200;
  s.codec_error = &codec_error;
  const std::vector<unsigned char> huge = HugeOneColourPng();
  Check(huge.size() < 100000, "the huge image's file is not small");
  const Outcome refused = Optimize(&s, huge);
  Check(refused.status == KOLVEX_OUT_OF_MEMORY && refused.cleared,
        "max_memory did not refuse the 4000x4000 image");
  Check(Optimize(&s, input).png == plain.png && codec_error == 0, "max_memory refused a small image");
  std::vector<unsigned char> bad_crc = input;
  bad_crc[30] ^= 1;  // inside IHDR
  Check(Optimize(&s, bad_crc).status == KOLVEX_PNG_DECODE_ERROR && codec_error == 57 &&
            std::string(kolvexpng_codec_error_text(codec_error)).find("CRC") != std::string::npos,
        "a bad CRC is not codec error 57");
  const unsigned char not_png[] = "GIF89a";
  Check(Optimize(&s, std::vector<unsigned char>(not_png, not_png + sizeof not_png)).status ==
                KOLVEX_PNG_DECODE_ERROR && codec_error != 0,
        "a non-PNG input was accepted");

  // The verbose lines go to log, nothing to standard output or error.
  std::vector<std::string> lines;
  s = defaults;
  s.verbose = 1;
  s.log = [](void* user, const char* line) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
  };
  s.user = &lines;
  Redirected out(1), err(2);
  const Outcome logged = Optimize(&s, input);
  const long err_bytes = err.Restore(), out_bytes = out.Restore();
  Check(logged.png == plain.png, "a logged call gives another file");
  Check(err_bytes == 0 && out_bytes == 0, "the library printed");
  bool has_sizes = false;
  for (const std::string& line : lines) has_sizes = has_sizes || line.rfind("Original Size: ", 0) == 0;
  Check(has_sizes, "log got no verbose lines");

  // Cancelled halfway through the encodes: nothing returned, nothing leaked
  // (AddressSanitizer checks at exit when built with it), no call after.
  struct Cancel {
    bool asked = false;
    int calls_after = 0;
  } cancel;
  s = defaults;
  s.progress = [](void* user, uint64_t done, uint64_t total) {
    auto* c = static_cast<Cancel*>(user);
    if (c->asked) ++c->calls_after;
    if (done > 0 && 2 * done >= total) c->asked = true;
    return c->asked ? 1 : 0;
  };
  s.user = &cancel;
  const Outcome cancelled = Optimize(&s, input);
  Check(cancelled.status == KOLVEX_CANCELLED && cancelled.cleared && cancel.asked &&
            cancel.calls_after == 0,
        "cancelling halfway is not KOLVEX_CANCELLED with nothing returned");

  // The struct as the first header with struct_size had it, with garbage
  // where the later fields are now: read as the defaults.
  struct OlderSettings {
    size_t struct_size;
    int iterations_small, iterations_large, quick, lossy_transparent, lossy_8bit;
    const char* filters;
    const char* keepchunks;
    int threads, verbose, best;
  };
  struct {
    OlderSettings s;
    unsigned char beyond[64];
  } old;
  std::memset(&old, 0xA5, sizeof old);
  old.s = {sizeof(OlderSettings), 2, 5, 0, 0, 0, nullptr, nullptr, 2, 0, 0};
  Check(Optimize(reinterpret_cast<const kolvexpng_settings*>(&old.s), input).png == plain.png,
        "an older settings struct gives another file");

  if (failures == 0) std::printf("consumer_cpp: ok\n");
  return failures == 0 ? 0 : 1;
}
