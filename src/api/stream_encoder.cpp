// Compressing a stream part by part, keeping only the window before the
// part being read.

#include "api/stream_encoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "container/deflate_stream.h"
#include "container/gzip_container.h"
#include "base/util.h"
#include "container/zlib_container.h"

namespace {

// The output buffer of the part driver, handed on after every part. Only
// the byte the bit writer is still filling stays behind.
class PartOutput {
 public:
  explicit PartOutput(const KolvexStreamWriter& write) : write_(write) {}
  ~PartOutput() { std::free(out_); }
  PartOutput(const PartOutput&) = delete;
  PartOutput& operator=(const PartOutput&) = delete;

  unsigned char** out() { return &out_; }
  size_t* size() { return &size_; }
  uint64_t total() const { return flushed_ + size_; }

  void Append(unsigned char byte) { KolvexAppend<unsigned char>(byte, &out_, &size_); }

  // Passes on every complete byte: all but the last while the bit writer
  // is still filling it (bp not 0), all of them when final.
  bool Flush(bool final, unsigned char bp) {
    size_t keep = !final && bp != 0 ? 1 : 0;
    size_t n = size_ - keep;
    if (n > 0 && !write_(out_, n)) return false;
    flushed_ += n;
    unsigned char last = keep ? out_[size_ - 1] : 0;
    // A fresh buffer, so that the growing rule (which infers the capacity
    // from the size) holds again.
    std::free(out_);
    out_ = nullptr;
    size_ = 0;
    if (keep) Append(last);
    return true;
  }

 private:
  const KolvexStreamWriter& write_;
  unsigned char* out_ = nullptr;
  size_t size_ = 0;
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
  if (format == KOLVEX_FORMAT_GZIP) {
    static constexpr unsigned char kHeader[10] = {31, 139, 8, 0, 0, 0, 0, 0, 2, 3};
    for (unsigned char b : kHeader) out.Append(b);
  } else if (format == KOLVEX_FORMAT_ZLIB) {
    out.Append(0x78);
    out.Append(0xDA);
  } else {
    KOLVEX_ASSERT(format == KOLVEX_FORMAT_DEFLATE);
  }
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
    KolvexDeflateStreamPart(&stream, final, buffer.data(), start, end, out.out(), out.size());
    checksum.Update(buffer.data() + start, end - start);
    if (final) break;
    if (!out.Flush(false, stream.bp)) return KolvexStreamStatus::kWriteError;

    const uint64_t new_base = KolvexDeflateStreamKeepFrom(base + end);
    const size_t drop = static_cast<size_t>(new_base - base);
    std::memmove(buffer.data(), buffer.data() + drop, filled - drop);
    filled -= drop;
    start = end - drop;
    base = new_base;
  }
  const uint64_t insize = stream.insize;
  if (format == KOLVEX_FORMAT_GZIP) {
    for (int i = 0; i < 32; i += 8) out.Append((checksum.value >> i) & 0xff);
    const uint32_t isize = static_cast<uint32_t>(insize);
    for (int i = 0; i < 32; i += 8) out.Append((isize >> i) & 0xff);
  } else if (format == KOLVEX_FORMAT_ZLIB) {
    for (int i = 24; i >= 0; i -= 8) out.Append((checksum.value >> i) & 0xff);
  }
  const uint64_t total = out.total();
  if (!out.Flush(true, 0)) return KolvexStreamStatus::kWriteError;
  if (options->verbose && format != KOLVEX_FORMAT_DEFLATE) {
    std::fprintf(stderr, "Original Size: %d, %s: %d, Compression: %f%% Removed\n",
                 static_cast<int>(insize), format == KOLVEX_FORMAT_GZIP ? "Gzip" : "Zlib",
                 static_cast<int>(total), KolvexRemovedPercent(insize, total));
  }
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
