// The gzip container: header, the deflate stream, CRC-32 and length trailer.
#include "gzip_container.h"

#include <array>
#include <cstdio>

#include "deflate_stream.h"
#include "util.h"

namespace {

// Built at compile time: entry n is the effect of shifting byte n through the reflected
// polynomial, which spares the update loop eight steps per byte.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

// The inversion on entry undoes the one on exit, so passing an earlier result as crc continues it
// over the next bytes; 0 starts afresh.
uint32_t KolvexCrc32Update(uint32_t crc, const unsigned char* data, size_t size) {
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t KolvexCrc32(const unsigned char* data, size_t size) {
  return KolvexCrc32Update(0, data, size);
}

void KolvexEncodeGzip(const KolvexSettings* options, const unsigned char* in, size_t insize,
                      unsigned char** out, size_t* outsize, KolvexTaskPool* pool,
                      std::string* report) {
  uint32_t crc = KolvexCrc32(in, insize);
  // ID1 ID2 CM FLG, MTIME 0, XFL 2 (maximum compression), OS 3 (Unix).
  static constexpr unsigned char kHeader[10] = {31, 139, 8, 0, 0, 0, 0, 0, 2, 3};
  for (unsigned char b : kHeader) KolvexAppend<unsigned char>(b, out, outsize);

  // The stream's last byte is padded with zero bits, so the trailer can follow as whole bytes.
  KolvexEncodeDeflate(options, in, insize, out, outsize, pool, report);

  for (int i = 0; i < 32; i += 8) KolvexAppend<unsigned char>((crc >> i) & 0xff, out, outsize);
  // ISIZE is the length modulo 2^32, so 2^32 + 5 bytes would be stored as 5.
  uint32_t isize = static_cast<uint32_t>(insize);
  for (int i = 0; i < 32; i += 8) KolvexAppend<unsigned char>((isize >> i) & 0xff, out, outsize);

  // Reported after the trailer, so outsize includes the container's own 18 bytes.
  if (options->verbose) {
    KolvexReport(report, "Original Size: %d, Gzip: %d, Compression: %f%% Removed\n",
                 static_cast<int>(insize), static_cast<int>(*outsize),
                 KolvexRemovedPercent(insize, *outsize));
  }
}
