// The public C entries of the compression library.
#include "kolvex/kolvex.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/api_status.h"
#include "api/kolvex_lib.h"
#include "api/stream_encoder.h"
#include "container/gzip_container.h"
#include "container/zlib_container.h"
#include "driver/part_driver.h"
#include "sys/task_pool.h"

namespace {

// KolvexReadCallerSettings copies up to the largest of these ends that fits in the caller's
// struct_size, so a field cut off by it keeps its default. A field appended to kolvex_settings
// needs its end here, or its value is never copied.
constexpr size_t kSettingsEnds[] = {
    KOLVEX_FIELD_END(kolvex_settings, struct_size), KOLVEX_FIELD_END(kolvex_settings, iterations),
    KOLVEX_FIELD_END(kolvex_settings, block_splitting),
    KOLVEX_FIELD_END(kolvex_settings, max_blocks), KOLVEX_FIELD_END(kolvex_settings, threads),
    KOLVEX_FIELD_END(kolvex_settings, verbose),   KOLVEX_FIELD_END(kolvex_settings, best),
    KOLVEX_FIELD_END(kolvex_settings, progress),  KOLVEX_FIELD_END(kolvex_settings, log),
    KOLVEX_FIELD_END(kolvex_settings, user)};

// The caller's settings (null: the defaults) over the defaults, and the
// engine's from them; false when a field is out of its range.
bool ReadSettings(const kolvex_settings* given, kolvex_settings* settings,
                  KolvexSettings* engine) {
  kolvex_settings defaults;
  kolvex_default_settings(&defaults);
  if (given == nullptr) {
    *settings = defaults;
  } else {
    if (!KolvexReadCallerSettings(given, defaults, kSettingsEnds, settings)) return false;
  }
  // Zero is allowed for max_blocks and threads but not for iterations. A negative thread count
  // must stop here because it is cast to unsigned when the pool is sized.
  if (settings->iterations < 1 || settings->max_blocks < 0 || settings->threads < 0) return false;
  // Gives the engine fields without a counterpart in kolvex_settings their defaults. The thread
  // count is not handed on, as it only sizes the pool.
  KolvexInitSettings(engine);
  engine->verbose = settings->verbose ? 1 : 0;
  engine->iterations = settings->iterations;
  engine->split_blocks = settings->block_splitting ? 1 : 0;
  engine->max_blocks = settings->max_blocks;
  engine->best = settings->best ? 1 : 0;
  return true;
}

// A null input passes only with size 0. The size limit is the one kolvex_compress_bound applies,
// so an input accepted here also has a bound.
bool ValidInput(const unsigned char* in, size_t insize) {
  return (in != nullptr || insize == 0) && insize <= KOLVEX_MAX_INSIZE;
}

// Callers may pass null for an empty input; the engine always gets a pointer.
const unsigned char* NonNull(const unsigned char* in) {
  // Static, so that the pointer stays valid after the return.
  static const unsigned char kNothing = 0;
  return in != nullptr ? in : &kNothing;
}

// One whole-input compression on pool with checked settings; on any status
// but KOLVEX_OK nothing is returned.
kolvex_status Compress(const kolvex_settings& settings, KolvexSettings options,
                       kolvex_format format, const unsigned char* in, size_t insize,
                       KolvexTaskPool* pool, unsigned char** out, size_t* outsize) {
  KolvexCallerLog log(settings.log, settings.user);
  KolvexReportLines report(&log);
  KolvexCallerProgress progress(settings.progress, settings.user, true);
  progress.watch.AddTotal(insize);
  // options is this call's own copy, so the pointer to the local watch does not stay behind in a
  // compressor's settings.
  options.watch = progress.get();
  unsigned char* buffer = nullptr;
  size_t size = 0;
  // A failure thrown by the engine ends as a status here, so the flush and the release of the
  // buffer below run in either case.
  const kolvex_status status = KolvexStatusOf([&] {
    KolvexEncode(&options, static_cast<KolvexOutputType>(format), NonNull(in), insize, &buffer,
                 &size, pool, &report);
    if (options.watch != nullptr) options.watch->Finish();
    return KOLVEX_OK;
  });
  // Done before the status is looked at, so a last line without a newline reaches the caller after
  // a failure too.
  log.Flush();
  if (status != KOLVEX_OK) {
    // Null if KolvexEncode threw, which free accepts; set if the throw came after it had handed
    // over its buffer.
    std::free(buffer);
    return status;
  }
  *out = buffer;
  *outsize = size;
  return KOLVEX_OK;
}

// The engine's output, with its parts and their blocks, never needs more
// than stored blocks of at most 65535 bytes (5 bytes each besides the data)
// plus, per part, a byte for each of up to 16 blocks started mid-byte and
// their headers; the containers add header and trailer.
constexpr size_t kStoredBlock = 65535;
// One byte for the mid-byte start and 5 for the header, for each of 16 blocks: 96 bytes a part.
constexpr size_t kPerPart = 16 * 6;

// Must match what WriteStored puts around the blocks: 10 + 8 bytes for gzip, 2 + 4 for zlib,
// nothing for raw deflate.
size_t ContainerBytes(kolvex_format format) {
  return format == KOLVEX_GZIP ? 18 : format == KOLVEX_ZLIB ? 6 : 0;
}

// The input as stored blocks in the format, into out (room for
// kolvex_compress_bound bytes): the fallback that makes the bound hold.
size_t WriteStored(kolvex_format format, const unsigned char* in, size_t insize,
                   unsigned char* out) {
  unsigned char* p = out;
  if (format == KOLVEX_GZIP) {
    static constexpr unsigned char kHeader[10] = {31, 139, 8, 0, 0, 0, 0, 0, 2, 3};
    std::memcpy(p, kHeader, sizeof(kHeader));
    p += sizeof(kHeader);
  } else if (format == KOLVEX_ZLIB) {
    *p++ = 0x78;
    *p++ = 0xDA;
  }
  size_t pos = 0;
  // The test comes last so that an empty input still gets one block, final and of length 0; a
  // deflate stream needs a final block.
  do {
    // The length field has 16 bits, low byte first, followed by its complement. 70000 bytes become
    // a block of 65535 and a final one of 4465, with 10 bytes of headers.
    const size_t n = std::min(insize - pos, kStoredBlock);
    *p++ = pos + n == insize ? 1 : 0;  // BFINAL, BTYPE 00, padding
    *p++ = n & 0xff;
    *p++ = (n >> 8) & 0xff;
    *p++ = ~n & 0xff;
    *p++ = (~n >> 8) & 0xff;
    if (n > 0) std::memcpy(p, in + pos, n);
    p += n;
    pos += n;
  } while (pos < insize);
  // The two trailers differ in byte order: 0x11223344 is written as 11 22 33 44 when big-endian
  // and as 44 33 22 11 otherwise.
  auto put32 = [&p](uint32_t v, bool big_endian) {
    for (int i = 0; i < 4; ++i) *p++ = (v >> (big_endian ? 24 - 8 * i : 8 * i)) & 0xff;
  };
  if (format == KOLVEX_GZIP) {
    put32(KolvexCrc32(in, insize), false);
    // The gzip trailer holds the input size modulo 2^32, so the cast may drop the upper bits.
    put32(static_cast<uint32_t>(insize), false);
  } else if (format == KOLVEX_ZLIB) {
    put32(KolvexAdler32(in, insize), true);
  }
  return static_cast<size_t>(p - out);
}

// A compressor or stream held by one call. A call that finds it held, from
// one of its own callbacks or from a second thread, is refused: it would
// work in the same memory and output as the call under way.
class Held {
 public:
  // exchange sets the flag and returns its old value in one step, so of two calls arriving
  // together just one sees false and holds the object.
  explicit Held(std::atomic<bool>* busy) : busy_(busy), held_(!busy->exchange(true)) {}
  ~Held() {
    // A refused call must leave the flag alone, or it would let a third call in while the first is
    // still working.
    if (held_) busy_->store(false);
  }
  // A copy would clear the flag a second time, possibly under another call.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return held_; }

