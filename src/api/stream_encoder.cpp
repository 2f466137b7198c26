// Compressing a stream part by part, keeping only the window before the
// part being read.

#include "api/stream_encoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/util.h"
#include "block/bit_writer.h"
#include "container/deflate_stream.h"
#include "container/gzip_container.h"
#include "container/zlib_container.h"

namespace {

// The output so far, handed on after every part. Only the byte the bit
// writer is still filling stays behind.
class PartOutput {
 public:
  explicit PartOutput(const KolvexStreamWriter& write) : write_(write) {}

  KolvexBitWriter* writer() { return &out_; }
  uint64_t total() const { return flushed_ + out_.size(); }

  // Passes on every complete byte.
  bool Flush() {
    const size_t n = out_.complete();
    if (n > 0 && !write_(out_.data(), n)) return false;
    flushed_ += n;
    out_.DropComplete();
    return true;
  }

 private:
  const KolvexStreamWriter& write_;
  KolvexBitWriter out_;
  uint64_t flushed_ = 0;
};

struct Checksum {
  KolvexOutputType format;
  uint32_t value;
  explicit Checksum(KolvexOutputType f) : format(f), value(f == KOLVEX_FORMAT_ZLIB ? 1 : 0) {}
  void Update(const unsigned char* data, size_t size) {
    if (format == KOLVEX_FORMAT_GZIP) value = KolvexCrc32Update(value, data, size);
    if (format == KOLVEX_FORMAT_ZLIB) value = KolvexAdler32Update(value, data, size);
  }
};

KolvexStreamStatus EncodeStream(const KolvexSettings* options, KolvexOutputType format,
                                const KolvexStreamReader& read, const KolvexStreamWriter& write,
                                KolvexTaskPool* pool) {
  PartOutput out(write);
  Checksum checksum(format);
  KOLVEX_ASSERT(format == KOLVEX_FORMAT_GZIP || format == KOLVEX_FORMAT_ZLIB ||
                format == KOLVEX_FORMAT_DEFLATE);
  if (format == KOLVEX_FORMAT_GZIP) KolvexGzipHeader(out.writer());
  if (format == KOLVEX_FORMAT_ZLIB) KolvexZlibHeader(out.writer());
  KolvexDeflateStream stream;
  KolvexDeflateStreamInit(options, &stream);
  stream.pool = pool;

  // buffer[0] is input position base: the stream needs the window before
  // each part as well, so that its matches reach back as far as with the
  // whole input.
  KolvexVector<unsigned char> buffer(KOLVEX_WINDOW_SIZE * 2 + KOLVEX_PART_SIZE + 1);
  uint64_t base = 0;
  size_t start = 0;   // the part's first byte in buffer
  size_t filled = 0;  // bytes of buffer holding input
  bool at_end = false;
  for (;;) {
    // One byte beyond the part tells whether it is the last.
    const size_t want = start + KOLVEX_PART_SIZE + 1;
    while (!at_end && filled < want) {
      long long n = read(buffer.data() + filled, want - filled);
      if (n < 0) return KolvexStreamStatus::kReadError;
      if (n == 0) at_end = true;
      filled += static_cast<size_t>(n);
    }
    const bool final = filled - start <= KOLVEX_PART_SIZE;
    const size_t end = final ? filled : start + KOLVEX_PART_SIZE;
    KolvexDeflateStreamPart(&stream, final, buffer.data(), start, end, out.writer());
    checksum.Update(buffer.data() + start, end - start);
    if (final) break;
    if (!out.Flush()) return KolvexStreamStatus::kWriteError;

    const uint64_t new_base = KolvexDeflateStreamKeepFrom(base + end);
    const size_t drop = static_cast<size_t>(new_base - base);
    std::memmove(buffer.data(), buffer.data() + drop, filled - drop);
    filled -= drop;
    start = end - drop;
    base = new_base;
  }
  const uint64_t insize = stream.insize;
  if (format == KOLVEX_FORMAT_GZIP) KolvexGzipTrailer(checksum.value, insize, out.writer());
  if (format == KOLVEX_FORMAT_ZLIB) KolvexZlibTrailer(checksum.value, out.writer());
  const uint64_t total = out.total();
  if (!out.Flush()) return KolvexStreamStatus::kWriteError;
  if (format == KOLVEX_FORMAT_GZIP) KolvexGzipReport(options, insize, total, stream.report);
  if (format == KOLVEX_FORMAT_ZLIB) KolvexZlibReport(options, insize, total, stream.report);
  return KolvexStreamStatus::kOk;
}

}  // namespace

KolvexStreamStatus KolvexEncodeStream(const KolvexSettings* options, KolvexOutputType format,
                                      const KolvexStreamReader& read,
                                      const KolvexStreamWriter& write, KolvexTaskPool* pool) {
  // As for whole inputs: what runs out outside the engine's arrays ends the
  // run with the engine's report (without a size) rather than an abort.
  try {
    return EncodeStream(options, format, read, write, pool);
  } catch (const std::bad_alloc&) {
    KolvexOutOfMemory(0);
  } catch (const std::length_error&) {
    KolvexOutOfMemory(0);
  }
}
