// The gzip container: header, the deflate stream, CRC-32 and length trailer.
#include "container/gzip_container.h"

#include <array>
#include <cstdio>

#include "container/deflate_stream.h"
#include "sys/task_pool.h"
#include "base/util.h"

namespace {

// Slice by eight: table k takes a byte's CRC k further zero bytes on, so
// that eight bytes take eight independent lookups instead of a chain.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint32_t KolvexCrc32Update(uint32_t crc, const unsigned char* data, size_t size) {
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (; size >= 8; size -= 8, data += 8) {
    const uint32_t lo = c ^ Le32(data);
    const uint32_t hi = Le32(data + 4);
    c = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^
        kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xff] ^ kCrc[2][(hi >> 8) & 0xff] ^
        kCrc[1][(hi >> 16) & 0xff] ^ kCrc[0][hi >> 24];
  }
  for (; size > 0; --size) c = kCrc[0][(c ^ *data++) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t KolvexCrc32(const unsigned char* data, size_t size) {
  return KolvexCrc32Update(0, data, size);
}

void KolvexGzipHeader(KolvexBitWriter* out) {
  // ID1 ID2 CM FLG, MTIME 0, XFL 2 (maximum compression), OS 3 (Unix).
  static constexpr unsigned char kHeader[10] = {31, 139, 8, 0, 0, 0, 0, 0, 2, 3};
  out->PutBytes(kHeader, sizeof(kHeader));
}

void KolvexGzipTrailer(uint32_t crc, uint64_t insize, KolvexBitWriter* out) {
  for (int i = 0; i < 32; i += 8) out->PutByte((crc >> i) & 0xff);
  const uint32_t isize = static_cast<uint32_t>(insize);
  for (int i = 0; i < 32; i += 8) out->PutByte((isize >> i) & 0xff);
}

void KolvexGzipReport(const KolvexSettings* options, uint64_t insize, uint64_t outsize,
                      KolvexReportLines* report) {
  if (!options->verbose) return;
  KolvexReport(report, "Original Size: %d, Gzip: %d, Compression: %f%% Removed\n",
               static_cast<int>(insize), static_cast<int>(outsize),
               KolvexRemovedPercent(insize, outsize));
}

void KolvexEncodeGzip(const KolvexSettings* options, const unsigned char* in, size_t insize,
                      KolvexBitWriter* out, KolvexTaskPool* pool, KolvexReportLines* report) {
  // The sum runs beside the compression instead of before it.
  uint32_t crc = 0;
  KolvexTaskGroup sum(pool);
  sum.Run([&crc, in, insize] { crc = KolvexCrc32(in, insize); });
  KolvexGzipHeader(out);
  KolvexEncodeDeflate(options, in, insize, out, pool, report);
  sum.Wait();
  KolvexGzipTrailer(crc, insize, out);
  KolvexGzipReport(options, insize, out->size(), report);
}