 private:
  std::atomic<bool>* busy_;
  bool held_;
};

}  // namespace

// A compressor and a stream keep their threads and, for each of them, the
// engine's working memory, from one call or part to the next.
struct kolvex_compressor {
  // Members are initialized in the order of their declaration, so pool must stay declared before
  // memory, which is sized from it.
  kolvex_compressor(const kolvex_settings& s, const KolvexSettings& o)
      : settings(s),
        options(o),
        pool(KolvexThreadsToRun(static_cast<unsigned>(s.threads))),
        memory(pool.size()) {
    // Points into this same object, so a compressor has to stay at its address; calls copy options
    // and share this memory through the pointer.
    options.memory = &memory;
  }
  kolvex_settings settings;
  KolvexSettings options;
  KolvexTaskPool pool;
  KolvexEngineMemory memory;
  std::atomic<bool> busy{false};
};

// The order of the members matters. The encoder gets pointers to options, pool and report, so it
// is declared after them and after what they point to; it is then built last and destroyed before
// them.
struct kolvex_stream {
  kolvex_stream(const kolvex_settings& s, const KolvexSettings& o, kolvex_format format)
      : settings(s),
        options(o),
        pool(KolvexThreadsToRun(static_cast<unsigned>(s.threads))),
        memory(pool.size()),
        log(s.log, s.user),
        report(&log),
        progress(s.progress, s.user, true),
        encoder(Watched(), static_cast<KolvexOutputType>(format), &pool, &report) {}
  // Runs inside the constructor's initializer list, to complete options before the encoder
  // receives them. It relies on progress and memory being declared earlier than encoder.
  const KolvexSettings* Watched() {
    options.watch = progress.get();
    options.memory = &memory;
    return &options;
  }
  kolvex_settings settings;
  KolvexSettings options;
  KolvexTaskPool pool;
  KolvexEngineMemory memory;
  KolvexCallerLog log;
  KolvexReportLines report;
  KolvexCallerProgress progress;
  KolvexStreamEncoder encoder;
  kolvex_status state = KOLVEX_OK;
  bool finished = false;
  std::atomic<bool> busy{false};
};

