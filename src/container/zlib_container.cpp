// The zlib container: header, the deflate stream and the Adler-32 trailer.
#include "container/zlib_container.h"

#include <cstdio>

#include "container/deflate_stream.h"
#include "sys/task_pool.h"
#include "base/util.h"

// 5550 keeps both sums below 2^32 between reductions.
constexpr size_t KOLVEX_ADLER_CHUNK = 5550;

uint32_t KolvexAdler32(const unsigned char* data, size_t size) {
  return KolvexAdler32Update(1, data, size);
}

uint32_t KolvexAdler32Update(uint32_t adler, const unsigned char* data, size_t size) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (size > 0) {
    size_t amount = size > KOLVEX_ADLER_CHUNK ? KOLVEX_ADLER_CHUNK : size;
    size -= amount;
    for (size_t i = 0; i < amount; ++i) {
      a += *data++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

void KolvexZlibHeader(KolvexBitWriter* out) {
  // CMF 0x78: deflate with a 32 KiB window; FLG 0xDA: maximum compression.
  out->PutByte(0x78);
  out->PutByte(0xDA);
}

void KolvexZlibTrailer(uint32_t adler, KolvexBitWriter* out) {
  for (int i = 24; i >= 0; i -= 8) out->PutByte((adler >> i) & 0xff);
}

void KolvexZlibReport(const KolvexSettings* options, uint64_t insize, uint64_t outsize,
                      KolvexReportLines* report) {
  if (!options->verbose) return;
  KolvexReport(report, "Original Size: %d, Zlib: %d, Compression: %f%% Removed\n",
               static_cast<int>(insize), static_cast<int>(outsize),
               KolvexRemovedPercent(insize, outsize));
}

void KolvexEncodeZlib(const KolvexSettings* options, const unsigned char* in, size_t insize,
                      KolvexBitWriter* out, KolvexTaskPool* pool, KolvexReportLines* report) {
  // The sum runs beside the compression instead of before it.
  uint32_t checksum = 1;
  KolvexTaskGroup sum(pool);
  sum.Run([&checksum, in, insize] { checksum = KolvexAdler32(in, insize); });
  KolvexZlibHeader(out);
  KolvexEncodeDeflate(options, in, insize, out, pool, report);
  sum.Wait();
  KolvexZlibTrailer(checksum, out);
  KolvexZlibReport(options, insize, out->size(), report);
}
