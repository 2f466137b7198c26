#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_bodies.h"
#include "api/kolvex_lib.h"

namespace {

// Larger inputs add run time, not new paths: every block and splitting
// decision already shows up well below this.
constexpr size_t kMaxInput = 16384;

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "deflate round trip failed: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

}  // namespace

void KolvexFuzzDeflateRoundTrip(const uint8_t* data, size_t size) {
  if (size < 3) return;
  KolvexSettings s;
  KolvexInitSettings(&s);
  const KolvexOutputType format = static_cast<KolvexOutputType>(data[0] % 3);
  // One iteration keeps most runs fast; one input in eight takes 2 to 5 so
  // that the iteration loop and its convergence are reached too.
  s.iterations = (data[1] & 7) == 0 ? 2 + ((data[1] >> 3) & 3) : 1;
  s.split_blocks = (data[1] >> 5) & 1;
  s.max_blocks = data[2] % 17;
  // One input in four also takes the costlier --best candidates.
  s.best = (data[1] >> 6) == 3;
  data += 3;
  size -= 3;
  if (size > kMaxInput) size = kMaxInput;

  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexEncode(&s, format, data, size, &out, &outsize);

  // The same input and settings must give the same bytes.
  unsigned char* again = nullptr;
  size_t againsize = 0;
  KolvexEncode(&s, format, data, size, &again, &againsize);
  if (againsize != outsize || (outsize != 0 && std::memcmp(out, again, outsize) != 0)) {
    Fail("second compression differs", size);
  }
  std::free(again);

  z_stream zs{};
  const int window = format == KOLVEX_FORMAT_GZIP ? 31 : format == KOLVEX_FORMAT_ZLIB ? 15 : -15;
  if (inflateInit2(&zs, window) != Z_OK) Fail("inflateInit2", size);
  std::vector<unsigned char> back(size + 1);
  zs.next_in = out;
  zs.avail_in = static_cast<uInt>(outsize);
  zs.next_out = back.data();
  zs.avail_out = static_cast<uInt>(back.size());
  int ret = inflate(&zs, Z_FINISH);
  if (ret != Z_STREAM_END) Fail("stream does not inflate", size);
  if (zs.avail_in != 0) Fail("bytes after the end of the stream", size);
  if (zs.total_out != size) Fail("inflated size differs", size);
  for (size_t i = 0; i < size; ++i) {
    if (back[i] != data[i]) Fail("inflated bytes differ", size);
  }
  inflateEnd(&zs);
  std::free(out);
}