// Takes the values from the engine's own defaults, so the two cannot drift apart. Null is ignored.
void kolvex_default_settings(kolvex_settings* settings) {
  if (!settings) return;
  KolvexSettings engine;
  KolvexInitSettings(&engine);
  *settings = kolvex_settings{};
  // KolvexReadCallerSettings refuses a struct whose size was left at 0, so callers start from this
  // function or set the size themselves.
  settings->struct_size = sizeof(kolvex_settings);
  settings->iterations = engine.iterations;
  settings->block_splitting = engine.split_blocks;
  settings->max_blocks = engine.max_blocks;
  settings->threads = 0;
  settings->verbose = engine.verbose;
  settings->best = engine.best;
  settings->progress = nullptr;
  settings->log = nullptr;
  settings->user = nullptr;
}

// Starts a pool for this one call. Both outputs are cleared before the other arguments are
// checked, so after a failure the caller finds null and 0; a returned buffer is the caller's to
// release with kolvex_free.
kolvex_status kolvex_compress(const kolvex_settings* settings, kolvex_format format,
                              const unsigned char* in, size_t insize, unsigned char** out,
                              size_t* outsize) {
  if (!out || !outsize) return KOLVEX_INVALID_ARGUMENT;
  *out = nullptr;
  *outsize = 0;
  kolvex_settings s;
  KolvexSettings options;
  if (!KolvexValidFormat(format) || !ValidInput(in, insize) ||
      !ReadSettings(settings, &s, &options)) {
    return KOLVEX_INVALID_ARGUMENT;
  }
  // Compress turns the engine's failures into statuses itself; this outer layer is for the
  // creation of the pool, which can fail before Compress is entered.
  return KolvexStatusOf([&] {
    KolvexTaskPool pool(KolvexThreadsToRun(static_cast<unsigned>(s.threads)));
    return Compress(s, options, format, in, insize, &pool, out, outsize);
  });
}

