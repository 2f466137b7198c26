// Compressing a stream part by part, keeping only the window before the
// part being read.

#include "api/stream_encoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

  KolvexBitWriter* writer() { return &out_; }
  uint64_t total() const { return flushed_ + out_.size(); }

  // Passes on every complete byte.
  bool Flush(const KolvexStreamWriter& write) {
    const size_t n = out_.complete();
    if (n > 0 && !write(out_.data(), n)) return false;
    flushed_ += n;
    out_.DropComplete();
    return true;
  }

 private:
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

}  // namespace

// buffer[0] is input position base: the stream needs the window before each
// part as well, so that its matches reach back as far as with the whole
// input.
struct KolvexStreamEncoder::State {
  State(const KolvexSettings* options, KolvexOutputType format, KolvexTaskPool* pool,
        KolvexReportLines* report)
      : options(options), format(format), checksum(format),
        buffer(KOLVEX_WINDOW_SIZE * 2 + KOLVEX_PART_SIZE + 1) {
    KolvexDeflateStreamInit(options, &stream);
    stream.pool = pool;
    stream.report = report;
  }
  const KolvexSettings* options;
  KolvexOutputType format;
  PartOutput out;
  Checksum checksum;
  KolvexDeflateStream stream;
  KolvexVector<unsigned char> buffer;
  uint64_t base = 0;
  size_t start = 0;   // the part's first byte in buffer
  size_t filled = 0;  // bytes of buffer holding input
};

KolvexStreamEncoder::KolvexStreamEncoder(const KolvexSettings* options, KolvexOutputType format,
                                         KolvexTaskPool* pool, KolvexReportLines* report)
    : state_(std::make_unique<State>(options, format, pool, report)) {
  KOLVEX_ASSERT(format == KOLVEX_FORMAT_GZIP || format == KOLVEX_FORMAT_ZLIB ||
                format == KOLVEX_FORMAT_DEFLATE);
  if (format == KOLVEX_FORMAT_GZIP) KolvexGzipHeader(state_->out.writer());
  if (format == KOLVEX_FORMAT_ZLIB) KolvexZlibHeader(state_->out.writer());
}

KolvexStreamEncoder::~KolvexStreamEncoder() = default;

unsigned char* KolvexStreamEncoder::Room(size_t* size) {
  State& s = *state_;
  // One byte beyond the part tells whether it is the last.
  *size = s.start + KOLVEX_PART_SIZE + 1 - s.filled;
  return s.buffer.data() + s.filled;
}

bool KolvexStreamEncoder::Commit(size_t n, const KolvexStreamWriter& write) {
  State& s = *state_;
  s.filled += n;
  if (s.filled < s.start + KOLVEX_PART_SIZE + 1) return true;
  // A full part with a byte beyond it: not the last one.
  const size_t end = s.start + KOLVEX_PART_SIZE;
  s.checksum.Update(s.buffer.data() + s.start, end - s.start);
  const uint64_t new_base = KolvexDeflateStreamKeepFrom(s.base + end);
  const size_t drop = static_cast<size_t>(new_base - s.base);
  if (const size_t window = KolvexDeflateStreamWindow(&s.stream)) {
    // The part compresses while the next ones are read, in a buffer of its
    // own; the next part's buffer starts with the window before it. At most
    // window parts are in progress: the oldest is placed (this thread
    // helping meanwhile) before another starts, and any that have finished
    // are placed at once, so that their bytes go out now.
    KolvexCheckProgress(s.options->watch);
    while (KolvexDeflateStreamPending(&s.stream) >= window) {
      KolvexDeflateStreamPlace(&s.stream, s.out.writer());
    }
    KolvexVector<unsigned char> next(s.buffer.size());
    std::memcpy(next.data(), s.buffer.data() + drop, s.filled - drop);
    KolvexDeflateStreamStart(&s.stream, false, &s.buffer, s.start, end);
    s.buffer.swap(next);
    while (KolvexDeflateStreamOldestDone(&s.stream)) {
      KolvexDeflateStreamPlace(&s.stream, s.out.writer());
    }
  } else {
    KolvexDeflateStreamPart(&s.stream, false, s.buffer.data(), s.start, end, s.out.writer());
    std::memmove(s.buffer.data(), s.buffer.data() + drop, s.filled - drop);
  }
  s.filled -= drop;
  s.start = end - drop;
  s.base = new_base;
  return s.out.Flush(write);
}

bool KolvexStreamEncoder::Write(const unsigned char* data, size_t size,
                                const KolvexStreamWriter& write) {
  while (size > 0) {
    size_t room = 0;
    unsigned char* to = Room(&room);
    const size_t n = size < room ? size : room;
    std::memcpy(to, data, n);
    data += n;
    size -= n;
    if (!Commit(n, write)) return false;
  }
  return true;
}

bool KolvexStreamEncoder::Finish(const KolvexStreamWriter& write) {
  State& s = *state_;
  s.checksum.Update(s.buffer.data() + s.start, s.filled - s.start);
  if (KolvexDeflateStreamPending(&s.stream) > 0) {
    KolvexDeflateStreamStart(&s.stream, true, &s.buffer, s.start, s.filled);
    while (KolvexDeflateStreamPending(&s.stream) > 0) {
      KolvexDeflateStreamPlace(&s.stream, s.out.writer());
    }
  } else {
    KolvexDeflateStreamPart(&s.stream, true, s.buffer.data(), s.start, s.filled, s.out.writer());
  }
  const uint64_t insize = s.stream.insize;
  if (s.format == KOLVEX_FORMAT_GZIP) KolvexGzipTrailer(s.checksum.value, insize, s.out.writer());
  if (s.format == KOLVEX_FORMAT_ZLIB) KolvexZlibTrailer(s.checksum.value, s.out.writer());
  const uint64_t total = s.out.total();
  if (!s.out.Flush(write)) return false;
  if (s.format == KOLVEX_FORMAT_GZIP) KolvexGzipReport(s.options, insize, total, s.stream.report);
  if (s.format == KOLVEX_FORMAT_ZLIB) KolvexZlibReport(s.options, insize, total, s.stream.report);
  return true;
}

uint64_t KolvexStreamEncoder::insize() const { return state_->stream.insize; }

KolvexStatus KolvexEncodeStream(const KolvexSettings* options, KolvexOutputType format,
                                const KolvexStreamReader& read, const KolvexStreamWriter& write,
                                KolvexTaskPool* pool, KolvexReportLines* report) {
  KolvexStreamEncoder encoder(options, format, pool, report);
  constexpr KolvexStatus kWriteError(KolvexStatus::Code::kWriteError);
  for (;;) {
    size_t room = 0;
    unsigned char* to = encoder.Room(&room);
    long long n = read(to, room);
    if (n < 0) return KolvexStatus::Code::kReadError;
    if (n == 0) break;
    if (!encoder.Commit(static_cast<size_t>(n), write)) return kWriteError;
  }
  return encoder.Finish(write) ? KolvexStatus() : kWriteError;
}