// An empty gzip input gives 0 + 5 + 96 + 18 = 119. Refused arguments give 0, which cannot be
// mistaken for a bound, as the smallest real one is 101.
size_t kolvex_compress_bound(kolvex_format format, size_t insize) {
  if (!KolvexValidFormat(format) || insize > KOLVEX_MAX_INSIZE) return 0;
  // Rounds up: 65535 bytes take one block, 65536 take two. Empty input counts as one because
  // WriteStored writes one for it.
  const size_t blocks = insize == 0 ? 1 : (insize + kStoredBlock - 1) / kStoredBlock;
  const size_t parts = insize == 0 ? 1 : (insize + KOLVEX_PART_SIZE - 1) / KOLVEX_PART_SIZE;
  return insize + 5 * blocks + kPerPart * parts + ContainerBytes(format);
}

// Compresses into a buffer of its own first and copies from there, so a result that fits is
// accepted even when outcap is below the bound.
kolvex_status kolvex_compress_into(const kolvex_settings* settings, kolvex_format format,
                                   const unsigned char* in, size_t insize, unsigned char* out,
                                   size_t outcap, size_t* outsize) {
  if (!outsize) return KOLVEX_INVALID_ARGUMENT;
  *outsize = 0;
  if (!out && outcap != 0) return KOLVEX_INVALID_ARGUMENT;
  unsigned char* result = nullptr;
  size_t size = 0;
  const kolvex_status status = kolvex_compress(settings, format, in, insize, &result, &size);
  if (status != KOLVEX_OK) return status;
  const std::unique_ptr<unsigned char, KolvexFree> owned(result);
  // Not 0 here, since kolvex_compress has accepted the same format and size; a null out, whose
  // outcap is 0, therefore never reaches WriteStored.
  const size_t bound = kolvex_compress_bound(format, insize);
  if (size <= outcap) {
    std::memcpy(out, result, size);
    *outsize = size;
  } else if (outcap >= bound) {
    *outsize = WriteStored(format, NonNull(in), insize, out);
  } else {
    return KOLVEX_BUFFER_TOO_SMALL;
  }
  return KOLVEX_OK;
}

// Settings are checked once here and reused by each later call. Null stands both for settings out
// of range and for a failed construction.
kolvex_compressor* kolvex_compressor_new(const kolvex_settings* settings) {
  kolvex_settings s;
  KolvexSettings options;
  if (!ReadSettings(settings, &s, &options)) return nullptr;
  kolvex_compressor* compressor = nullptr;
  // The status is dropped: if the constructor throws, the assignment never happens and the pointer
  // is still null.
  KolvexStatusOf([&] {
    compressor = new kolvex_compressor(s, options);
    return KOLVEX_OK;
  });
  return compressor;
}

kolvex_status kolvex_compressor_compress(kolvex_compressor* compressor, kolvex_format format,
                                         const unsigned char* in, size_t insize,
                                         unsigned char** out, size_t* outsize) {
  if (!out || !outsize) return KOLVEX_INVALID_ARGUMENT;
  *out = nullptr;
  *outsize = 0;
  if (!compressor || !KolvexValidFormat(format) || !ValidInput(in, insize)) {
    return KOLVEX_INVALID_ARGUMENT;
  }
  // Taken once the pointer is known not to be null, and released on each return below. A refused
  // call has already had its outputs cleared.
  const Held held(&compressor->busy);
  if (!held.ok()) return KOLVEX_INVALID_ARGUMENT;
  return KolvexStatusOf([&] {
    return Compress(compressor->settings, compressor->options, format, in, insize,
                    &compressor->pool, out, outsize);
  });
}

// Null is fine. The busy flag is not consulted, so the caller frees only after its last call has
// returned.
void kolvex_compressor_free(kolvex_compressor* compressor) { delete compressor; }

kolvex_stream* kolvex_stream_new(const kolvex_settings* settings, kolvex_format format) {
  kolvex_settings s;
  KolvexSettings options;
  if (!KolvexValidFormat(format) || !ReadSettings(settings, &s, &options)) return nullptr;
  kolvex_stream* stream = nullptr;
  KolvexStatusOf([&] {
    stream = new kolvex_stream(s, options, format);
    return KOLVEX_OK;
  });
  return stream;
}

namespace {

// Runs one step of a stream, which keeps the first failure for good.
template <typename F>
kolvex_status StreamStep(kolvex_stream* stream, kolvex_sink_fn sink, void* user, F&& step) {
  // A refused call returns before it touches state, so the step under way and the stream's later
  // calls are not affected.
  const Held held(&stream->busy);
  if (!held.ok()) return KOLVEX_INVALID_ARGUMENT;
  // After a failure each later step repeats that first status; after a successful finish a further
  // step is an invalid argument.
  if (stream->state != KOLVEX_OK || stream->finished) {
    return stream->state != KOLVEX_OK ? stream->state : KOLVEX_INVALID_ARGUMENT;
  }
  // Bound to this call's sink and user, which may differ from one call to the next. The sink
  // returns nothing, so the writer reports success each time.
  const KolvexStreamWriter write = [sink, user](const unsigned char* data, size_t size) {
    sink(user, data, size);
    return true;
  };
  // Parts read ahead compress between the calls too, but call back only
  // within them.
  stream->progress.watch.Open();
  stream->state = KolvexStatusOf([&] {
    step(write);
    return KOLVEX_OK;
  });
  // Reached after a failed step as well, because KolvexStatusOf returns its failure as a status.
  stream->progress.watch.Close();
  stream->log.Flush();
  return stream->state;
}

}  // namespace

kolvex_status kolvex_stream_write(kolvex_stream* stream, const unsigned char* in, size_t n,
                                  kolvex_sink_fn sink, void* user) {
  if (!stream || !sink || (!in && n != 0)) return KOLVEX_INVALID_ARGUMENT;
  return StreamStep(stream, sink, user, [&](const KolvexStreamWriter& write) {
    // The full size is not known in advance, so the total grows by each piece, before the encoder
    // can report work on it.
    stream->progress.watch.AddTotal(n);
    stream->encoder.Write(in, n, write);
  });
}

kolvex_status kolvex_stream_finish(kolvex_stream* stream, kolvex_sink_fn sink, void* user) {
  if (!stream || !sink) return KOLVEX_INVALID_ARGUMENT;
  return StreamStep(stream, sink, user, [&](const KolvexStreamWriter& write) {
    // Set before the work, so the stream takes no further step whether Finish succeeds or fails.
    stream->finished = true;
    stream->encoder.Finish(write);
  });
}

void kolvex_stream_free(kolvex_stream* stream) { delete stream; }

// Releases with the library's own C runtime, which need not be the one the caller is linked with.
void kolvex_free(void* buffer) { std::free(buffer); }

const char* kolvex_version(void) { return KOLVEX_VERSION_STRING; }

// The texts are string literals, so the caller must not free them.
const char* kolvex_status_text(kolvex_status given) {
  // Bindings pass any integer; it is checked before it is taken as a status.
  int status = 0;
  static_assert(sizeof(status) == sizeof(given));
  std::memcpy(&status, &given, sizeof(status));
  switch (status) {
    case KOLVEX_OK: return "success";
    case KOLVEX_INVALID_ARGUMENT: return "invalid argument";
    case KOLVEX_OUT_OF_MEMORY: return "out of memory";
    case KOLVEX_PNG_DECODE_ERROR: return "not a PNG image that can be decoded";
    case KOLVEX_PNG_UNSUPPORTED: return "this kind of PNG image is not supported with these settings";
    case KOLVEX_PNG_VERIFY_FAILED: return "verification of the result failed";
    case KOLVEX_BUFFER_TOO_SMALL: return "the output buffer is too small";
    case KOLVEX_CANCELLED: return "cancelled";
  }
  return "unknown status";
}
